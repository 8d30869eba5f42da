// What the benchmarks that run torvelchat nodes themselves share: programs
// on pseudo-terminals (or a pipe) read as they print, the drop directory's
// files about them, their CPU and wake-ups from /proc, and early ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench::pty {

using Clock = std::chrono::steady_clock;

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGPIPE ignored, and SIGINT or SIGTERM noted for the next interrupted().
void catch_interrupts();
bool interrupted();

double ms_between(Clock::time_point from, Clock::time_point to);
// Of values sorted, nearest rank; NaN if there are none.
double percentile(const std::vector<double>& sorted, double p);
// The cores this process may run on, as nproc counts them.
long usable_cores();

// The whole file, or nothing if it cannot be read.
std::string read_file(const std::string& path);
// The file system type of a directory, named where it is a common one.
std::string file_system_of(const std::string& dir);

// A fresh directory made from a mkdtemp pattern, gone again however the run ends.
class TempDir {
public:
    explicit TempDir(std::string pattern);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string node_name(int node);
// A node is in the chat once its transcript begins with its join line.
bool joined(const std::string& drop, int node, const std::string& name);

// A caller's terminal environment with the drop directory.
std::vector<std::string> node_environment(const std::string& drop);
// Our own TORVEL_ settings go along, so that one can try them without rebuilding.
void add_torvel_settings(std::vector<std::string>& env);

// A program we started, and what it printed (read on, so it never blocks).
class Process {
public:
    // On a pseudo-terminal of its own, as a caller's program, the window's
    // size set before it starts.
    static std::unique_ptr<Process> on_terminal(std::vector<std::string> argv, std::vector<std::string> env,
                                                unsigned short columns = 80, unsigned short rows = 24);
    // With its standard output on a pipe, as a server started by the sysop.
    static std::unique_ptr<Process> on_pipe(std::vector<std::string> argv, std::vector<std::string> env);
    // Ended with SIGTERM, given `grace` to go before SIGKILL; none: SIGKILL at once.
    explicit Process(std::chrono::milliseconds grace = std::chrono::seconds(10)) : grace_(grace) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void set_grace(std::chrono::milliseconds grace) { grace_ = grace; }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    const std::string& output() const { return output_; }
    void type(char key);
    // Reads what is there; false once the other end has closed.
    bool read_now();
    bool closed() const { return closed_; }
    // True once it has ended and been waited for.
    bool reap(int* status);

private:
    std::chrono::milliseconds grace_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool closed_ = false;
    bool reaped_ = false;
    std::string output_;
};

// Waits up to timeout_ms for output and reads every process that has some
// (and polls `also` alongside, if given); when something came, the time.
std::optional<Clock::time_point> read_ready(const std::vector<Process*>& processes, int timeout_ms,
                                            pollfd* also = nullptr);

// Calls pump(timeout_ms) until `time` has passed.
template <typename Pump>
void pump_for(std::chrono::milliseconds time, Pump pump) {
    for (auto end = Clock::now() + time; Clock::now() < end;)
        pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) +
             1);
}

// A process's CPU and voluntary context switches so far.
struct Usage {
    long long ticks = -1;   // utime + stime
    long long run_ns = -1;  // schedstat, finer grained, where the kernel keeps it
    long long switches = 0;
};
// The main thread's schedstat run time only, no switches counted.
Usage cpu_time(pid_t pid);
// Every thread's added up.
Usage usage_of(pid_t pid);

}  // namespace bench::pty
