// What callers who do nothing cost the machine: a torvelchat node in the
// chat with nobody typing (another node there too), a torvel-bbs caller
// sitting at the main menu, and the torvel-bbs server, all at once in one
// drop directory. While nothing happens none of them should wake up at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench/pty_nodes.h"
#include "bench/telnet_bench.h"
#include "common/command_line.h"

namespace {

using bench::Caller;
using bench::pty::Clock;
using bench::pty::Process;
using bench::pty::Usage;
using SetupFailed = bench::pty::Failed;
using namespace std::chrono_literals;

// Starts the BBS server, walks one telnet caller to the main menu and joins two chat nodes, then
// reads the usage counters of four processes before and after a quiet stretch and judges the
// differences. A Run owns the child processes and the caller, and the waiting goes through its
// pump, which reads their output while time passes. The steps in measure have a fixed order: the
// caller needs the server's port, and the pids are later picked by position in Run::children. A
// SetupFailed thrown on the way ends in main with exit status 2.
constexpr double kGoalPercent = 0.01;
// The chat nodes stay clear of the BBS's node 1.
constexpr int kChatNodes[] = {11, 12};

struct Options {
    std::string bin_dir = TORVEL_BIN_DIR;
    std::string drop_dir;  // empty: a fresh one
    int seconds = 60;
};

// Turns an interrupt into an exception that main catches, so the stack unwinds and the Run and the
// fresh directory are destroyed in the normal way.
void check_interrupted() {
    if (bench::pty::interrupted()) throw SetupFailed("interrupted");
}

std::vector<std::string> environment(const std::string& drop_dir) {
    std::vector<std::string> env = bench::pty::node_environment(drop_dir);
    bench::pty::add_torvel_settings(env);
    return env;
}

// Everything we started, read whenever it has something.
struct Run {
    // The order counts: the server is pushed first, then the chat nodes in the order of
    // kChatNodes, and measure takes their pids from indexes 0, 1 and 2.
    std::vector<std::unique_ptr<Process>> children;
    // Null until the login starts. Being declared after the children, it is destroyed before them.
    std::unique_ptr<Caller> caller;

    void pump(int timeout_ms) {
        check_interrupted();
        std::vector<Process*> programs;
        for (auto& c : children) programs.push_back(c.get());
        // poll() skips an entry with a negative fd and its revents stay 0, so before there is a
        // caller the null pointer is not followed.
        pollfd at_caller{caller ? caller->fd() : -1, POLLIN, 0};
        if (bench::pty::read_ready(programs, timeout_ms, &at_caller) && at_caller.revents) caller->read();
    }
    // Tests the condition before the deadline: one that already holds costs no pump, and one that
    // the last pump made true counts even if the limit has just passed.
    template <typename Done>
    void pump_until(Done done, std::chrono::milliseconds limit, const std::string& what) {
        for (auto deadline = Clock::now() + limit; !done();) {
            if (Clock::now() > deadline) throw SetupFailed(what);
            pump(20);
        }
    }
    // Keeps reading during the wait; a program whose pipe or terminal buffer filled up would block
    // in its write and no longer be idle in the sense measured here.
    void pump_for(std::chrono::milliseconds time) {
        bench::pty::pump_for(time, [this](int timeout_ms) { pump(timeout_ms); });
    }
};

// Port 0 lets the system pick a free port, which is then read from the server's own message. With
// one node allowed, the caller is on node 1, the number measure looks up.
int start_server(Run& run, const Options& options, const std::string& drop) {
    run.children.push_back(Process::on_pipe(
        {options.bin_dir + "/torvel-bbs", "--listen", "127.0.0.1:0", "--nodes", "1"}, environment(drop)));
    const Process& server = *run.children.back();
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    run.pump_until(
        [&] {
            // The line must be complete before the port is read: output may arrive in pieces, and
            // "40" of "40123" would pass for a whole number. Once the newline is there, atoi stops
            // at it.
            auto at = server.output().find(marker);
            return at != std::string::npos && server.output().find('\n', at) != std::string::npos;
        },
        10s, "torvel-bbs did not start:\n" + server.output());
    return std::atoi(server.output().c_str() + server.output().find(marker) + marker.size());
}

void log_in_to_main_menu(Run& run, int port) {
    run.caller = std::make_unique<Caller>(port, 0, 1);
    Caller& caller = *run.caller;
    // Searches the whole screen text, so a prompt still standing from an earlier step would match
    // at once; that is why each step waits for different wording.
    auto expect = [&](std::string_view text) {
        run.pump_until([&] { return caller.screen().find(text) != std::string::npos; }, 20s,
                       "the caller did not see \"" + std::string(text) + "\":\n" + caller.screen());
    };
    expect("Sprache / Language");
    caller.type("e");
    expect("Your name: ");
    caller.type("Idler\r");
    expect("(Y/N) ");
    caller.type("y");
    expect("Choose a password: ");
    caller.type("Idler-secret\r");
    expect("Password again: ");
    caller.type("Idler-secret\r");
    expect("Your choice: ");
}

void join_chat_nodes(Run& run, const Options& options, const std::string& drop) {
    using bench::pty::node_name;
    for (int node : kChatNodes)
        run.children.push_back(Process::on_terminal(
            {options.bin_dir + "/torvelchat", "--node", std::to_string(node), "--user", node_name(node), "e"},
            environment(drop)));
    // A second loop, so that both nodes are already starting up side by side when the wait for the
    // first begins.
    for (int node : kChatNodes)
        run.pump_until([&] { return bench::pty::joined(drop, node, node_name(node)); }, 30s,
                       node_name(node) + " did not join the chat");
}

struct Watched {
    std::string what;
    pid_t pid;
    // Empty when the list is built; measure fills it in just before the clock starts.
    Usage before;
};

bool report(const Watched& w, const Usage& after, double seconds) {
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The counters only grow, so the difference is what the run used. At 100 ticks a second, one
    // tick in 60 s is 0.01 / 60 * 100 = 0.0167 %, already above the goal.
    double ticks_pct = static_cast<double>(after.ticks - w.before.ticks) / ticks_per_s / seconds * 100.0;
    // A negative run_ns means there is no such figure; the verdict then falls back on the ticks
    // and the column shows n/a.
    const bool have_run = after.run_ns >= 0 && w.before.run_ns >= 0;
    double run_pct = static_cast<double>(after.run_ns - w.before.run_ns) / 1e9 / seconds * 100.0;
    // For display only. The verdict compares the raw counts, so a single switch in 540 s prints as
    // 0.00 and still misses the goal.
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

    // The menu node is not a child of this program, so its pid is looked up through the drop
    // directory instead of in the children.
    std::vector<Watched> watched = {
        {"chat node " + std::to_string(kChatNodes[0]) + " (idle)", run.children[1]->pid(), {}},
        {"chat node " + std::to_string(kChatNodes[1]) + " (idle)", run.children[2]->pid(), {}},
        {"menu node 1 (at the menu)", bench::node_pid(drop + "/", 1), {}},
        {"torvel-bbs server", run.children[0]->pid(), {}},
    };
    for (auto& w : watched) {
        w.before = bench::pty::usage_of(w.pid);
        if (w.pid <= 0 || w.before.ticks < 0) throw SetupFailed("cannot read /proc for the " + w.what);
    }
    // The clock covers the wait alone, and the time really elapsed is the divisor below, not the
    // number of seconds asked for.
    auto start = Clock::now();
    run.pump_for(std::chrono::seconds(options.seconds));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("over %.1f s with nobody typing:\n", seconds);
    std::printf("  %-26s %10s %11s %12s   goal: 0 wake-ups/s, < %.2f%% of a core\n", "", "utime+stime",
                "schedstat", "wake-ups/s", kGoalPercent);
    bool ok = true;
    for (const auto& w : watched) {
        Usage after = bench::pty::usage_of(w.pid);
        if (after.ticks < 0) throw SetupFailed("the " + w.what + " ended during the run");
        // report stands left of && so that its row is printed even after an earlier process has
        // missed.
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
    bench::pty::catch_interrupts();
    // The telnet caller's own failures end the run under our name.
    bench::set_program_name("bench_idle_cost");
    // Line buffering, so that each line appears at once even when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string drop = options.drop_dir;
    // Declared outside the try blocks so that the directory outlasts the Run inside measure. It
    // stays empty when the user named a directory.
    std::optional<bench::pty::TempDir> fresh;
    try {
        if (drop.empty())
            drop = fresh.emplace((std::filesystem::temp_directory_path() / "torvel-idle-XXXXXX").string()).path();
    } catch (const SetupFailed& e) {
        std::fprintf(stderr, "bench_idle_cost: %s\n", e.what());
        return 2;
    }
    std::printf("idle cost bench: %s, %ld cores\ndrop directory %s (%s)\n", options.bin_dir.c_str(),
                bench::pty::usable_cores(), drop.c_str(), bench::pty::file_system_of(drop).c_str());
    // Stays 2 if measure throws; a finished measurement replaces it with 0 or 1.
    int status = 2;
    try {
        status = measure(options, drop) ? 0 : 1;
        std::printf("%s\n", status == 0 ? "all goals met" : "some goals missed");
    } catch (const SetupFailed& e) {
        std::fprintf(stderr, "bench_idle_cost: %s\n", e.what());
    }
    return status;
}
