// Twelve callers on torvel-bbs over telnet, all typing in the chat at once:
// does every key reach every other caller exactly once and in order, how
// long does it take, and what do the server and the node processes cost.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/telnet_bench.h"
#include "common/command_line.h"

namespace {

using namespace bench;

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvel-bbs";
    int callers = 12;
    int seconds = 30;
    int keys_per_second = 10;
};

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
    // The lambdas write into `o` by reference, so the parse has to happen before this function
    // returns. The ranges lie well inside int, so narrowing from long long loses nothing.
    cli.add_number("--callers", "N", {2, 12}, "", "callers, 2 to 12 (default 12)",
                   [&o](long long n) { o.callers = static_cast<int>(n); });
    cli.add_number("--seconds", "S", {1, 3600}, "", "how long they type, 1 to 3600 (default 30)",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    cli.add_number("--rate", "KEYS", {1, 100}, "", "keys a second each, 1 to 100 (default 10)",
                   [&o](long long n) { o.keys_per_second = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    // Anything but a command line to run with ends the program here, so main goes on only with
    // usable options.
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

std::vector<long> cpu_of(const std::vector<pid_t>& pids) {
    std::vector<long> ticks;
    for (pid_t pid : pids) ticks.push_back(cpu_ticks(pid));
    return ticks;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    set_program_name("bench_bbs_load");
    end_on_interrupt();
    std::string drop = make_temp_dir("torvel-bbs-bench");
    int port = 0;
    Program server = start_bbs(options.program, drop, options.callers, port);
    Callers callers = enter_chat(port, options.callers, server);
    for (auto& c : callers) c->start_counting();

    std::vector<pid_t> nodes;
    // Node numbers start at 1, while the callers and `nodes` are counted from 0.
    for (int i = 1; i <= options.callers; ++i) nodes.push_back(node_pid(drop, i));
    // The first CPU readings come once all callers are in the chat, so logging in is not charged
    // to the typing.
    long server_before = cpu_ticks(server.pid);
    std::vector<long> nodes_before = cpu_of(nodes);

    Typing typing;
    unsigned seed = 12345;
    // By default 30 s at 10 keys a second, so 300 keys for each caller and 3600 in all with 12.
    // The largest case, 3600 s at 100 keys, gives 360000 and fits in int.
    const auto per_caller = static_cast<std::size_t>(options.seconds * options.keys_per_second);
    for (int i = 0; i < options.callers; ++i) typing.keys.push_back(keys_of(i, per_caller, seed));
    auto wall_start = Clock::now();
    type_at_rate(callers, typing, options.keys_per_second, server);
    wait_until_shown(callers, typing, server);
    // Taken, like the CPU readings below, before the extra 500 ms, since an idle half second in
    // the window would make the load look lower.
    double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    long server_after = cpu_ticks(server.pid);
    std::vector<long> nodes_after = cpu_of(nodes);
    // A little longer: anything beyond the typed keys is a duplicate.
    pump_for(callers, 500ms, server);

    Tally t = tally(callers, typing);
    for (std::size_t i = 0; i < t.faults.size() && i < 5; ++i) std::printf("fault: %s\n", t.faults[i].c_str());
    long tick = ::sysconf(_SC_CLK_TCK);
    // Percent of one core while typing. With 100 ticks a second, 150 ticks are 1.5 s, which over
    // 30 s is 5%. If either reading is negative there is no usable difference, and the share is 0.
    auto share = [&](long before, long after) {
        return before < 0 || after < 0 ? 0.0 : 100.0 * static_cast<double>(after - before) / static_cast<double>(tick) / wall_s;
    };
    double nodes_total = 0, nodes_max = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        double s = share(nodes_before[i], nodes_after[i]);
        nodes_total += s;
        nodes_max = std::max(nodes_max, s);
    }
    // The iterator for an empty list must not be dereferenced, so a run without latencies gives 0.
    double max = t.latencies_ms.empty() ? 0 : *std::max_element(t.latencies_ms.begin(), t.latencies_ms.end());

    std::printf("%d callers over telnet, %d keys/s each for %d s (%ld cores)\n", options.callers,
                options.keys_per_second, options.seconds, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("delivered exactly once and in order: %zu of %zu key deliveries%s\n", t.right, t.expected,
                t.right == t.expected ? "" : "  FAULTS");
    // percentile takes a fraction here, 0.5 for the median.
    std::printf("latency: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n", percentile(t.latencies_ms, 0.5),
                percentile(t.latencies_ms, 0.99), max);
    std::printf("CPU over %.1f s: server %.2f%% of a core; nodes %.1f%% together, %.2f%% mean, %.2f%% highest\n",
                wall_s, share(server_before, server_after), nodes_total,
                nodes_total / static_cast<double>(nodes.size()), nodes_max);

    callers.clear();
    clean_up();
    // Delivery alone decides the status; latency and CPU are printed without being held to a goal.
    return t.right == t.expected ? 0 : 1;
}
