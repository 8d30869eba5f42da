// What the benchmarks that call torvel-bbs share: telnet callers that tell
// whose key they see and when, the programs they start and undo on an early
// end, the callers' way into the chat, typing at a rate, and the check that
// every key reached every other caller once and in order.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct telnet_t;
union telnet_event_t;

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to);

// Early ends: what was started is stopped and removed, in every case.
void set_program_name(std::string name);
void end_on_interrupt();
void check_interrupted();
// Whether a Ctrl-C came, without ending anything: for threads that must be
// joined before the end.
bool interrupt_requested();
[[noreturn]] void fail(const std::string& message, int status = 2);
void clean_up();

// A fresh directory under the temporary one, removed by clean_up; ends in '/'.
std::string make_temp_dir(const std::string& prefix);
void remove_temp_dir(const std::string& dir);

// A program whose standard output is read (and must be, so it never blocks).
struct Program {
    pid_t pid = -1;
    int out = -1;
    std::string log;
};
Program start_program(const std::vector<std::string>& argv, const std::string& drop_dir);
// Reads the output until a line holds `marker`; the number after it, or 0.
int read_number_after(Program& program, const std::string& marker, std::chrono::milliseconds timeout = 10s);
void stop_program(Program& program);

// torvel-bbs on an ephemeral loopback port, one node per caller.
Program start_bbs(const std::string& path, const std::string& drop_dir, int nodes, int& port);
// The node's process, from the node record torvel-bbs keeps in the drop directory.
pid_t node_pid(const std::string& drop_dir, int node);

// Each caller types its own four letters, so a receiver can tell whose key
// it sees; names are digits, and headers and colours hold no letters.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kLettersEach = 4;
constexpr int kMostCallers = static_cast<int>(kLetters.size()) / kLettersEach;
// `count` keys of the caller's letters in a fixed pseudo-random order.
std::string keys_of(int caller, std::size_t count, unsigned& seed);

// A UTF-8 terminal behind a caller, telnet or SSH: it keeps what it
// received and answers cursor position reports.
class Utf8Terminal {
public:
    // What the terminal sends back for these bytes; usually nothing.
    std::string receive(std::string_view bytes);
    // One byte, kept on the screen when `keep`; true when it is text, not
    // part of an escape sequence.
    bool take(char c, std::string& answers, bool keep = true);
    // Escape sequences included.
    const std::string& screen() const { return screen_; }

private:
    bool in_escape(char c, std::string& answers);

    std::string screen_;
    std::string escape_;
    int column_ = 1;
};

// One caller: a telnet client with a UTF-8 terminal behind it that answers
// cursor position reports, and what it has seen of the callers' keys.
class Caller {
public:
    Caller(int port, int number, int callers);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    int fd() const { return fd_; }
    // "01", "02": digits only.
    std::string name() const;
    const std::string& screen() const { return terminal_.screen(); }

    void type(std::string_view keys);
    // Reads what is there; false once the connection has closed.
    bool read();
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 20s);
    // From here on, letters count as keys seen.
    void start_counting();
    struct Seen {
        std::string keys;
        std::vector<Clock::time_point> at;
    };
    // By owner; the own echo included.
    const std::vector<Seen>& seen() const { return seen_; }

private:
    static void on_event(telnet_t*, telnet_event_t* event, void* self);
    void write(std::string_view bytes);
    void data(std::string_view bytes);
    void count(char c);

    int number_;
    int fd_ = -1;
    telnet_t* telnet_ = nullptr;
    // While counting, the screen is not kept: a long run would fill memory.
    Utf8Terminal terminal_;
    bool counting_ = false;
    Clock::time_point now_ = Clock::now();
    std::vector<Seen> seen_;
};
using Callers = std::vector<std::unique_ptr<Caller>>;


// Reads what the callers and the program's output have, waiting up to timeout_ms.
void pump(Callers& callers, int timeout_ms, Program& program);
void pump_for(Callers& callers, std::chrono::milliseconds time, Program& program);
// Until no caller has received anything for `quiet`, at most `limit`.
void pump_until_quiet(Callers& callers, std::chrono::milliseconds quiet, Program& program,
                      std::chrono::milliseconds limit = 10s);

// Logs callers in and takes them into the chat one after the other; then
// each types one key, and all are in once every caller sees every other's.
Callers enter_chat(int port, int callers, Program& server);

// The keys typed (one string per caller, empty for an idle one) and when.
struct Typing {
    std::vector<std::string> keys;
    std::vector<std::vector<Clock::time_point>> at;
};
// Each caller types its keys one by one at `keys_per_second`, staggered.
void type_at_rate(Callers& callers, Typing& typing, int keys_per_second, Program& program);
// Each caller sends its keys in one go.
void type_at_once(Callers& callers, Typing& typing);
// Until every other caller has seen every key, at most `limit`; false if not.
bool wait_until_shown(Callers& callers, const Typing& typing, Program& program,
                      std::chrono::milliseconds limit = 10s);

struct Tally {
    std::size_t expected = 0;  // key deliveries to the other callers
    std::size_t right = 0;     // of them, in streams that came exactly once and in order
    std::vector<double> latencies_ms;
    std::vector<std::string> faults;
};
Tally tally(const Callers& callers, const Typing& typing);

// utime + stime in clock ticks, or -1 when the process is gone.
long cpu_ticks(pid_t pid);
double percentile(std::vector<double> values, double p);

}  // namespace bench
