/*
 * Starts programs on a pseudo-terminal or a pipe, gathers what they print and reads their CPU use
 * from /proc. A Process owns its child and the descriptor to it: read_ready() polls several at
 * once and lets each append to its own output, and the destructor ends the child before it closes
 * the descriptor. Trouble in setting up is thrown as Failed, so that destructors still run.
 * Signals only set a flag, which a waiting loop has to ask for through interrupted().
 */
#include "bench/pty_nodes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench::pty {

namespace {

volatile std::sig_atomic_t got_interrupt = 0;
extern "C" void note_pty_interrupt(int) { got_interrupt = 1; }

// Runs only in a forked child. The strings are held by value, so their writable pointers stay good
// until execve replaces the process. There is no PATH search: argv[0] must be a path. _exit leaves
// the parent's copied stdio buffers and exit handlers alone.
[[noreturn]] void exec(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// utime and stime, fields 14 and 15 of the stat line; -1 if it cannot be read.
long long stat_ticks(const std::string& stat) {
    // The command name may hold spaces; the fields after it do not.
    std::size_t paren = stat.rfind(')');
    // A process that has gone gives an empty text, which ends here.
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    // With field 3 at index 0, utime is at 14 - 3 = 11 and stime at 12, so at least 13 entries are
    // needed.
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // f[0] is field 3 (state).
    return f.size() > 12 ? std::stoll(f[11]) + std::stoll(f[12]) : -1;
}

long long schedstat_ns(const std::string& path) {
    std::istringstream in(read_file(path));
    long long ns = 0;
    return in >> ns ? ns : -1;
}

}  // namespace

// Ignored signals stay ignored across execve while handled ones return to their default, so
// programs started afterwards ignore SIGPIPE but can still be ended by SIGTERM.
void catch_interrupts() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, note_pty_interrupt);
    std::signal(SIGTERM, note_pty_interrupt);
}

bool interrupted() { return got_interrupt != 0; }

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// 50 values at p = 50 give rank 25, the element at index 24. The clamp lifts rank 0, from p = 0,
// to the first value.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return NAN;
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

long usable_cores() {
    cpu_set_t cores;
    return ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : ::sysconf(_SC_NPROCESSORS_ONLN);
}

// Read to the end rather than by size, since files in /proc state a size of 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

TempDir::TempDir(std::string pattern) : path_(std::move(pattern)) {
    if (!::mkdtemp(path_.data())) throw Failed(error_text("mkdtemp"));
}

// The error_code form does not throw on a file system error, which matters in a destructor that
// may run while Failed is on its way up.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string node_name(int node) { return "Node" + std::to_string(node); }

// Node 1 has the letter A, node 2 the letter B. The space after the name keeps Node1 from matching
// Node10, and a missing file reads as empty, so as not joined.
bool joined(const std::string& drop, int node, const std::string& name) {
    return read_file(drop + "/torvel.tm" + static_cast<char>('@' + node)).rfind("\n" + name + " ", 0) == 0;
}

std::vector<std::string> node_environment(const std::string& drop) {
    return {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8", "TERM=xterm", "TORVEL_DROP_DIR=" + drop};
}

void add_torvel_settings(std::vector<std::string>& env) {
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).starts_with("TORVEL_") && !std::string_view(*e).starts_with("TORVEL_DROP_DIR="))
            env.emplace_back(*e);
}

std::unique_ptr<Process> Process::on_terminal(std::vector<std::string> argv, std::vector<std::string> env,
                                              unsigned short columns, unsigned short rows) {
    auto process = std::make_unique<Process>();
    winsize size{rows, columns, 0, 0};
    // Returns in both processes; the child has the terminal as its standard input, output and
    // error. It goes straight into exec() and never comes back to run the parent's destructors.
    process->pid_ = ::forkpty(&process->fd_, nullptr, nullptr, &size);
    if (process->pid_ < 0) throw Failed(error_text("forkpty"));
    if (process->pid_ == 0) exec(std::move(argv), std::move(env));
    // Programs started later must not hold this terminal open: its hang-up
    // would otherwise wait for theirs.
    ::fcntl(process->fd_, F_SETFD, FD_CLOEXEC);
    return process;
}

std::unique_ptr<Process> Process::on_pipe(std::vector<std::string> argv, std::vector<std::string> env) {
    auto process = std::make_unique<Process>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failed(error_text("pipe"));
    process->pid_ = ::fork();
    if (process->pid_ < 0) throw Failed(error_text("fork"));
    if (process->pid_ == 0) {
        ::dup2(fds[1], 1);
        exec(std::move(argv), std::move(env));
    }
    ::close(fds[1]);
    // This process has given up its write end by now; a copy left open here would keep the end of
    // file from ever arriving.
    process->fd_ = fds[0];
    return process;
}

// SIGTERM ends a chat node as cleanly as Escape, and the server with its nodes.
Process::~Process() {
    // A child already waited for must not be signalled: its pid may belong to another process by
    // now.
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        if (grace_.count() > 0) {
            ::kill(pid_, SIGTERM);
            for (auto end = Clock::now() + grace_; Clock::now() < end && !reap(&status);) ::usleep(50'000);
        }
        // Also true if the loop above has reaped it. With no grace this is the first look, and
        // SIGKILL follows at once.
        if (!reap(&status)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (fd_ >= 0) ::close(fd_);
}

void Process::type(char key) {
    for (;;) {
        ssize_t put = ::write(fd_, &key, 1);
        if (put == 1 || (put < 0 && errno != EINTR)) return;
    }
}

// One read of at most 8192 bytes; what is left makes the next poll return at once. On Linux a
// terminal whose other side has closed gives the error EIO rather than 0, so other errors count as
// closed too.
bool Process::read_now() {
    char buffer[8192];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        closed_ = true;
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool Process::reap(int* status) {
    if (!reaped_ && ::waitpid(pid_, status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

std::optional<Clock::time_point> read_ready(const std::vector<Process*>& processes, int timeout_ms, pollfd* also) {
    std::vector<pollfd> fds;
    // poll skips a negative descriptor, so closed processes keep their place and fds[i] still
    // belongs to processes[i].
    for (const Process* p : processes) fds.push_back({p->closed() ? -1 : p->fd(), POLLIN, 0});
    if (also) fds.push_back(*also);
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), std::max(0, timeout_ms)) <= 0) return std::nullopt;
    // Taken before the reads, so that copying the output does not count as waiting.
    Clock::time_point at = Clock::now();
    for (std::size_t i = 0; i < processes.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) processes[i]->read_now();
    if (also) also->revents = fds.back().revents;
    return at;
}

Usage cpu_time(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    Usage u;
    u.ticks = stat_ticks(read_file(dir + "/stat"));
    u.run_ns = schedstat_ns(dir + "/schedstat");
    return u;
}

Usage usage_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    Usage u;
    u.ticks = stat_ticks(read_file(dir + "/stat"));
    if (u.ticks < 0) return u;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ignored)) {
        // -1 means unknown, so the first good value starts from 0: threads with 5000 and 3000 ns
        // give 8000, not 7999.
        if (long long ns = schedstat_ns(task.path() / "schedstat"); ns >= 0) u.run_ns = std::max(u.run_ns, 0LL) + ns;
        std::string status = read_file(task.path() / "status");
        // The line break in front keeps the nonvoluntary_ctxt_switches line from matching.
        const std::string key = "\nvoluntary_ctxt_switches:";
        if (auto at = status.find(key); at != std::string::npos)
            u.switches += std::atoll(status.c_str() + at + key.size());
    }
    return u;
}

}  // namespace bench::pty
