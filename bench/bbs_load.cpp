// Twelve callers on torvel-bbs over telnet, all typing in the chat at once:
// does every key reach every other caller exactly once and in order, how
// long does it take, and what do the server and the node processes cost.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libtelnet.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What an early end must undo: the server and its drop directory.
pid_t server_pid = -1;
std::string drop_dir;
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

void clean_up() {
    if (server_pid > 0) {
        ::kill(server_pid, SIGTERM);
        // The server gives its nodes 5 s; past that it is stuck.
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(server_pid, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
        if (::waitpid(server_pid, &status, WNOHANG) == 0) {
            ::kill(server_pid, SIGKILL);
            ::waitpid(server_pid, &status, 0);
        }
        server_pid = -1;
    }
    if (!drop_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(drop_dir, ignored);
        drop_dir.clear();
    }
}

[[noreturn]] void fail(const std::string& message, int status = 2) {
    std::fprintf(stderr, "bench_bbs_load: %s\n", message.c_str());
    clean_up();
    std::exit(status);
}

void check_interrupted() {
    if (interrupted) fail("interrupted", 130);
}

// Each caller types its own four letters, so a receiver can tell whose key
// it sees; names are digits, and headers and colours hold no letters.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kLettersEach = 4;

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvel-bbs";
    int callers = 12;
    int seconds = 30;
    int keys_per_second = 10;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int owner_of(char c) {
    std::size_t at = kLetters.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at) / kLettersEach;
}

const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

// One caller: a telnet client with a UTF-8 terminal behind it that answers
// cursor position reports, and what it has seen of the others' keys.
class Caller {
public:
    Caller(int port, int number, int callers) : number_(number), seen_(static_cast<std::size_t>(callers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail(std::string("connect: ") + std::strerror(errno));
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        telnet_ = telnet_init(kTelopts, &Caller::on_event, 0, this);
    }
    ~Caller() {
        telnet_free(telnet_);
        ::close(fd_);
    }

    int fd() const { return fd_; }
    std::string name() const {
        std::string number = std::to_string(number_ + 1);
        return number.size() < 2 ? "0" + number : number;
    }
    const std::string& screen() const { return screen_; }

    void type(std::string_view keys) { telnet_send(telnet_, keys.data(), keys.size()); }
    // Reads what is there; false once the server has closed.
    bool read() {
        char buffer[8192];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        now_ = Clock::now();
        telnet_recv(telnet_, buffer, static_cast<std::size_t>(got));
        return true;
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        while (screen_.find(needle) == std::string::npos) {
            check_interrupted();
            if (Clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            if (!read()) return false;
        }
        return true;
    }
    // From here on, letters count as keys seen.
    void start_counting() {
        counting_ = true;
        for (auto& s : seen_) s.clear();
    }
    struct Seen {
        std::string keys;
        std::vector<Clock::time_point> at;
        void clear() {
            keys.clear();
            at.clear();
        }
    };
    const std::vector<Seen>& seen() const { return seen_; }

private:
    static void on_event(telnet_t*, telnet_event_t* event, void* self) {
        auto* caller = static_cast<Caller*>(self);
        if (event->type == TELNET_EV_DATA)
            caller->data(std::string_view(event->data.buffer, event->data.size));
        else if (event->type == TELNET_EV_SEND)
            caller->write(std::string_view(event->data.buffer, event->data.size));
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    void data(std::string_view bytes) {
        for (char c : bytes) {
            if (!counting_) screen_ += c;
            unsigned char b = static_cast<unsigned char>(c);
            if (!escape_.empty()) {
                escape_ += c;
                if (escape_.size() == 2 && c != '[') {
                    escape_.clear();
                } else if (escape_.size() > 2 && b >= 0x40 && b <= 0x7E) {
                    if (escape_ == "\x1b[6n") {
                        std::string report = "\x1b[1;" + std::to_string(column_) + "R";
                        telnet_send(telnet_, report.data(), report.size());
                    }
                    escape_.clear();
                }
                continue;
            }
            if (b == 27) {
                escape_ = "\x1b";
                continue;
            }
            if (b == '\r') column_ = 1;
            else if (b >= 0x20 && (b & 0xC0) != 0x80) ++column_;
            if (!counting_) continue;
            int owner = owner_of(c);
            if (owner < 0 || owner >= static_cast<int>(seen_.size())) continue;
            seen_[static_cast<std::size_t>(owner)].keys += c;
            seen_[static_cast<std::size_t>(owner)].at.push_back(now_);
        }
    }

    int number_;
    int fd_ = -1;
    telnet_t* telnet_ = nullptr;
    std::string screen_;
    std::string escape_;
    int column_ = 1;
    bool counting_ = false;
    Clock::time_point now_ = Clock::now();
    std::vector<Seen> seen_;
};

struct Server {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
    std::string log;
};

Server start_server(const Options& options, const std::string& drop) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    Server server;
    server.pid = ::fork();
    if (server.pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    server_pid = server.pid;
    if (server.pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::setenv("TORVEL_DROP_DIR", drop.c_str(), 1);
        ::execl(options.program.c_str(), options.program.c_str(), "--listen", "127.0.0.1:0", "--nodes",
                std::to_string(options.callers).c_str(), "--idle", "0", "--per-address", "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    server.out = pipe_fds[0];
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        check_interrupted();
        std::size_t at = server.log.find(marker);
        if (at != std::string::npos && server.log.find('\n', at) != std::string::npos) {
            server.port = std::atoi(server.log.c_str() + at + marker.size());
            break;
        }
        pollfd p{server.out, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[1024];
            ssize_t got = ::read(server.out, buffer, sizeof buffer);
            if (got <= 0) break;
            server.log.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return server;
}

// utime + stime in clock ticks, or -1 when the process is gone.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

pid_t node_pid(const std::string& drop, int node) {
    std::ifstream in(drop + "torvel.nd" + static_cast<char>(64 + node));
    std::string line;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    }
    return static_cast<pid_t>(std::atoi(line.c_str()));
}

bool file_starts_with(const std::string& path, const std::string& start) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.rfind(start, 0) == 0;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The server's log, read on so that it never blocks on a full pipe.
int server_log_fd = -1;

void pump(std::vector<std::unique_ptr<Caller>>& callers, int timeout_ms) {
    check_interrupted();
    std::vector<pollfd> fds;
    for (auto& c : callers) fds.push_back({c->fd(), POLLIN, 0});
    fds.push_back({server_log_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < callers.size(); ++i)
        if (fds[i].revents) callers[i]->read();
    if (fds.back().revents) {
        char buffer[4096];
        [[maybe_unused]] ssize_t ignored = ::read(server_log_fd, buffer, sizeof buffer);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_bbs_load",
                            "Has N torvel-bbs callers type in the chat at once; checks and times every key.",
                            "[OPTIONS]");
    cli.app().footer("The callers log in over telnet; the server runs in a temporary drop directory.\n"
                     "Exit status: 0 every key arrived right, 1 otherwise, 2 bad use or the callers\n"
                     "could not be set up.");
    cli.add_value("--program", "PATH", "torvel-bbs to run (default: the one of this build)",
                  torvel::store_in(o.program));
    cli.add_number("--callers", "N", {2, 12}, "", "callers, 2 to 12 (default 12)",
                   [&o](long long n) { o.callers = static_cast<int>(n); });
    cli.add_number("--seconds", "S", {1, 3600}, "", "how long they type, 1 to 3600 (default 30)",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    cli.add_number("--rate", "KEYS", {1, 100}, "", "keys a second each, 1 to 100 (default 10)",
                   [&o](long long n) { o.keys_per_second = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // No SA_RESTART: a Ctrl-C ends the poll at once.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    std::string drop = (std::filesystem::temp_directory_path() / "torvel-bbs-bench-XXXXXX").string();
    if (!::mkdtemp(drop.data()))
        fail("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    drop += "/";
    drop_dir = drop;
    Server server = start_server(options, drop);
    if (server.port == 0) fail("the server did not start:\n" + server.log);

    server_log_fd = server.out;
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < options.callers; ++i) {
        callers.push_back(std::make_unique<Caller>(server.port, i, options.callers));
        Caller& c = *callers.back();
        bool ok = c.wait_for("Sprache / Language");
        c.type("e");
        ok = ok && c.wait_for("Your name: ");
        c.type(c.name() + "\r");
        ok = ok && c.wait_for("Your choice: ");
        c.type("1");
        const std::string transcript = drop + "torvel.tm" + static_cast<char>(65 + i);
        auto deadline = Clock::now() + 20s;
        while (ok && !file_starts_with(transcript, "\n" + c.name() + " ") && Clock::now() < deadline)
            pump(callers, 20);
        if (!ok || !file_starts_with(transcript, "\n" + c.name() + " "))
            fail("caller " + c.name() + " did not reach the chat:\n" + c.screen());
    }
    // Everybody's join lines shown everywhere before counting starts.
    for (auto until = Clock::now() + 2s; Clock::now() < until;) pump(callers, 50);
    for (auto& c : callers) c->start_counting();

    std::vector<pid_t> nodes;
    for (int i = 1; i <= options.callers; ++i) nodes.push_back(node_pid(drop, i));
    long server_before = cpu_ticks(server.pid);
    std::vector<long> nodes_before;
    for (pid_t pid : nodes) nodes_before.push_back(cpu_ticks(pid));

    // Each caller's keys, a fixed pseudo-random pick of its own letters.
    const int per_caller = options.seconds * options.keys_per_second;
    std::vector<std::string> typed(static_cast<std::size_t>(options.callers));
    std::vector<std::vector<Clock::time_point>> typed_at(typed.size());
    unsigned seed = 12345;
    for (std::size_t i = 0; i < typed.size(); ++i)
        for (int k = 0; k < per_caller; ++k) {
            seed = seed * 1103515245u + 12345u;
            typed[i] += kLetters[i * kLettersEach + (seed >> 16) % kLettersEach];
        }
    const auto interval = std::chrono::microseconds(1'000'000 / options.keys_per_second);
    const auto start = Clock::now();
    std::vector<int> next(typed.size(), 0);
    auto due = [&](std::size_t i) {
        return start + interval * next[i] + interval * static_cast<long>(i) / options.callers;
    };
    auto wall_start = Clock::now();
    for (;;) {
        Clock::time_point soonest = Clock::time_point::max();
        for (std::size_t i = 0; i < typed.size(); ++i) {
            if (next[i] >= per_caller) continue;
            if (Clock::now() >= due(i)) {
                typed_at[i].push_back(Clock::now());
                callers[i]->type(std::string(1, typed[i][static_cast<std::size_t>(next[i])]));
                ++next[i];
            }
            if (next[i] < per_caller) soonest = std::min(soonest, due(i));
        }
        if (soonest == Clock::time_point::max()) break;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        pump(callers, static_cast<int>(std::max<long>(0, wait)));
    }
    // Let the last keys arrive.
    auto complete = [&] {
        for (std::size_t r = 0; r < callers.size(); ++r)
            for (std::size_t s = 0; s < callers.size(); ++s)
                if (callers[r]->seen()[s].keys.size() < typed[s].size()) return false;
        return true;
    };
    for (auto until = Clock::now() + 10s; !complete() && Clock::now() < until;) pump(callers, 20);
    double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    long server_after = cpu_ticks(server.pid);
    std::vector<long> nodes_after;
    for (pid_t pid : nodes) nodes_after.push_back(cpu_ticks(pid));
    // A little longer: anything beyond the typed keys is a duplicate.
    for (auto until = Clock::now() + 500ms; Clock::now() < until;) pump(callers, 20);

    std::size_t expected = 0, right = 0;
    std::vector<double> latencies;
    int faults_shown = 0;
    for (std::size_t r = 0; r < callers.size(); ++r)
        for (std::size_t s = 0; s < callers.size(); ++s) {
            if (r == s) continue;
            const auto& seen = callers[r]->seen()[s];
            expected += typed[s].size();
            if (seen.keys == typed[s]) {
                right += typed[s].size();
            } else if (faults_shown++ < 5) {
                std::size_t k = 0;
                while (k < seen.keys.size() && k < typed[s].size() && seen.keys[k] == typed[s][k]) ++k;
                std::printf("fault: caller %zu saw %zu keys of caller %zu (typed %zu), first difference at key %zu\n",
                            r + 1, seen.keys.size(), s + 1, typed[s].size(), k);
            }
            std::size_t n = std::min(seen.keys.size(), typed[s].size());
            for (std::size_t k = 0; k < n; ++k) latencies.push_back(ms_between(typed_at[s][k], seen.at[k]));
        }
    long tick = ::sysconf(_SC_CLK_TCK);
    auto share = [&](long before, long after) {
        return before < 0 || after < 0 ? 0.0 : 100.0 * static_cast<double>(after - before) / static_cast<double>(tick) / wall_s;
    };
    double nodes_total = 0, nodes_max = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        double s = share(nodes_before[i], nodes_after[i]);
        nodes_total += s;
        nodes_max = std::max(nodes_max, s);
    }
    std::vector<double> sorted = latencies;
    double median = percentile(sorted, 0.5), p99 = percentile(sorted, 0.99);
    double max = sorted.empty() ? 0 : sorted.back();

    std::printf("%d callers over telnet, %d keys/s each for %d s (%ld cores)\n", options.callers,
                options.keys_per_second, options.seconds, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("delivered exactly once and in order: %zu of %zu key deliveries%s\n", right, expected,
                right == expected ? "" : "  FAULTS");
    std::printf("latency: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n", median, p99, max);
    std::printf("CPU over %.1f s: server %.2f%% of a core; nodes %.1f%% together, %.2f%% mean, %.2f%% highest\n",
                wall_s, share(server_before, server_after), nodes_total,
                nodes_total / static_cast<double>(nodes.size()), nodes_max);

    callers.clear();
    clean_up();
    return right == expected ? 0 : 1;
}
