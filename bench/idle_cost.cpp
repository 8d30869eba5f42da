// What callers who do nothing cost the machine: a torvelchat node in the
// chat with nobody typing (another node there too), a torvel-bbs caller
// sitting at the main menu, and the torvel-bbs server, all at once in one
// drop directory. While nothing happens none of them should wake up at all.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtelnet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalPercent = 0.01;
// The chat nodes stay clear of the BBS's node 1.
constexpr int kChatNodes[] = {11, 12};

struct Options {
    std::string bin_dir = TORVEL_BIN_DIR;
    std::string drop_dir;  // empty: a fresh one
    int seconds = 60;
};

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_interrupt(int) { interrupted = 1; }

struct SetupFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check_interrupted() {
    if (interrupted) throw SetupFailed("interrupted");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Our own TORVEL_ settings go along, so that one can try them without rebuilding.
std::vector<std::string> environment(const std::string& drop_dir) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8", "TERM=xterm",
                                    "TORVEL_DROP_DIR=" + drop_dir};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).starts_with("TORVEL_") &&
            !std::string_view(*e).starts_with("TORVEL_DROP_DIR="))
            env.emplace_back(*e);
    return env;
}

[[noreturn]] void exec(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// A program we started, and what it printed (read on, so it never blocks).
class Child {
public:
    // On a pseudo-terminal of its own, as a caller's program.
    static std::unique_ptr<Child> on_terminal(std::vector<std::string> argv, std::vector<std::string> env) {
        auto child = std::make_unique<Child>();
        winsize size{24, 80, 0, 0};
        child->pid_ = ::forkpty(&child->fd_, nullptr, nullptr, &size);
        if (child->pid_ < 0) throw SetupFailed(std::string("forkpty: ") + std::strerror(errno));
        if (child->pid_ == 0) exec(std::move(argv), std::move(env));
        ::fcntl(child->fd_, F_SETFD, FD_CLOEXEC);
        return child;
    }
    // With its standard output on a pipe, as a server started by the sysop.
    static std::unique_ptr<Child> on_pipe(std::vector<std::string> argv, std::vector<std::string> env) {
        auto child = std::make_unique<Child>();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw SetupFailed(std::string("pipe: ") + std::strerror(errno));
        child->pid_ = ::fork();
        if (child->pid_ < 0) throw SetupFailed(std::string("fork: ") + std::strerror(errno));
        if (child->pid_ == 0) {
            ::dup2(fds[1], 1);
            exec(std::move(argv), std::move(env));
        }
        ::close(fds[1]);
        child->fd_ = fds[0];
        return child;
    }
    Child() = default;
    // SIGTERM ends a chat node as cleanly as Escape, and the server with its nodes.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    const std::string& output() const { return output_; }
    void read_now() {
        char buffer[4096];
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},  {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DONT}, {-1, 0, 0},
};

// A telnet caller whose terminal answers cursor position reports as a
// UTF-8 terminal does.
class Caller {
public:
    explicit Caller(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw SetupFailed(std::string("connect: ") + std::strerror(errno));
        telnet_ = telnet_init(kTelopts, &Caller::on_event, 0, this);
    }
    ~Caller() {
        telnet_free(telnet_);
        ::close(fd_);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    int fd() const { return fd_; }
    const std::string& screen() const { return screen_; }
    void type(std::string_view keys) { telnet_send(telnet_, keys.data(), keys.size()); }
    void read_now() {
        char buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) telnet_recv(telnet_, buffer, static_cast<std::size_t>(got));
    }

private:
    static void on_event(telnet_t*, telnet_event_t* event, void* self) {
        auto* caller = static_cast<Caller*>(self);
        if (event->type == TELNET_EV_DATA) {
            caller->shown(std::string_view(event->data.buffer, event->data.size));
        } else if (event->type == TELNET_EV_SEND) {
            [[maybe_unused]] auto put =
                ::send(caller->fd_, event->data.buffer, event->data.size, MSG_NOSIGNAL);
        }
    }
    void shown(std::string_view bytes) {
        for (char c : bytes) {
            screen_ += c;
            auto b = static_cast<unsigned char>(c);
            if (!escape_.empty()) {
                escape_ += c;
                if (escape_.size() == 2 && c != '[') {
                    escape_.clear();
                } else if (escape_.size() > 2 && b >= 0x40 && b <= 0x7E) {
                    if (escape_ == "\x1b[6n") type("\x1b[1;" + std::to_string(column_) + "R");
                    escape_.clear();
                }
            } else if (b == 27) {
                escape_ = "\x1b";
            } else if (b == '\r') {
                column_ = 1;
            } else if (b >= 0x20 && (b & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    int fd_ = -1;
    telnet_t* telnet_ = nullptr;
    std::string screen_;
    std::string escape_;
    int column_ = 1;
};

// Everything we started, read whenever it has something.
struct Run {
    std::vector<std::unique_ptr<Child>> children;
    std::unique_ptr<Caller> caller;

    void pump(int timeout_ms) {
        check_interrupted();
        std::vector<pollfd> fds;
        for (auto& c : children) fds.push_back({c->fd(), POLLIN, 0});
        if (caller) fds.push_back({caller->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (fds[i].revents) children[i]->read_now();
        if (caller && fds.back().revents) caller->read_now();
    }
    template <typename Done>
    void pump_until(Done done, std::chrono::milliseconds limit, const std::string& what) {
        for (auto deadline = Clock::now() + limit; !done();) {
            if (Clock::now() > deadline) throw SetupFailed(what);
            pump(20);
        }
    }
    void pump_for(std::chrono::milliseconds time) {
        for (auto end = Clock::now() + time; Clock::now() < end;)
            pump(static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) +
                 1);
    }
};

int start_server(Run& run, const Options& options, const std::string& drop) {
    run.children.push_back(Child::on_pipe(
        {options.bin_dir + "/torvel-bbs", "--listen", "127.0.0.1:0", "--nodes", "1"}, environment(drop)));
    const Child& server = *run.children.back();
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    run.pump_until(
        [&] {
            auto at = server.output().find(marker);
            return at != std::string::npos && server.output().find('\n', at) != std::string::npos;
        },
        10s, "torvel-bbs did not start:\n" + server.output());
    return std::atoi(server.output().c_str() + server.output().find(marker) + marker.size());
}

void log_in_to_main_menu(Run& run, int port) {
    run.caller = std::make_unique<Caller>(port);
    Caller& caller = *run.caller;
    auto expect = [&](std::string_view text) {
        run.pump_until([&] { return caller.screen().find(text) != std::string::npos; }, 20s,
                       "the caller did not see \"" + std::string(text) + "\":\n" + caller.screen());
    };
    expect("Sprache / Language");
    caller.type("e");
    expect("Your name: ");
    caller.type("Idler\r");
    expect("Your choice: ");
}

bool joined(const std::string& drop, int node, const std::string& name) {
    return read_file(drop + "/torvel.tm" + static_cast<char>('@' + node)).rfind("\n" + name + " ", 0) == 0;
}

std::string chat_name(int node) { return "Node" + std::to_string(node); }

void join_chat_nodes(Run& run, const Options& options, const std::string& drop) {
    for (int node : kChatNodes)
        run.children.push_back(Child::on_terminal(
            {options.bin_dir + "/torvelchat", "--node", std::to_string(node), "--user", chat_name(node), "e"},
            environment(drop)));
    for (int node : kChatNodes)
        run.pump_until([&] { return joined(drop, node, chat_name(node)); }, 30s,
                       chat_name(node) + " did not join the chat");
}

// The node process of the BBS's node 1, from its record ("torvel.ndA",
// its fourth line).
pid_t menu_node_pid(const std::string& drop) {
    std::istringstream record(read_file(drop + "/torvel.ndA"));
    std::string line;
    for (int i = 0; i < 4 && std::getline(record, line); ++i) {
    }
    return static_cast<pid_t>(std::atol(line.c_str()));
}

// A process's CPU and voluntary context switches so far, its threads' added up.
struct Usage {
    long long ticks = -1;   // utime + stime
    long long run_ns = -1;  // schedstat, finer grained, where the kernel keeps it
    long long switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = read_file(dir + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return u;
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // f[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (f.size() > 12) u.ticks = std::stoll(f[11]) + std::stoll(f[12]);
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ignored)) {
        if (std::string sched = read_file(task.path() / "schedstat"); !sched.empty())
            u.run_ns = std::max(u.run_ns, 0LL) + std::atoll(sched.c_str());
        std::string status = read_file(task.path() / "status");
        const std::string key = "\nvoluntary_ctxt_switches:";
        if (auto at = status.find(key); at != std::string::npos)
            u.switches += std::atoll(status.c_str() + at + key.size());
    }
    return u;
}

std::string file_system_of(const std::string& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(fs.f_type));
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546: return std::string("FUSE, ") + hex;
    case 0x6969: return std::string("NFS, ") + hex;
    case 0x01021994: return std::string("tmpfs, ") + hex;
    case 0xEF53: return std::string("ext4, ") + hex;
    case 0x794C7630: return std::string("overlayfs, ") + hex;
    default: return hex;
    }
}

struct Watched {
    std::string what;
    pid_t pid;
    Usage before;
};

bool report(const Watched& w, const Usage& after, double seconds) {
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double ticks_pct = static_cast<double>(after.ticks - w.before.ticks) / ticks_per_s / seconds * 100.0;
    const bool have_run = after.run_ns >= 0 && w.before.run_ns >= 0;
    double run_pct = static_cast<double>(after.run_ns - w.before.run_ns) / 1e9 / seconds * 100.0;
    double wakeups = static_cast<double>(after.switches - w.before.switches) / seconds;
    // A tick is 10 ms, too coarse for the goal where the finer figure is there.
    bool met = after.switches == w.before.switches && (have_run ? run_pct : ticks_pct) < kGoalPercent;
    char run[32] = "n/a";
    if (have_run) std::snprintf(run, sizeof run, "%.4f%%", run_pct);
    std::printf("  %-26s %9.4f%% %11s %12.2f   %s\n", w.what.c_str(), ticks_pct, run, wakeups,
                met ? "met" : "MISSED");
    return met;
}

bool measure(const Options& options, const std::string& drop) {
    Run run;
    int port = start_server(run, options, drop);
    log_in_to_main_menu(run, port);
    join_chat_nodes(run, options, drop);
    // Past the join lines and whatever else start-up shows.
    run.pump_for(2s);

    std::vector<Watched> watched = {
        {"chat node " + std::to_string(kChatNodes[0]) + " (idle)", run.children[1]->pid(), {}},
        {"chat node " + std::to_string(kChatNodes[1]) + " (idle)", run.children[2]->pid(), {}},
        {"menu node 1 (at the menu)", menu_node_pid(drop), {}},
        {"torvel-bbs server", run.children[0]->pid(), {}},
    };
    for (auto& w : watched) {
        w.before = usage_of(w.pid);
        if (w.pid <= 0 || w.before.ticks < 0) throw SetupFailed("cannot read /proc for the " + w.what);
    }
    auto start = Clock::now();
    run.pump_for(std::chrono::seconds(options.seconds));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("over %.1f s with nobody typing:\n", seconds);
    std::printf("  %-26s %10s %11s %12s   goal: 0 wake-ups/s, < %.2f%% of a core\n", "", "utime+stime",
                "schedstat", "wake-ups/s", kGoalPercent);
    bool ok = true;
    for (const auto& w : watched) {
        Usage after = usage_of(w.pid);
        if (after.ticks < 0) throw SetupFailed("the " + w.what + " ended during the run");
        ok = report(w, after, seconds) && ok;
    }
    return ok;
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli(
        "bench_idle_cost",
        "What idle callers cost: CPU and wake-ups of a chat node, a menu node and the server.", "[OPTIONS]");
    cli.app().footer(
        "Wake-ups are voluntary context switches (/proc/PID/status), CPU is utime+stime\n"
        "and schedstat run time; threads added up. The programs keep their default idle\n"
        "limits, so the run stays under them.\n"
        "Exit status: 0 every goal met, 1 otherwise, 2 bad use or the programs could not\n"
        "be set up.");
    cli.add_value("--bin-dir", "DIR", "where torvelchat and torvel-bbs are (default: this build's)",
                  torvel::store_in(o.bin_dir));
    cli.add_value("--drop-dir", "DIR", "the drop directory, a network mount say (default: a fresh one)",
                  torvel::store_in(o.drop_dir));
    cli.add_number("--seconds", "S", {1, 540}, "seconds", "how long is measured, 1 to 540 (default 60)",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string drop = options.drop_dir;
    std::string fresh;
    if (drop.empty()) {
        fresh = (std::filesystem::temp_directory_path() / "torvel-idle-XXXXXX").string();
        if (!::mkdtemp(fresh.data())) {
            std::fprintf(stderr, "bench_idle_cost: mkdtemp: %s\n", std::strerror(errno));
            return 2;
        }
        drop = fresh;
    }
    cpu_set_t cores;
    long usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores)
                                                                    : ::sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("idle cost bench: %s, %ld cores\ndrop directory %s (%s)\n", options.bin_dir.c_str(), usable,
                drop.c_str(), file_system_of(drop).c_str());
    int status = 2;
    try {
        status = measure(options, drop) ? 0 : 1;
        std::printf("%s\n", status == 0 ? "all goals met" : "some goals missed");
    } catch (const SetupFailed& e) {
        std::fprintf(stderr, "bench_idle_cost: %s\n", e.what());
    }
    if (!fresh.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(fresh, ignored);
    }
    return status;
}
