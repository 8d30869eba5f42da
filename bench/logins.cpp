// How many callers a second torvel-bbs takes from the connect to the main
// menu, over telnet and over SSH, with a few of them at it at once; what a
// caller sitting at the menu costs in memory; and what one Argon2id check,
// which every login waits for, takes on this machine.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <libssh/libssh.h>
#include <mutex>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounts/password.h"
#include "bench/telnet_bench.h"
#include "common/command_line.h"

namespace {

using namespace bench;

// Given to the server as --nodes and used by node_of as the last record to look at, so both follow
// a change here. The help texts in parse repeat 12 nodes and 1 to 10 callers by hand.
constexpr int kNodes = 12;
// A node stays taken a moment after its caller has seen the call end: with
// fewer than two to spare, callers meet "All lines are busy".
constexpr int kMostAtOnce = kNodes - 2;
// Limits one wait, not a whole login: over telnet there are three prompts and the menu, so a slow
// server can use up to about 80 s before a login is given up, and log_off may add another 20 s.
constexpr auto kStepTimeout = 20s;
constexpr std::string_view kMenuPrompt = "Your choice: ";
constexpr int kHashRounds = 5;

// The defaults are written out again in the help texts of parse; change both together.
struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvel-bbs";
    int accounts = 12;
    int concurrency = 4;
    int seconds = 10;
    bool hash_only = false;
};

// Accounts are counted from 0, names from 1 and padded to two digits: account 0 is Bench01, 9 is
// Bench10, 99 is Bench100.
std::string account_name(int account) {
    std::string number = std::to_string(account + 1);
    return "Bench" + std::string(number.size() < 2 ? "0" : "") + number;
}

std::string password_of(int account) { return account_name(account) + "-secret"; }

// What a login reads and types, whichever way the caller came.
class Line {
public:
    virtual ~Line() = default;
    virtual void type(std::string_view keys) = 0;
    // Takes what comes within timeout_ms; false once the line is closed.
    virtual bool read(int timeout_ms) = 0;
    // wait_for and reach_menu keep offsets into this text between reads, so text already received
    // has to keep its position while new text is added behind it.
    virtual const std::string& screen() const = 0;
};

class TelnetLine : public Line {
public:
    explicit TelnetLine(int port) : caller_(port, 0, 1) {}
    void type(std::string_view keys) override { caller_.type(keys); }
    // The result of poll is not looked at. After a timeout caller_.read() is called as well, and
    // its answer alone tells whether the line is still open.
    bool read(int timeout_ms) override {
        pollfd p{caller_.fd(), POLLIN, 0};
        ::poll(&p, 1, timeout_ms);
        return caller_.read();
    }
    const std::string& screen() const override { return caller_.screen(); }

private:
    Caller caller_;
};

// A libssh client with a pty and a shell; the same terminal as telnet's.
class SshLine : public Line {
public:
    SshLine() = default;
    ~SshLine() override;
    // The object owns its session and channel; a copy would free both a second time.
    SshLine(const SshLine&) = delete;
    SshLine& operator=(const SshLine&) = delete;

    // Up to the running shell; what went wrong, or "".
    std::string open(int port, const std::string& user, const std::string& password);
    // Set by open as soon as the server has answered the password, accepted or not; 0 if the
    // connection was not made.
    double password_ms() const { return password_ms_; }

    void type(std::string_view keys) override {
        // Keys typed before open has made the channel are dropped.
        if (channel_) ssh_channel_write(channel_, keys.data(), static_cast<std::uint32_t>(keys.size()));
    }
    bool read(int timeout_ms) override;
    const std::string& screen() const override { return terminal_.screen(); }

private:
    // Reads the last error libssh kept in the session, so it has to be called before another
    // libssh call on that session, and not with a null session_; open words the failure of ssh_new
    // itself.
    std::string failed(const char* what) const { return std::string(what) + ": " + ssh_get_error(session_); }

    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    Utf8Terminal terminal_;
    double password_ms_ = 0;
};

// Copes with an open that stopped halfway, since what was not made is still null. The channel
// belongs to the session and has to go first: freed after ssh_free, it would be a stale pointer.
SshLine::~SshLine() {
    if (channel_) ssh_channel_free(channel_);
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
}

// Call it once per object, as session_ is overwritten. On a failure it returns at once and leaves
// what it has made to the destructor.
std::string SshLine::open(int port, const std::string& user, const std::string& password) {
    session_ = ssh_new();
    if (!session_) return "ssh_new failed";
    // ssh_options_set takes untyped pointers, so the compiler cannot check the types: the port
    // must be an unsigned int, the timeout a long in seconds, NODELAY an int and PROCESS_CONFIG a
    // bool.
    unsigned int port_number = static_cast<unsigned int>(port);
    long timeout_s = std::chrono::duration_cast<std::chrono::seconds>(kStepTimeout).count();
    int on = 1;
    bool no = false;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port_number);
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_s);
    // Single keys such as "e" are small packets; without this TCP may hold them back for an
    // earlier acknowledgement, and that delay would show up in the login times.
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &on);
    // Nothing of the user's own ~/.ssh: the server's host key is not checked either.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(session_) != SSH_OK) return failed("connect");
    // The clock for the password starts after the connect and key exchange, which count towards
    // menu_ms but not here. The null user name makes libssh use the one set in the options.
    Clock::time_point asked = Clock::now();
    int auth = ssh_userauth_password(session_, nullptr, password.c_str());
    password_ms_ = ms_between(asked, Clock::now());
    if (auth != SSH_AUTH_SUCCESS) return failed("password login");
    channel_ = ssh_channel_new(session_);
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK) return failed("session channel");
    if (ssh_channel_request_pty_size(channel_, "xterm", 80, 24) != SSH_OK) return failed("pty");
    if (ssh_channel_request_shell(channel_) != SSH_OK) return failed("shell");
    return {};
}

bool SshLine::read(int timeout_ms) {
    if (!channel_) return false;
    char buffer[16384];
    // The 0 selects the channel's standard output rather than its error stream.
    int got = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, timeout_ms);
    if (got == SSH_ERROR) return false;
    if (got > 0) {
        // The terminal may have bytes to send back for what it received; they go out before the
        // next read, as a server waiting for them would otherwise not go on.
        std::string answers = terminal_.receive(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (!answers.empty()) type(answers);
        return true;
    }
    // No data can mean a timeout or the end of the stream. The state of the channel tells them
    // apart, so a quiet line still counts as open.
    return !ssh_channel_is_eof(channel_) && !ssh_channel_is_closed(channel_);
}

// One login: connect, through the prompts to the main menu, log off.
struct Login {
    // Set by log_off alone: a login that reached the menu but whose call did not end counts as
    // failed, and its times are left out of the figures.
    bool ok = false;
    double menu_ms = 0;      // from the connect until the main menu asks
    double password_ms = 0;  // from the password sent until it was taken
    std::string fault;
};

// One wait and the keys that answer it. The prompt is a view and needs text that outlives the
// step, such as the literals used here; the keys are owned because they are put together for each
// account.
struct Step {
    std::string_view prompt;
    std::string keys;
};

// Where the screen holds `needle` after `from` ends, or npos.
std::size_t wait_for(Line& line, std::string_view needle, std::size_t from, const std::atomic<bool>& stop) {
    const auto deadline = Clock::now() + kStepTimeout;
    // The screen is searched once more after a read has reported the close, so a prompt that came
    // with the last bytes is still found. Only then do a closed line, stop or the deadline end the
    // wait.
    for (bool open = true;;) {
        // Searching again from the same offset finds a prompt split over two reads, such as "Your
        // ch" and then "oice: ".
        std::size_t at = line.screen().find(needle, from);
        // Pointing past the match keeps the next wait from finding the same prompt again:
        // "Password: " has 10 characters, so found at 200 it gives 210.
        if (at != std::string::npos) return at + needle.size();
        if (!open || stop || Clock::now() >= deadline) return std::string::npos;
        // The short timeout bounds how long a set stop or a passed deadline goes unnoticed on a
        // quiet line.
        open = line.read(50);
    }
}

bool wait_until_closed(Line& line, const std::atomic<bool>& stop) {
    // Here the close is the success, unlike in wait_for. Reading goes on meanwhile, which takes in
    // the server's farewell; the deadline is looked at only while the line is open.
    for (const auto deadline = Clock::now() + kStepTimeout; line.read(50);)
        if (stop || Clock::now() >= deadline) return false;
    return true;
}

// The end of the screen, control bytes shown as '.', for the report.
std::string tail_of(const std::string& screen) {
    // At most the last 160 bytes: a screen of 500 starts at 340, a shorter one is taken whole.
    std::string tail = screen.substr(screen.size() > 160 ? screen.size() - 160 : 0);
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
    // compare below 32 and be turned into dots.
    for (char& c : tail)
        if (static_cast<unsigned char>(c) < 32) c = '.';
    return tail;
}

// Returns false in every case, so that a caller can record the fault and leave in one statement.
bool failed(Login& login, const Line& line, std::string_view waited_for) {
    login.fault = "no \"" + std::string(waited_for) + "\" after: " + tail_of(line.screen());
    return false;
}

// The steps typed, then the main menu; when the last step's keys went.
bool reach_menu(Line& line, const std::vector<Step>& steps, Clock::time_point start,
                const std::atomic<bool>& stop, Login& login, Clock::time_point& last_typed) {
    // Carried from prompt to prompt, so each one has to appear after the one before; an earlier
    // copy of the same text does not count.
    std::size_t at = 0;
    last_typed = start;
    for (const Step& step : steps) {
        at = wait_for(line, step.prompt, at, stop);
        if (at == std::string::npos) return failed(login, line, step.prompt);
        line.type(step.keys);
        // Overwritten at every step, so at the end it holds the time of the last one.
        // telnet_to_menu relies on the password being that step.
        last_typed = Clock::now();
    }
    if (wait_for(line, kMenuPrompt, at, stop) == std::string::npos) return failed(login, line, kMenuPrompt);
    login.menu_ms = ms_between(start, Clock::now());
    return true;
}

bool log_off(Line& line, const std::atomic<bool>& stop, Login& login) {
    // One key without Return. It is sent after menu_ms was taken, so the time to log off is not
    // part of that figure.
    line.type("5");
    if (!wait_until_closed(line, stop)) {
        login.fault = "the call did not end after \"5\": " + tail_of(line.screen());
        return false;
    }
    login.ok = true;
    return true;
}

// The language is picked with a bare key, while name and password end with Return. The password
// has to stay last, because telnet_to_menu takes the time of the last keys as the moment it was
// sent.
std::vector<Step> telnet_steps(int account) {
    return {{"Sprache / Language", "e"},
            {"Your name: ", account_name(account) + "\r"},
            {"Password: ", password_of(account) + "\r"}};
}

// SSH took the name and password already.
std::vector<Step> ssh_steps() { return {{"Sprache / Language", "e"}}; }

bool telnet_to_menu(TelnetLine& line, int account, Clock::time_point start, const std::atomic<bool>& stop,
                    Login& login) {
    Clock::time_point password_sent;
    if (!reach_menu(line, telnet_steps(account), start, stop, login, password_sent)) return false;
    // Ends when the menu prompt is seen, so it includes what the server does between the check and
    // the menu. The SSH figure stops at the answer to the password.
    login.password_ms = ms_between(password_sent, Clock::now());
    return true;
}

bool ssh_to_menu(SshLine& line, int port, int account, Clock::time_point start, const std::atomic<bool>& stop,
                 Login& login) {
    // An empty fault doubles as the sign that open succeeded; otherwise reach_menu is skipped and
    // the text stays for the report.
    login.fault = line.open(port, account_name(account), password_of(account));
    login.password_ms = line.password_ms();
    Clock::time_point ignored;
    return login.fault.empty() && reach_menu(line, ssh_steps(), start, stop, login, ignored);
}

Login telnet_login(int port, int account, const std::atomic<bool>& stop) {
    Login login;
    // Taken before the line is built, so that making the connection counts towards menu_ms. If the
    // menu is not reached, nothing is typed to log off and the line is just destroyed.
    const Clock::time_point start = Clock::now();
    TelnetLine line(port);
    if (telnet_to_menu(line, account, start, stop, login)) log_off(line, stop, login);
    return login;
}

Login ssh_login(int port, int account, const std::atomic<bool>& stop) {
    Login login;
    const Clock::time_point start = Clock::now();
    SshLine line;
    if (ssh_to_menu(line, port, account, start, stop, login)) log_off(line, stop, login);
    return login;
}

// Each account is used by one caller at a time: the BBS lets a name in once.
class AccountPool {
public:
    explicit AccountPool(int accounts) {
        for (int i = 0; i < accounts; ++i) free_.push_back(i);
    }
    // There are at least as many accounts as callers at once.
    int take() {
        // The front of an empty deque must not be read. parse makes sure there are enough
        // accounts, and a worker holds one at a time.
        std::lock_guard lock(mutex_);
        int account = free_.front();
        free_.pop_front();
        return account;
    }
    void give_back(int account) {
        std::lock_guard lock(mutex_);
        // Going to the back gives a name the longest rest before its next login: with 12 accounts
        // and 4 callers, 8 others are taken first.
        free_.push_back(account);
    }

private:
    std::mutex mutex_;
    std::deque<int> free_;
};

// The server's log is read all along: a full pipe would stop it.
void drain(Program& server, int timeout_ms) {
    // Called from the main thread only; server.log has no lock, so the workers must not call this.
    pollfd p{server.out, POLLIN, 0};
    if (server.out < 0 || ::poll(&p, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t got = ::read(server.out, buffer, sizeof buffer);
    if (got > 0) server.log.append(buffer, static_cast<std::size_t>(got));
    // Zero bytes mean that the writing end is closed. The -1 makes later calls return at once
    // instead of polling a number the system may have given to another file or socket.
    if (got == 0) {
        ::close(server.out);
        server.out = -1;
    }
}

struct Phase {
    std::vector<Login> logins;
    double seconds = 0;  // until the last login begun in time had ended
};

using LoginFunction = std::function<Login(int account, const std::atomic<bool>& stop)>;

// `concurrency` callers, each logging in again as soon as it is out, until
// `seconds` are up.
Phase run_phase(const Options& options, Program& server, const LoginFunction& login) {
    AccountPool pool(options.accounts);
    std::atomic<bool> stop{false};
    // Starts at the full count before any thread exists. Counting up from inside the threads could
    // let the loop below see 0 and stop reading the log too early.
    std::atomic<int> running{options.concurrency};
    // One list per worker, so results need no lock; the outer vector keeps its size while the
    // threads run.
    std::vector<std::vector<Login>> done(static_cast<std::size_t>(options.concurrency));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < done.size(); ++w)
        workers.emplace_back([&, w] {
            // The time is checked between logins, not during one: with 10 s set, a login begun at
            // 9.9 s is finished, and the phase may last 10.4 s.
            while (Clock::now() < end && !stop) {
                int account = pool.take();
                done[w].push_back(login(account, stop));
                // By now the login function has returned and its line is destroyed, so the name is
                // not handed on while this caller is still connected.
                pool.give_back(account);
            }
            --running;
        });
    while (running > 0) {
        // The workers see stop inside their waits and give up; they are joined before
        // check_interrupted is called, as they use the locals of this function.
        if (interrupt_requested()) stop = true;
        drain(server, 50);
    }
    for (auto& w : workers) w.join();
    check_interrupted();
    Phase phase;
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& own : done) phase.logins.insert(phase.logins.end(), own.begin(), own.end());
    return phase;
}

struct Figures {
    std::size_t ok = 0;
    std::size_t failed = 0;
    double per_second = 0;
    double p50 = 0, p99 = 0, max = 0, password_p50 = 0;
    std::string first_fault;
};

Figures figures_of(const Phase& phase) {
    Figures f;
    std::vector<double> menu, password;
    for (const Login& login : phase.logins) {
        if (!login.ok) {
            ++f.failed;
            // The logins are ordered by worker, not by time, so this is the first fault in that
            // order and not always the earliest.
            if (f.first_fault.empty()) f.first_fault = login.fault;
            continue;
        }
        ++f.ok;
        menu.push_back(login.menu_ms);
        password.push_back(login.password_ms);
    }
    // Successful logins over the measured length of the phase, not the seconds asked for: 52
    // logins in 10.4 s are 5.0 per second.
    f.per_second = phase.seconds > 0 ? static_cast<double>(f.ok) / phase.seconds : 0;
    f.p50 = percentile(menu, 0.5);
    f.p99 = percentile(menu, 0.99);
    // max_element of an empty range gives the end, which must not be read.
    f.max = menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
    f.password_p50 = percentile(password, 0.5);
    return f;
}

void print_figures(const char* way, const Figures& f) {
    // The widths match the header in print_login_table and have to be changed together with it.
    std::printf("  %-7s %7zu %7zu %9.1f %9.1f %9.1f %9.1f %14.1f\n", way, f.ok, f.failed, f.per_second, f.p50,
                f.p99, f.max, f.password_p50);
}

void print_login_table(const Options& options, const Figures& telnet, const Figures& ssh) {
    std::printf(
        "\nlogins to the main menu and out again, %d callers at once for %d s, %d accounts (%ld cores)\n",
        options.concurrency, options.seconds, options.accounts, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-7s %7s %7s %9s %9s %9s %9s %14s\n", "", "logins", "failed", "logins/s", "p50 ms",
                "p99 ms", "max ms", "password ms");
    print_figures("telnet", telnet);
    print_figures("SSH", ssh);
    std::printf("  (login: connect until \"Your choice: \"; password: sent until taken, p50)\n");
    for (const Figures* f : {&telnet, &ssh})
        if (!f->first_fault.empty()) std::printf("  first failure: %s\n", f->first_fault.c_str());
}

// --- Memory of a caller idle at the main menu

// A field of /proc/PID/status or smaps_rollup, in kB; -1 if not there.
long kb_field(const std::string& path, const std::string& field) {
    std::ifstream in(path);
    // For "VmRSS:     5120 kB" the name and colon are skipped and atol reads 5120, stopping at the
    // unit. The colon keeps "Pss" from matching "Pss_Anon". A file that cannot be opened yields no
    // lines, hence -1.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The node whose record names the caller, or 0.
int node_of(const std::string& drop, const std::string& name) {
    for (int node = 1; node <= kNodes; ++node) {
        // Node 1 gives the letter A and node 12 gives L; the scheme holds up to 26. The first line
        // has to equal the name exactly.
        std::ifstream in(drop + "torvel.nd" + static_cast<char>('@' + node));
        std::string first;
        if (std::getline(in, first) && first == name) return node;
    }
    return 0;
}

void print_memory(const char* who, const std::string& drop, int account) {
    int node = node_of(drop, account_name(account));
    pid_t pid = node ? node_pid(drop, node) : 0;
    if (pid <= 0) fail(std::string("no node record names the ") + who);
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    // VmRSS counts shared pages in full, Pss divides them among the processes that map them, and
    // Private_Dirty holds what this process alone has written.
    std::printf("  %-16s %4d %7d %9ld %9ld %15ld\n", who, node, static_cast<int>(pid),
                kb_field(proc + "status", "VmRSS"), kb_field(proc + "smaps_rollup", "Pss"),
                kb_field(proc + "smaps_rollup", "Private_Dirty"));
}

// One SSH and one telnet caller at the menu side by side; false if either
// did not get there or out again.
bool measure_idle_memory(const std::string& drop, Program& server, int telnet_port, int ssh_port) {
    std::atomic<bool> stop{false};
    Login over_ssh, over_telnet;
    SshLine ssh;
    // Accounts 0 and 1 are in use at the same time here, which is why parse asks for at least two
    // accounts even with one caller.
    const bool ssh_in = ssh_to_menu(ssh, ssh_port, 0, Clock::now(), stop, over_ssh);
    TelnetLine telnet(telnet_port);
    const bool telnet_in = telnet_to_menu(telnet, 1, Clock::now(), stop, over_telnet);
    if (ssh_in && telnet_in) {
        // The log is read during the wait too, so that the server cannot block on a full pipe
        // while its callers sit idle.
        for (auto until = Clock::now() + 2s; Clock::now() < until;) {
            check_interrupted();
            drain(server, 50);
        }
        std::printf("\nmemory of a node process with its caller idle at the main menu for 2 s (kB):\n");
        std::printf("  %-16s %4s %7s %9s %9s %15s\n", "", "node", "pid", "VmRSS", "Pss", "Private_Dirty");
        print_memory("SSH caller", drop, 0);
        print_memory("telnet caller", drop, 1);
    }
    // A caller who got in is logged off even if the other did not; without it ok would stay false.
    if (ssh_in) log_off(ssh, stop, over_ssh);
    if (telnet_in) log_off(telnet, stop, over_telnet);
    for (const Login* login : {&over_ssh, &over_telnet})
        if (!login->ok) std::printf("  idle caller failed: %s\n", login->fault.c_str());
    return over_ssh.ok && over_telnet.ok;
}

// --- Set-up

// Runs `argv` with TORVEL_DROP_DIR set and `input` on its standard input;
// its exit status, and what it printed in `said`.
int run_with_input(const std::vector<std::string>& argv, const std::string& drop, const std::string& input,
                   std::string& said) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    // In the child both output streams go to one pipe, so errors land in `said` as well. If execv
    // fails, _exit leaves without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(from_child[1], 2);
        ::setenv("TORVEL_DROP_DIR", drop.c_str(), 1);
        // execv wants a list ended by a null pointer. It does not search PATH, so the first entry
        // has to be a path to the program.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Far less than a pipe holds: written before anything is read.
    [[maybe_unused]] ssize_t put = ::write(to_child[1], input.data(), input.size());
    ::close(to_child[1]);
    char buffer[1024];
    // Ends when no writer is left, which is why the parent has closed its own copy of the writing
    // end. The text is added to `said`, which is not cleared first.
    for (ssize_t got; (got = ::read(from_child[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: signal 9 gives 137, so it is not taken for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As a sysop's script makes an account: the password twice on the input.
void add_account(const Options& options, const std::string& drop, int account) {
    const std::string password = password_of(account);
    std::string said;
    if (run_with_input({options.program, "user", "add", account_name(account)}, drop,
                       password + "\n" + password + "\n", said) != 0)
        fail("user add " + account_name(account) + " failed:\n" + said);
}

Program start_server(const Options& options, const std::string& drop, int& telnet_port, int& ssh_port) {
    // Port 0 lets the system pick free ports, so the bench does not collide with another server;
    // the real numbers are then read from what the server prints.
    Program server =
        start_program({options.program, "--listen", "127.0.0.1:0", "--nodes", std::to_string(kNodes),
                       "--per-address", "0", "--ssh-listen", "127.0.0.1:0"},
                      drop);
    telnet_port = read_number_after(server, "connect with: telnet 127.0.0.1 ");
    ssh_port = read_number_after(server, "SSH on 127.0.0.1:");
    if (telnet_port == 0 || ssh_port == 0) fail("the server did not start:\n" + server.log);
    return server;
}

// --- The hash alone

// Milliseconds of each of `at_once` checks run side by side, kHashRounds times.
std::vector<double> time_checks(const std::string& hash, int at_once) {
    // Sized in advance so that the threads write to places of their own without a lock: with 4 at
    // once, thread 1 of round 2 gets slot 9 of 20.
    std::vector<double> times(static_cast<std::size_t>(at_once * kHashRounds));
    for (int round = 0; round < kHashRounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < at_once; ++i)
            threads.emplace_back([&, slot = static_cast<std::size_t>(round * at_once + i)] {
                // Read inside the thread, so starting the thread is not counted.
                Clock::time_point start = Clock::now();
                [[maybe_unused]] bool right = torvel::accounts::password_matches(hash, "Bench01-secret");
                times[slot] = ms_between(start, Clock::now());
            });
        // A round ends before the next begins, so no more than `at_once` checks compete for cores
        // and memory.
        for (auto& t : threads) t.join();
    }
    return times;
}

void print_hash_cost(int concurrency) {
    const std::string hash = torvel::accounts::hash_password("Bench01-secret");
    if (hash.empty()) fail("libsodium could not hash a password");
    // The shift turns bytes into MiB: 67108864 >> 20 is 64.
    std::printf("Argon2id check (libsodium interactive limits: %zu MiB, %llu passes): ",
                crypto_pwhash_memlimit_interactive() >> 20,
                static_cast<unsigned long long>(crypto_pwhash_opslimit_interactive()));
    std::printf("alone %.1f ms", percentile(time_checks(hash, 1), 0.5));
    // With one caller this would only repeat the measurement above.
    if (concurrency > 1)
        std::printf(", %d at once %.1f ms each", concurrency,
                    percentile(time_checks(hash, concurrency), 0.5));
    std::printf(" (medians of %d)\n", kHashRounds);
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_logins",
                            "Times torvel-bbs logins over telnet and SSH, and the memory of an idle caller.",
                            "[OPTIONS]");
    cli.app().footer(
        "The server runs with 12 nodes in a temporary drop directory; the accounts are made\n"
        "with its user command. Exit status: 0 every login went through, 1 otherwise,\n"
        "2 bad use or the server and accounts could not be set up.");
    cli.add_value("--program", "PATH", "torvel-bbs to run (default: the one of this build)",
                  torvel::store_in(o.program));
    cli.add_number("--accounts", "N", {2, 1000}, "", "accounts the callers take turns with (default 12)",
                   [&o](long long n) { o.accounts = static_cast<int>(n); });
    cli.add_number("--concurrency", "C", {1, kMostAtOnce}, "",
                   "callers logging in at once, 1 to 10 (default 4)",
                   [&o](long long n) { o.concurrency = static_cast<int>(n); });
    cli.add_number("--seconds", "S", {1, 3600}, "", "how long each way is run, 1 to 3600 (default 10)",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    cli.app().add_flag("--hash-only", o.hash_only, "time the Argon2id check alone, start no server");
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    // Anything but a normal run ends here, with the status that finish returns.
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    // Checked after parsing because it depends on two options that may come in either order, or on
    // a default: --accounts 3 alone is refused, as 4 callers are the default.
    if (o.accounts < o.concurrency) {
        torvel::print_error(cli.program(), "--accounts must be at least --concurrency: a name logs in once");
        std::exit(torvel::kStatusUsage);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    set_program_name("bench_logins");
    end_on_interrupt();
    // Makes lines appear as they are finished even when the output goes to a pipe or file, where
    // stdio would otherwise hold them back.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // sodium_init returns 1 if it was initialised before, so only a negative value is a failure.
    // Both libraries are set up before any thread uses them.
    if (sodium_init() < 0 || ssh_init() != SSH_OK) fail("libsodium or libssh would not start");
    // Measured before the server is started, so that no login competes with it for the cores.
    print_hash_cost(options.concurrency);
    if (options.hash_only) return 0;

    std::string drop = make_temp_dir("torvel-logins-bench");
    int telnet_port = 0, ssh_port = 0;
    Program server = start_server(options, drop, telnet_port, ssh_port);
    for (int i = 0; i < options.accounts; ++i) add_account(options, drop, i);

    // The two ways run one after the other with the same accounts, so neither slows the other
    // down.
    Figures telnet =
        figures_of(run_phase(options, server, [telnet_port](int account, const std::atomic<bool>& stop) {
            return telnet_login(telnet_port, account, stop);
        }));
    Figures ssh =
        figures_of(run_phase(options, server, [ssh_port](int account, const std::atomic<bool>& stop) {
            return ssh_login(ssh_port, account, stop);
        }));
    print_login_table(options, telnet, ssh);

    // Comes after both phases, when their callers have left, and needs two nodes at the same time.
    bool idle_ok = measure_idle_memory(drop, server, telnet_port, ssh_port);
    stop_program(server);
    clean_up();
    // Having no failures is not enough: a phase in which no login was made has none either, so
    // each way also needs at least one that went through.
    return telnet.failed == 0 && ssh.failed == 0 && telnet.ok > 0 && ssh.ok > 0 && idle_ok ? 0 : 1;
}
