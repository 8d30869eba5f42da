/*
 * Plays telnet callers against a bulletin board started as a child and measures how soon a key
 * typed by one shows for the others. start_bbs() yields the port, enter_chat() logs the callers
 * in, and type_at_rate() or type_at_once() notes when each key was sent. Every caller types
 * letters of its own, so a character received tells who sent it; Caller stamps it on arrival, and
 * tally() pairs the two times. Started programs and temporary directories are kept in shared
 * lists, so that fail() can undo them from anywhere.
 */
#include "bench/telnet_bench.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// What an early end must undo.
std::string program_name = "bench";
// Children not stopped yet: start_program() adds them, stop_program() takes them out, clean_up()
// stops the rest.
std::vector<pid_t> started;
std::vector<std::string> temp_dirs;
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

// torvel-bbs gives its nodes 5 s to end; past 10 s a program is stuck.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // 100 tries 0.1 s apart make the 10 s. If the child is collected here, the next waitpid finds
    // no such child and returns -1, not 0, so SIGKILL is skipped.
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// libtelnet answers the server's negotiation from this table: the second column is for our side,
// the third for the server's. Echo is taken from the server only, and window size and terminal
// type are refused both ways. The -1 ends the list.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

// kLetters is cut into blocks of kLettersEach: the first block is caller 0's, the next caller 1's.
// A character outside it belongs to nobody.
int owner_of(char c) {
    std::size_t at = kLetters.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at) / kLettersEach;
}

char first_letter_of(std::size_t caller) { return kLetters[caller * kLettersEach]; }

// Once a wait has failed, the later ones are skipped, so their timeouts do not add up. The typing
// goes on regardless, and the failure is reported once at the end, with the screen.
void log_in(Caller& c) {
    bool ok = c.wait_for("Sprache / Language");
    c.type("e");
    ok = ok && c.wait_for("Your name: ");
    c.type(c.name() + "\r");
    // Each run's drop directory is new: every caller registers.
    ok = ok && c.wait_for("(Y/N) ");
    c.type("y");
    for (const char* prompt : {"Choose a password: ", "Password again: "}) {
        ok = ok && c.wait_for(prompt);
        c.type(c.name() + "-secret\r");
    }
    ok = ok && c.wait_for("Your choice: ");
    c.type("1");
    // The chat names itself as it starts; the menu does not.
    ok = ok && c.wait_for("TORVEL-CHAT");
    if (!ok) fail("caller " + c.name() + " did not reach the chat:\n" + c.screen());
}

// Looks only for each sender's first letter, the one enter_chat() types as a probe.
bool everybody_saw_the_others(const Callers& callers) {
    for (std::size_t r = 0; r < callers.size(); ++r)
        for (std::size_t s = 0; s < callers.size(); ++s)
            if (r != s && callers[r]->seen()[s].keys.find(first_letter_of(s)) == std::string::npos) return false;
    return true;
}

}  // namespace

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void set_program_name(std::string name) { program_name = std::move(name); }

// The handler does no more than set a flag, so every loop that waits has to call
// check_interrupted(), as pump() and wait_for() do.
void end_on_interrupt() {
    std::signal(SIGPIPE, SIG_IGN);
    // No SA_RESTART: a Ctrl-C ends the poll at once.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void check_interrupted() {
    // 130 is 128 + 2, the status a shell reports for a program ended by SIGINT.
    if (interrupted) fail("interrupted", 130);
}

bool interrupt_requested() { return interrupted != 0; }

// std::exit does not unwind the stack, so what has to be undone is undone here first.
void fail(const std::string& message, int status) {
    std::fprintf(stderr, "%s: %s\n", program_name.c_str(), message.c_str());
    clean_up();
    std::exit(status);
}

// Programs go before directories, as a running one could still write into its drop directory. The
// emptied lists make a second call do nothing.
void clean_up() {
    for (pid_t pid : started) stop(pid);
    started.clear();
    for (const auto& dir : temp_dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    temp_dirs.clear();
}

std::string make_temp_dir(const std::string& prefix) {
    std::string dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(dir.data())) fail("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    // node_pid() appends file names directly, so the slash is needed. remove_temp_dir() must be
    // given this same string, slash included, to find it in the list.
    dir += "/";
    temp_dirs.push_back(dir);
    return dir;
}

void remove_temp_dir(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::erase(temp_dirs, dir);
}

// The child keeps the benchmark's environment with only the drop directory replaced, and its
// standard error stays shared. argv[0] must be a path, as execv does not search for it.
Program start_program(const std::vector<std::string>& argv, const std::string& drop_dir) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    Program program;
    program.pid = ::fork();
    if (program.pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (program.pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::setenv("TORVEL_DROP_DIR", drop_dir.c_str(), 1);
        // execv wants pointers to non-const characters but does not change the strings, hence the
        // cast.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    started.push_back(program.pid);
    ::close(pipe_fds[1]);
    program.out = pipe_fds[0];
    return program;
}

// Gives 0 when the time is up, the output has ended, or no digits follow the marker.
int read_number_after(Program& program, const std::string& marker, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && program.out >= 0) {
        check_interrupted();
        std::size_t at = program.log.find(marker);
        // The whole line must be there: of a port 2323, the first piece read might end after 23.
        if (at != std::string::npos && program.log.find('\n', at) != std::string::npos)
            return std::atoi(program.log.c_str() + at + marker.size());
        // With no callers, pump() reads just the program's output into its log.
        Callers none;
        pump(none, 100, program);
    }
    return 0;
}

void stop_program(Program& program) {
    if (program.pid > 0) {
        stop(program.pid);
        // Out of the list once it is waited for, so that clean_up() cannot signal a pid given to
        // another process since.
        std::erase(started, program.pid);
    }
    if (program.out >= 0) ::close(program.out);
    program = Program{};
}

// Port 0 lets the kernel pick a free one, so the real port has to be read from what the server
// prints. The marker must match that text exactly.
Program start_bbs(const std::string& path, const std::string& drop_dir, int nodes, int& port) {
    Program server = start_program({path, "--listen", "127.0.0.1:0", "--nodes", std::to_string(nodes), "--idle",
                                    "0", "--per-address", "0"},
                                   drop_dir);
    port = read_number_after(server, "connect with: telnet 127.0.0.1 ");
    if (port == 0) fail("the server did not start:\n" + server.log);
    return server;
}

// Node 1 has the letter A, as 64 + 1 = 65. The pid is taken from the file's fourth line; with no
// file the line stays empty and the result is 0.
pid_t node_pid(const std::string& drop_dir, int node) {
    std::ifstream in(drop_dir + "torvel.nd" + static_cast<char>(64 + node));
    std::string line;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    }
    return static_cast<pid_t>(std::atoi(line.c_str()));
}

// The same seed gives the same keys, and as it is passed by reference the next call goes on where
// this one ended. The low bits of such a generator repeat soon, so the upper half is used: from
// seed 1 the first step gives 1103527590, and shifted by 16 that is 16838, which is then reduced
// to a place in the caller's block.
std::string keys_of(int caller, std::size_t count, unsigned& seed) {
    std::string keys;
    for (std::size_t k = 0; k < count; ++k) {
        seed = seed * 1103515245u + 12345u;
        keys += kLetters[static_cast<std::size_t>(caller * kLettersEach) + (seed >> 16) % kLettersEach];
    }
    return keys;
}

Caller::Caller(int port, int number, int callers) : number_(number), seen_(static_cast<std::size_t>(callers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail(std::string("connect: ") + std::strerror(errno));
    // Without this a key could be held back until the previous one is acknowledged, which would
    // add to the times measured.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // libtelnet keeps this pointer for its callbacks, so a Caller must stay at its address;
    // enter_chat() holds each in a unique_ptr.
    telnet_ = telnet_init(kTelopts, &Caller::on_event, 0, this);
}

Caller::~Caller() {
    telnet_free(telnet_);
    ::close(fd_);
}

// Caller 0 is "01" and caller 9 is "10".
std::string Caller::name() const {
    std::string number = std::to_string(number_ + 1);
    return number.size() < 2 ? "0" + number : number;
}

// libtelnet escapes the bytes and hands them back through on_event() to write(), all before this
// returns.
void Caller::type(std::string_view keys) { telnet_send(telnet_, keys.data(), keys.size()); }

bool Caller::read() {
    char buffer[16384];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    // Nothing to read yet is no end of the connection.
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    // Set before telnet_recv, which calls data() and count() from within: every key in this piece
    // gets this time.
    now_ = Clock::now();
    telnet_recv(telnet_, buffer, static_cast<std::size_t>(got));
    return true;
}

// Searches everything kept since the connection began, so text shown earlier ends the wait at
// once. New text is kept only until start_counting(), so this is for the login.
bool Caller::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (screen().find(needle) == std::string::npos) {
        check_interrupted();
        if (Clock::now() >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 50);
        if (!read()) return false;
    }
    return true;
}

// Forgets the keys seen so far. From here on, characters go to seen_ and the kept screen no longer
// grows.
void Caller::start_counting() {
    counting_ = true;
    for (auto& s : seen_) s = Seen{};
}

void Caller::on_event(telnet_t*, telnet_event_t* event, void* self) {
    auto* caller = static_cast<Caller*>(self);
    if (event->type == TELNET_EV_DATA)
        caller->data(std::string_view(event->data.buffer, event->data.size));
    else if (event->type == TELNET_EV_SEND)
        caller->write(std::string_view(event->data.buffer, event->data.size));
}

// send may take only a part, so the rest is sent in further rounds. On an error other than EINTR
// the remaining bytes are dropped.
void Caller::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void Caller::data(std::string_view bytes) {
    for (char c : bytes) {
        std::string answers;
        // Escape sequences are filtered out first: the letter that ends one would otherwise count
        // as somebody's key.
        const bool text = terminal_.take(c, answers, !counting_);
        if (!answers.empty()) telnet_send(telnet_, answers.data(), answers.size());
        if (text && counting_) count(c);
    }
}

// The caller's own letters are counted too; those of blocks nobody has are not. keys and at grow
// together, so at[k] is the arrival of keys[k].
void Caller::count(char c) {
    int owner = owner_of(c);
    if (owner < 0 || owner >= static_cast<int>(seen_.size())) return;
    seen_[static_cast<std::size_t>(owner)].keys += c;
    seen_[static_cast<std::size_t>(owner)].at.push_back(now_);
}

// An escape sequence may be split between two calls, as its beginning is remembered.
std::string Utf8Terminal::receive(std::string_view bytes) {
    std::string answers;
    for (char c : bytes) take(c, answers);
    return answers;
}

// The column counts code points since the last CR.
bool Utf8Terminal::take(char c, std::string& answers, bool keep) {
    // Kept before the filter, so the screen text holds escape sequences as well, and a string
    // interrupted by one is not found in it.
    if (keep) screen_ += c;
    if (in_escape(c, answers)) return false;
    unsigned char b = static_cast<unsigned char>(c);
    // Bytes of the form 10xxxxxx continue a character and do not count, so the two bytes C3 A4
    // move the column by one. Other control characters leave it alone.
    if (b == '\r') column_ = 1;
    else if (b >= 0x20 && (b & 0xC0) != 0x80) ++column_;
    return true;
}

// True for each byte that belongs to a sequence, the last one included.
bool Utf8Terminal::in_escape(char c, std::string& answers) {
    unsigned char b = static_cast<unsigned char>(c);
    if (escape_.empty()) {
        if (b == 27) escape_.assign(1, c);
        return b == 27;
    }
    escape_ += c;
    // Without a '[' the sequence is over after two bytes. The '[' itself lies between 0x40 and
    // 0x7E, so an end is looked for only from the third byte on.
    if (escape_.size() == 2 && c != '[') {
        escape_.clear();
    } else if (escape_.size() > 2 && b >= 0x40 && b <= 0x7E) {
        // Answers the query for the cursor's position. The row is always given as 1, the column is
        // the tracked one: after CR and "Hi" the answer is ESC[1;3R.
        if (escape_ == "\x1b[6n") answers += "\x1b[1;" + std::to_string(column_) + "R";
        escape_.clear();
    }
    return true;
}

void pump(Callers& callers, int timeout_ms, Program& program) {
    check_interrupted();
    std::vector<pollfd> fds;
    for (auto& c : callers) fds.push_back({c->fd(), POLLIN, 0});
    // Always the last entry, so that fds[i] matches callers[i]. Once the output has ended it is
    // -1, which poll skips.
    fds.push_back({program.out, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < callers.size(); ++i)
        if (fds[i].revents) callers[i]->read();
    if (fds.back().revents) {
        char buffer[4096];
        ssize_t got = ::read(program.out, buffer, sizeof buffer);
        if (got > 0) program.log.append(buffer, static_cast<std::size_t>(got));
        // At its end a pipe stays readable, so left in place it would make every later poll return
        // at once.
        if (got == 0) {
            ::close(program.out);
            program.out = -1;
        }
    }
}

void pump_for(Callers& callers, std::chrono::milliseconds time, Program& program) {
    for (auto until = Clock::now() + time; Clock::now() < until;) pump(callers, 20, program);
}

void pump_until_quiet(Callers& callers, std::chrono::milliseconds quiet, Program& program,
                      std::chrono::milliseconds limit) {
    // Before start_counting() only the screen grows and afterwards only the keys, so both are
    // added up. A changed sum means that something came.
    auto received = [&] {
        std::size_t sum = 0;
        for (auto& c : callers)
            for (auto& s : c->seen()) sum += s.keys.size();
        for (auto& c : callers) sum += c->screen().size();
        return sum;
    };
    // A chat that never falls quiet is left after the limit, without an error.
    auto end = Clock::now() + limit;
    auto last_change = Clock::now();
    for (std::size_t seen = received(); Clock::now() - last_change < quiet && Clock::now() < end;) {
        pump(callers, 20, program);
        if (received() != seen) {
            seen = received();
            last_change = Clock::now();
        }
    }
}

Callers enter_chat(int port, int count, Program& server) {
    Callers callers;
    for (int i = 0; i < count; ++i) {
        callers.push_back(std::make_unique<Caller>(port, i, count));
        log_in(*callers.back());
    }
    // The last login's output must be over before counting starts, or its letters would pass for
    // keys.
    pump_until_quiet(callers, 300ms, server);
    for (auto& c : callers) c->start_counting();
    // A key typed before the chat reads the keyboard may be lost: typed again.
    for (auto deadline = Clock::now() + 20s; !everybody_saw_the_others(callers);) {
        if (Clock::now() >= deadline) fail("the callers in the chat do not see each other's keys");
        // Each round adds to what the callers have seen. These probes are still in seen() on
        // return, so start_counting() has to be called again before typing anything that tally()
        // is to compare.
        for (std::size_t i = 0; i < callers.size(); ++i) callers[i]->type(std::string(1, first_letter_of(i)));
        for (auto until = Clock::now() + 2s; Clock::now() < until && !everybody_saw_the_others(callers);)
            pump(callers, 20, server);
    }
    // Lets late probes arrive now instead of during a measurement.
    pump_until_quiet(callers, 300ms, server);
    return callers;
}

// Needs one string of keys for each caller and a rate above 0. It returns when the last key is
// sent, not when it is shown.
void type_at_rate(Callers& callers, Typing& typing, int keys_per_second, Program& program) {
    const auto interval = std::chrono::microseconds(1'000'000 / keys_per_second);
    const auto start = Clock::now();
    const auto count = static_cast<long>(callers.size());
    typing.at.assign(callers.size(), {});
    // at[i].size() is the number of the caller's next key, and callers are spread evenly over one
    // interval. With 4 callers at 5 keys a second, key 3 of caller 2 is due at 3 * 200 + 200 * 2 /
    // 4 = 700 ms. Counting from the start keeps one late key from delaying all that follow.
    auto due = [&](std::size_t i) {
        return start + interval * static_cast<long>(typing.at[i].size()) + interval * static_cast<long>(i) / count;
    };
    for (;;) {
        Clock::time_point soonest = Clock::time_point::max();
        for (std::size_t i = 0; i < callers.size(); ++i) {
            const std::string& keys = typing.keys[i];
            if (typing.at[i].size() < keys.size() && Clock::now() >= due(i)) {
                // Noted before sending, so the time includes the way out. The list has just grown,
                // so the key's index is its size less one.
                typing.at[i].push_back(Clock::now());
                callers[i]->type(keys.substr(typing.at[i].size() - 1, 1));
            }
            if (typing.at[i].size() < keys.size()) soonest = std::min(soonest, due(i));
        }
        if (soonest == Clock::time_point::max()) return;
        // Rounded down, so as not to sleep past a key. One already due would give a negative wait,
        // which poll takes as forever, hence the 0.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        pump(callers, static_cast<int>(std::max<long>(0, wait)), program);
    }
}

void type_at_once(Callers& callers, Typing& typing) {
    typing.at.assign(callers.size(), {});
    for (std::size_t i = 0; i < callers.size(); ++i) {
        if (typing.keys[i].empty()) continue;
        // The keys leave in one piece, so they share one time.
        typing.at[i].assign(typing.keys[i].size(), Clock::now());
        callers[i]->type(typing.keys[i]);
    }
}

// Compares only how many keys came; whether they are the right ones is for tally().
bool wait_until_shown(Callers& callers, const Typing& typing, Program& program, std::chrono::milliseconds limit) {
    auto complete = [&] {
        for (std::size_t r = 0; r < callers.size(); ++r)
            for (std::size_t s = 0; s < callers.size(); ++s)
                if (r != s && callers[r]->seen()[s].keys.size() < typing.keys[s].size()) return false;
        return true;
    };
    for (auto until = Clock::now() + limit; !complete();) {
        if (Clock::now() >= until) return false;
        pump(callers, 20, program);
    }
    return true;
}

// Each pair of different callers counts once in each direction. A pair adds to right only if all
// its keys match; otherwise it adds one line to faults.
Tally tally(const Callers& callers, const Typing& typing) {
    Tally t;
    for (std::size_t r = 0; r < callers.size(); ++r)
        for (std::size_t s = 0; s < callers.size(); ++s) {
            if (r == s) continue;
            const auto& seen = callers[r]->seen()[s];
            const std::string& typed = typing.keys[s];
            t.expected += typed.size();
            if (seen.keys == typed) {
                t.right += typed.size();
            } else {
                // Counted from 0: for "abcd" typed and "abd" seen it is 2. If one is the beginning
                // of the other, it is the shorter length.
                std::size_t k = std::mismatch(seen.keys.begin(), seen.keys.end(), typed.begin(), typed.end()).first -
                                seen.keys.begin();
                t.faults.push_back("caller " + std::to_string(r + 1) + " saw " + std::to_string(seen.keys.size()) +
                                   " keys of caller " + std::to_string(s + 1) + " (typed " +
                                   std::to_string(typed.size()) + "), first difference at key " + std::to_string(k));
            }
            // Key k seen is paired with key k typed, by position alone, up to the shorter length.
            std::size_t n = std::min(seen.keys.size(), typed.size());
            for (std::size_t k = 0; k < n; ++k) t.latencies_ms.push_back(ms_between(typing.at[s][k], seen.at[k]));
        }
    return t;
}

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in brackets and may hold spaces or brackets itself, so the fields
    // are counted from the last one.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long utime = 0;
    // Fields 14 and 15 of the line; the state is field 3.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) return utime + std::atol(field.c_str());
    }
    return -1;
}

// Here p is a fraction from 0 to 1, and the values need not be sorted, as this is a copy. The
// place is rounded to the nearest: 10 values at 0.95 give 8.55 + 0.5, so index 9, the largest. No
// values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace bench
