// What a key costs in the chat against the floor: the same exchange of keys
// between node processes through files, with nothing else (bench_floor_chain).
// Both are driven the same way by telnet callers and measured from the
// callers' sockets and the nodes' CPU times, side by side in one run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/telnet_bench.h"
#include "common/command_line.h"

namespace {

using namespace bench;

// Puts the floor and then the chat through the same series of typing cells and prints the results
// side by side. For each caller count, measure starts a Rig, run_cells has everyone type at each
// rate and then one caller paste, and run_cell brackets each cell with CPU readings of the node
// processes. Both passes build their lists in the same order, so equal indexes in main mean the
// same cell. Only the delivery check decides the exit status; a missed cost goal is printed and
// changes nothing else.
constexpr std::size_t kPasteBytes = 10 * 1024;
constexpr double kLatencyRatioGoal = 1.5;
constexpr double kCpuPerByteRatioGoal = 3.0;
constexpr double kPasteShownGoalMs = 50;
constexpr double kPasteCpuGoalMs = 10;

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvel-bbs";
    std::string floor = std::string(BENCH_BIN_DIR) + "/bench_floor_chain";
    std::vector<int> callers = {2, 12};
    std::vector<int> rates = {10, 50};
    int seconds = 10;
};

// The nodes of the floor or of the chat, with a caller on each.
struct Rig {
    std::string dir;
    Program program;
    Callers callers;
    // In node order, so index 0 is node 1, the one whose caller pastes.
    std::vector<pid_t> nodes;
};

// Stops before anything is measured: clock_getcpuclockid takes pid 0 to mean the calling process,
// so a node that was not found would be charged with this program's own CPU time.
void check_nodes(const Rig& rig, const char* what) {
    for (pid_t pid : rig.nodes)
        if (pid <= 0) fail(std::string("no process found for a node of the ") + what);
}

// Starts the floor program and connects its callers one by one, reading each node's pid from the
// program's output.
Rig start_floor(const std::string& path, int count) {
    Rig rig;
    rig.dir = make_temp_dir("torvel-floor");
    rig.program = start_program({path, "--nodes", std::to_string(count), "--dir", rig.dir}, rig.dir);
    int port = read_number_after(rig.program, "port ");
    if (port == 0) fail("the floor did not start:\n" + rig.program.log);
    // The floor accepts one caller at a time and then prints the node's line. Waiting for that
    // line before the next connect ties caller i to node i + 1 and means the node's watch is
    // already in place.
    for (int i = 0; i < count; ++i) {
        rig.callers.push_back(std::make_unique<Caller>(port, i, count));
        rig.nodes.push_back(read_number_after(rig.program, "node " + std::to_string(i + 1) + " pid "));
    }
    check_nodes(rig, "floor");
    return rig;
}

// Brings up the chat with one caller per node. The pids come from the BBS's directory through
// node_pid, where the floor's are read from its output.
Rig start_chat(const std::string& path, int count) {
    Rig rig;
    rig.dir = make_temp_dir("torvel-bbs-keys");
    int port = 0;
    rig.program = start_bbs(path, rig.dir, count, port);
    rig.callers = enter_chat(port, count, rig.program);
    for (int i = 1; i <= count; ++i) rig.nodes.push_back(node_pid(rig.dir, i));
    check_nodes(rig, "chat");
    return rig;
}

// The callers go first, since hanging up is what ends the floor's nodes, and the directory goes
// last because the nodes work in it.
void stop_rig(Rig& rig) {
    rig.callers.clear();
    stop_program(rig.program);
    remove_temp_dir(rig.dir);
}

// A node's CPU time: utime + stime from /proc/PID/stat, in ticks, and the
// same to the nanosecond from its CPU clock; -1 where it cannot be read.
struct Cpu {
    double stat_ms = -1;
    double clock_ms = -1;
};

// The two figures are read independently, so one can be missing while the other is there. With 100
// ticks a second, 25 ticks give 250 ms.
Cpu cpu_of(pid_t pid) {
    Cpu cpu;
    long ticks = cpu_ticks(pid);
    if (ticks >= 0) cpu.stat_ms = 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &t) == 0)
        cpu.clock_ms = static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    return cpu;
}

std::vector<Cpu> cpu_of(const std::vector<pid_t>& pids) {
    std::vector<Cpu> all;
    for (pid_t pid : pids) all.push_back(cpu_of(pid));
    return all;
}

// A reading missing on either side makes the difference -1. Plain subtraction of 40 from a missing
// -1 would give -41, and a missing start would add 1 ms unnoticed.
Cpu used(const Cpu& before, const Cpu& after) {
    auto minus = [](double a, double b) { return a < 0 || b < 0 ? -1 : a - b; };
    return {minus(after.stat_ms, before.stat_ms), minus(after.clock_ms, before.clock_ms)};
}

struct Cell {
    std::string name;
    bool paste = false;
    Tally tally;
    std::vector<Cpu> cpu;  // by node; node 1's caller is the one who pastes
};

// Runs one cell on callers that are all in and quiet.
Cell run_cell(Rig& rig, std::string name, Typing typing, int keys_per_second) {
    // A rate of 0 is the sign for a paste: the keys then go out at once instead of being paced.
    Cell cell{std::move(name), keys_per_second == 0, {}, {}};
    for (auto& c : rig.callers) c->start_counting();
    std::vector<Cpu> before = cpu_of(rig.nodes);
    if (cell.paste)
        type_at_once(rig.callers, typing);
    else
        type_at_rate(rig.callers, typing, keys_per_second, rig.program);
    wait_until_shown(rig.callers, typing, rig.program);
    // Read as soon as everything is shown, before the extra wait below, so that this wait does not
    // count as cost of the keys.
    std::vector<Cpu> after = cpu_of(rig.nodes);
    // A little longer: anything beyond the typed keys is a duplicate.
    pump_for(rig.callers, 500ms, rig.program);
    for (std::size_t i = 0; i < before.size(); ++i) cell.cpu.push_back(used(before[i], after[i]));
    // Taken after the extra wait so that late duplicates are in it.
    cell.tally = tally(rig.callers, typing);
    // Restores what the next cell on the same rig relies on: callers with nothing more coming in.
    pump_until_quiet(rig.callers, 300ms, rig.program);
    return cell;
}

std::vector<Cell> run_cells(Rig& rig, const Options& options) {
    const int count = static_cast<int>(rig.callers.size());
    const std::string who = std::to_string(count) + " callers, ";
    std::vector<Cell> cells;
    // Starts at the same number in each call, so the floor and the chat have their keys made from
    // the same start.
    unsigned seed = 12345;
    for (int rate : options.rates) {
        Typing typing;
        // Each caller gets enough keys to fill the time: 10 s at 50 keys a second make 500.
        for (int i = 0; i < count; ++i)
            typing.keys.push_back(keys_of(i, static_cast<std::size_t>(options.seconds * rate), seed));
        std::string name = who + std::to_string(rate) + " keys/s each for " + std::to_string(options.seconds) + " s";
        cells.push_back(run_cell(rig, name, typing, rate));
    }
    Typing paste;
    // The idle callers need an empty entry each, since the typing is indexed by caller; only the
    // first gets text.
    paste.keys.assign(static_cast<std::size_t>(count), "");
    paste.keys[0] = keys_of(0, kPasteBytes, seed);
    cells.push_back(run_cell(rig, who + "one pastes 10 KB, the others idle", paste, 0));
    return cells;
}

// Figures of a cell; -1 where there is none.
struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    double stat_ms = 0, clock_ms = 0, node_max_ms = 0;
    double stat_us_per_byte = 0, clock_us_per_byte = 0;
    double receiver_stat_ms = 0, receiver_clock_ms = 0, sender_stat_ms = 0, sender_clock_ms = 0;
};

// The member pointer selects which of the two clocks is added up. One unreadable node makes the
// whole sum -1, because a sum without it would look too cheap.
double sum_of(const std::vector<Cpu>& cpu, double Cpu::* field) {
    double sum = 0;
    for (const Cpu& node : cpu) {
        if (node.*field < 0) return -1;
        sum += node.*field;
    }
    return sum;
}

// Unlike in sum_of, an unreadable node does not spoil the result: its -1 loses against a real
// figure. The answer is -1 only if no node from `from` on has one.
double most_of(const std::vector<Cpu>& cpu, double Cpu::* field, std::size_t from = 0) {
    double most = -1;
    for (std::size_t i = from; i < cpu.size(); ++i) most = std::max(most, cpu[i].*field);
    return most;
}

// For example, 12 ms over 6000 bytes is 1000 * 12 / 6000 = 2 us. With no bytes there is no figure,
// which also avoids dividing by zero.
double per_byte_us(double ms, std::size_t bytes) { return ms < 0 || bytes == 0 ? -1 : 1000.0 * ms / static_cast<double>(bytes); }

Figures figures_of(const Cell& cell) {
    Figures f;
    const auto& latencies = cell.tally.latencies_ms;
    f.p50 = percentile(latencies, 0.5);
    f.p99 = percentile(latencies, 0.99);
    f.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    f.stat_ms = sum_of(cell.cpu, &Cpu::stat_ms);
    f.clock_ms = sum_of(cell.cpu, &Cpu::clock_ms);
    f.node_max_ms = most_of(cell.cpu, &Cpu::clock_ms);
    // Each latency belongs to one delivered key, so their number serves as the count of delivered
    // bytes.
    f.stat_us_per_byte = per_byte_us(f.stat_ms, latencies.size());
    f.clock_us_per_byte = per_byte_us(f.clock_ms, latencies.size());
    // Starting at index 1 leaves out node 1, whose caller pastes. In a typing cell these figures
    // mean little, and print_cell shows them for a paste only.
    f.receiver_stat_ms = most_of(cell.cpu, &Cpu::stat_ms, 1);
    f.receiver_clock_ms = most_of(cell.cpu, &Cpu::clock_ms, 1);
    f.sender_stat_ms = cell.cpu.empty() ? -1 : cell.cpu[0].stat_ms;
    f.sender_clock_ms = cell.cpu.empty() ? -1 : cell.cpu[0].clock_ms;
    return f;
}

// What a row is measured against: the floor's figure times a factor, or a
// limit of the chat's own.
struct Goal {
    // TimesFloor allows the limit itself, Below does not; print_row writes them as "<=" and "<".
    // For Below, the limit is in milliseconds.
    enum class Kind { None, TimesFloor, Below } kind = Kind::None;
    double limit = 0;
};

// Fewer decimals as the value grows, to keep the columns narrow: 1.5 gives "1.500", 123.46 gives
// "123.5" and 4096.7 gives "4097". A negative value means no figure and becomes a dash.
std::string number(double value) {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.3f" : value < 1000 ? "%.1f" : "%.0f", value);
    return text;
}

// %g drops trailing zeros, so the goals read "1.5", "3" and "50".
std::string limit_text(double limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", limit);
    return text;
}

void print_row(const char* label, double chat, double floor, Goal goal) {
    // The floor must be above zero, not merely present, as it is the divisor.
    bool known = chat >= 0 && floor > 0;
    double ratio = known ? chat / floor : -1;
    std::string ratio_text = known ? number(ratio) + "x" : "-";
    std::string goal_text, verdict;
    if (goal.kind == Goal::Kind::TimesFloor) {
        goal_text = "<= " + limit_text(goal.limit) + "x floor";
        // Judged on the unrounded ratio: 6 ms against 4 ms is 1.5 and just meets a limit of 1.5.
        // Without a ratio the verdict stays open with a question mark.
        verdict = !known ? "?" : ratio <= goal.limit ? "met" : "MISSED";
    } else if (goal.kind == Goal::Kind::Below) {
        goal_text = "< " + limit_text(goal.limit) + " ms";
        // Needs the chat's figure alone, so it is decided even where the floor has none.
        verdict = chat < 0 ? "?" : chat < goal.limit ? "met" : "MISSED";
    }
    std::printf("  %-40s %10s %10s %10s  %-15s %s\n", label, number(chat).c_str(), number(floor).c_str(),
                ratio_text.c_str(), goal_text.c_str(), verdict.c_str());
}

// The goals are judged on the CPU clock: the same time as utime + stime, but
// whole 10 ms ticks are too coarse for a paste that takes a few milliseconds.
void print_cell(const Cell& chat_cell, const Cell& floor_cell) {
    Figures c = figures_of(chat_cell), f = figures_of(floor_cell);
    // A typing cell is held to latency and per_byte, a paste to shown and receiver; rows given
    // none are there for information.
    const Goal none, latency{Goal::Kind::TimesFloor, kLatencyRatioGoal},
        per_byte{Goal::Kind::TimesFloor, kCpuPerByteRatioGoal}, shown{Goal::Kind::Below, kPasteShownGoalMs},
        receiver{Goal::Kind::Below, kPasteCpuGoalMs};
    bool paste = chat_cell.paste;
    std::printf("%s\n", chat_cell.name.c_str());
    print_row("key latency p50 ms", c.p50, f.p50, paste ? none : latency);
    print_row("key latency p99 ms", c.p99, f.p99, paste ? none : latency);
    print_row(paste ? "key latency max ms = shown everywhere" : "key latency max ms", c.max, f.max,
              paste ? shown : none);
    print_row("node CPU ms, all nodes (stat)", c.stat_ms, f.stat_ms, none);
    print_row("node CPU ms, all nodes (clock)", c.clock_ms, f.clock_ms, none);
    print_row("node CPU ms, busiest node (clock)", c.node_max_ms, f.node_max_ms, none);
    print_row("CPU us per delivered byte (stat)", c.stat_us_per_byte, f.stat_us_per_byte, none);
    // A paste is shown 39 bytes a pass, the floor reads it whole: its goals
    // are the time until shown and the CPU per receiver.
    print_row("CPU us per delivered byte (clock)", c.clock_us_per_byte, f.clock_us_per_byte,
              paste ? none : per_byte);
    // In a typing cell everyone both sends and receives, so the split into sender and receivers
    // below applies to a paste only.
    if (!paste) return;
    print_row("CPU ms per receiver, most (stat)", c.receiver_stat_ms, f.receiver_stat_ms, none);
    print_row("CPU ms per receiver, most (clock)", c.receiver_clock_ms, f.receiver_clock_ms, receiver);
    print_row("CPU ms of the sender (stat)", c.sender_stat_ms, f.sender_stat_ms, none);
    print_row("CPU ms of the sender (clock)", c.sender_clock_ms, f.sender_clock_ms, none);
}

// Lists the figures node by node in node order, which shows an uneven load that the sums and
// maxima in the table hide.
void print_nodes(const char* what, const Cell& cell) {
    std::ostringstream stat, clock;
    for (const Cpu& cpu : cell.cpu) {
        stat << ' ' << number(cpu.stat_ms);
        clock << ' ' << number(cpu.clock_ms);
    }
    std::printf("%-5s %s\n  node CPU ms (stat): %s\n  node CPU ms (clock):%s\n", what, cell.name.c_str(),
                stat.str().c_str(), clock.str().c_str());
}

// False, after printing them, if a key went astray.
bool check_delivery(const char* what, const Cell& cell) {
    const Tally& t = cell.tally;
    std::printf("%-5s %s: %zu of %zu key deliveries exactly once and in order%s\n", what, cell.name.c_str(), t.right,
                t.expected, t.right == t.expected ? "" : "  FAULTS");
    // At most five faults are printed, to keep a badly failed cell readable; the counts above
    // cover all of them.
    for (std::size_t i = 0; i < t.faults.size() && i < 5; ++i) std::printf("  fault: %s\n", t.faults[i].c_str());
    return t.right == t.expected;
}

// "2,12": numbers in `range`.
std::string take_list(const std::string& list, torvel::NumberRange range, std::vector<int>& into) {
    // The defaults are dropped first, so a given list replaces them instead of adding to them. The
    // result is an error text, empty on success. "2,12" gives 2 and 12, and so does "2,12,"
    // because getline yields no item after a final comma.
    into.clear();
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        auto n = torvel::parse_number(item, range);
        if (!n) return torvel::number_refused("", range, item);
        into.push_back(static_cast<int>(*n));
    }
    // An empty argument yields no item at all and so passes the loop unrefused; it is turned down
    // here.
    return into.empty() ? "numbers from " + torvel::range_text(range) + ", not " + list : "";
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_key_cost",
                            "What a key costs in the chat through torvel-bbs against the floor, side by side.",
                            "[OPTIONS]");
    cli.app().footer("Exit status: 0 every key arrived exactly once and in order, 1 otherwise,\n"
                     "2 bad use or the callers could not be set up.");
    cli.add_value("--program", "PATH", "torvel-bbs to run (default: the one of this build)",
                  torvel::store_in(o.program));
    cli.add_value("--floor", "PATH", "bench_floor_chain to run (default: the one of this build)",
                  torvel::store_in(o.floor));
    // With at least two callers, a paste has a receiver to measure.
    cli.add_value("--callers", "N[,N...]", "caller counts, 2 to 12 (default 2,12)",
                  [&o](const std::string& list) { return take_list(list, {2, 12}, o.callers); });
    cli.add_value("--rates", "K[,K...]", "keys a second each, 1 to 100 (default 10,50)",
                  [&o](const std::string& list) { return take_list(list, {1, 100}, o.rates); });
    cli.add_number("--seconds", "S", {1, 3600}, "", "how long they type at each rate (default 10)",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

std::vector<Cell> measure(const Options& options, bool floor) {
    std::vector<Cell> cells;
    for (int count : options.callers) {
        // One rig at a time: it is stopped before the next one starts, so two sets of nodes never
        // share the cores.
        Rig rig = floor ? start_floor(options.floor, count) : start_chat(options.program, count);
        for (Cell& cell : run_cells(rig, options)) cells.push_back(std::move(cell));
        stop_rig(rig);
    }
    return cells;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    set_program_name("bench_key_cost");
    // Set up before the first program is started, so that an interrupt during the measurements is
    // already covered.
    end_on_interrupt();
    std::vector<Cell> floor = measure(options, true);
    std::vector<Cell> chat = measure(options, false);
    clean_up();

    bool right = true;
    for (std::size_t i = 0; i < chat.size(); ++i) {
        // The check stands left of && so that it runs, and prints its counts, for each cell even
        // after an earlier one has failed.
        right = check_delivery("floor", floor[i]) && right;
        right = check_delivery("chat", chat[i]) && right;
    }
    std::printf("\n");
    for (std::size_t i = 0; i < chat.size(); ++i) {
        print_nodes("floor", floor[i]);
        print_nodes("chat", chat[i]);
    }
    std::printf("\nKey cost: the chat through torvel-bbs against the floor (%ld cores)\n",
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-40s %10s %10s %10s  %-15s %s\n", "", "chat", "floor", "chat/floor", "goal", "");
    for (std::size_t i = 0; i < chat.size(); ++i) print_cell(chat[i], floor[i]);
    return right ? 0 : 1;
}
