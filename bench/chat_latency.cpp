// How fast a typed key reaches the other nodes' screens, and what an idle
// node costs: real torvelchat processes on pseudo-terminals sharing one
// fresh drop directory, driven and read as callers' terminals would be.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench/pty_nodes.h"
#include "common/command_line.h"

namespace {

using bench::pty::Clock;
using bench::pty::ms_between;
using bench::pty::percentile;
using namespace std::chrono_literals;

// The median, 99th percentile and idle goals are met only below their figures, while the ratio
// goal is also met when hit exactly.
constexpr double kGoalMedianMs = 2.0;
constexpr double kGoalP99Ms = 20.0;
constexpr double kGoalIdlePercent = 1.0;
// The 99th percentile is judged only in runs with this many nodes; with any other count it is
// printed without a verdict.
constexpr int kP99GoalNodes = 12;
constexpr double kGoalTidyP99Ratio = 1.5;
// A window the tidy view fits in, as a common terminal's.
constexpr unsigned short kColumns = 80, kRows = 25;
// Searched for in what a node prints, so it must keep the words torvelchat uses there.
constexpr std::string_view kTooSmall = "too small for the tidy view";

// No '#', Escape or Enter: those mean something to the chat.
constexpr std::string_view kKeys =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

enum class View { Classic, Tidy };

const char* view_name(View view) { return view == View::Tidy ? "tidy" : "classic"; }

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvelchat";
    std::vector<int> node_counts = {2, 12};
    std::vector<View> views = {View::Classic};
    int rate = 0;  // keys a second per node; 0: each key as soon as the one before has arrived
    // Keys in a whole run, shared by the nodes in turn: 3000 with 12 nodes is 250 from each.
    int samples = 3000;
    int idle_seconds = 10;
    int timeout_ms = 2000;
    std::string drop_dir;  // empty: a fresh one for each node count
};

// Makes a byte fit for a report line: a letter is shown in quotes, an Escape as 0x1B, so that a
// stray control byte does not act on the terminal showing the report.
std::string printable(char c) {
    if (c >= 32 && c < 127) return std::string("'") + c + "'";
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned char>(c));
    return buffer;
}

// `at` is the time of the read that brought the key, so keys read in one pump share it, whichever
// node they came from.
struct Arrival {
    char key;
    Clock::time_point at;
};

// One node: its process, its terminal, and the keys that appeared on it.
class Node {
public:
    Node(const Options& options, View view, const std::string& drop_dir, int number,
         std::vector<std::string> all_names)
        : number_(number), name_(name_for(number)) {
        // One header for each node, this one included, since parse has to take every speaker's
        // header out of the output.
        for (const auto& n : all_names) headers_.push_back("*** " + n + " ***");

        std::vector<std::string> env = bench::pty::node_environment(drop_dir);
        // Lets one try other idle slices without rebuilding.
        if (const char* scan = std::getenv("TORVEL_SCAN_MS"))
            env.push_back(std::string("TORVEL_SCAN_MS=") + scan);
        process_ = bench::pty::Process::on_terminal({options.program, "--node", std::to_string(number),
                                                     "--user", name_, "--view", view_name(view), "e"},
                                                    std::move(env), kColumns, kRows);
        // Whoever has not left after Escape is killed.
        process_->set_grace(0ms);
    }

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static std::string name_for(int number) { return bench::pty::node_name(number); }

    int number() const { return number_; }
    const std::string& name() const { return name_; }
    pid_t pid() const { return process_->pid(); }
    bench::pty::Process& process() { return *process_; }
    std::size_t output_size() const { return process_->output().size(); }
    std::deque<Arrival>& arrivals() { return arrivals_; }

    void type(char key) { process_->type(key); }

    // What came before the measurement is not looked at.
    void forget_output() {
        // Only the index moves. The output itself stays whole, and views_shown searches it from
        // the start even after this.
        parsed_ = process_->output().size();
        arrivals_.clear();
    }

    bool reap(int* status) { return process_->reap(status); }

    // Keys are what is left of the output once colour sequences, line breaks
    // and speaker headers are taken out.
    void parse(Clock::time_point at) {
        // Everything before parsed_ has been judged. Where the bytes at hand could be the start of
        // something longer, the method returns with parsed_ still on the first of them, so the
        // next call sees the piece whole. If a read ends after ESC [ 3 and the next brings 1 m,
        // the first call stops at the Escape and the second skips ESC [ 31 m.
        const std::string& raw = process_->output();
        while (parsed_ < raw.size()) {
            char c = raw[parsed_];
            std::size_t left = raw.size() - parsed_;
            if (c == '\x1b' && left >= 2 && raw[parsed_ + 1] == '[') {
                // Parameters follow the bracket, then one final byte from 0x40 to 0x7E ends the
                // sequence. The search starts behind the bracket because that lies in the same
                // range.
                std::size_t end = parsed_ + 2;
                while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7E)) ++end;
                if (end == raw.size()) return;  // the rest has not arrived yet
                parsed_ = end + 1;
                continue;
            }
            if (c == '\x1b' && left < 2) return;
            if (c == '\r' || c == '\n') {
                ++parsed_;
                continue;
            }
            if (c == '*') {
                // A full header is skipped. A rest that is shorter but agrees with the start of
                // some header waits for more bytes, and anything else is taken as a typed key. The
                // closing stars keep the header of one name from matching a longer name that
                // begins the same.
                std::string_view rest(raw.data() + parsed_, left);
                bool matched = false, maybe = false;
                for (const auto& h : headers_) {
                    if (rest.substr(0, h.size()) == h) {
                        parsed_ += h.size();
                        matched = true;
                        break;
                    }
                    if (rest.size() < h.size() && h.compare(0, rest.size(), rest) == 0) maybe = true;
                }
                if (matched) continue;
                if (maybe) return;
            }
            // Whatever gets this far counts as a key, a space included, so in the classic view
            // unforeseen output is reported and not dropped.
            arrivals_.push_back({c, at});
            ++parsed_;
        }
    }

private:
    int number_;
    std::string name_;
    std::vector<std::string> headers_;
    std::unique_ptr<bench::pty::Process> process_;
    std::size_t parsed_ = 0;
    std::deque<Arrival> arrivals_;
};

// Derives from runtime_error so that the one handler in main takes it too. Unwinding up to there
// destroys the nodes and then the temporary drop directory.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Reads every terminal that has output, waiting at most `timeout_ms`.
void pump(std::vector<std::unique_ptr<Node>>& nodes, int timeout_ms) {
    // Every waiting loop of the bench goes through here, so this one check lets Ctrl-C end any of
    // them.
    if (bench::pty::interrupted()) throw Interrupted();
    std::vector<bench::pty::Process*> processes;
    for (auto& n : nodes) processes.push_back(&n->process());
    if (auto at = bench::pty::read_ready(processes, timeout_ms))
        for (auto& n : nodes) n->parse(*at);
}

void pump_for(std::vector<std::unique_ptr<Node>>& nodes, std::chrono::milliseconds time) {
    bench::pty::pump_for(time, [&nodes](int timeout_ms) { pump(nodes, timeout_ms); });
}

// Reads until no terminal has printed anything for `quiet`, or `limit` passes.
void pump_until_quiet(std::vector<std::unique_ptr<Node>>& nodes, std::chrono::milliseconds quiet,
                      std::chrono::milliseconds limit) {
    auto give_up = Clock::now() + limit;
    auto total = [&] {
        std::size_t sum = 0;
        for (auto& n : nodes) sum += n->output_size();
        return sum;
    };
    std::size_t seen = total();
    auto last_change = Clock::now();
    // With a `quiet` of 500 ms and a `limit` of 10 s, output every 400 ms keeps this going for the
    // full 10 s. Reaching the limit is no error, and the caller is not told.
    while (Clock::now() < give_up && Clock::now() - last_change < quiet) {
        pump(nodes, 10);
        if (std::size_t now = total(); now != seen) {
            seen = now;
            last_change = Clock::now();
        }
    }
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// When the view is not shown, run_one returns early with p99 still NAN and `measured` false.
// report_ratio therefore looks at `measured` before it divides.
struct Result {
    bool ok = true;         // every goal met and every byte delivered right
    bool measured = false;  // the nodes showed the view asked for, so the figures are its own
    double p99 = NAN;
};

struct DeliveryProblems {
    long long lost = 0;        // never arrived within the timeout
    long long unexpected = 0;  // arrived where another key was due: duplicate, late or foreign
    std::vector<std::string> first;
    // Only the first ten texts are kept while the counters go on, so a run that goes wrong early
    // does not flood the report.
    void note(std::string what) {
        if (first.size() < 10) first.push_back(std::move(what));
    }
};

using Nodes = std::vector<std::unique_ptr<Node>>;

void join_all(Nodes& nodes, const std::string& drop_dir) {
    // One deadline for all nodes together. The terminals are read while waiting, since a node
    // whose output nobody takes could block on writing and never join.
    auto join_deadline = Clock::now() + 30s;
    for (;;) {
        pump(nodes, 20);
        bool all = std::all_of(nodes.begin(), nodes.end(),
                               [&](auto& n) { return bench::pty::joined(drop_dir, n->number(), n->name()); });
        if (all) break;
        if (Clock::now() > join_deadline) {
            for (auto& n : nodes)
                if (!bench::pty::joined(drop_dir, n->number(), n->name()))
                    std::printf("  %s did not join within 30 s\n", n->name().c_str());
            throw std::runtime_error("nodes did not join");
        }
    }
}

// The tidy view sets a scroll region for the finished lines: ESC [ 1 ; rows r.
bool sets_scroll_region(const std::string& output) {
    // ESC [ 1 ; 20 r is a match. ESC [ 1 ; 31 m begins alike but sets a colour, so the search goes
    // on behind it. At least one digit has to stand between the semicolon and the r.
    for (std::size_t at = output.find("\x1b[1;"); at != std::string::npos;
         at = output.find("\x1b[1;", at + 1)) {
        std::size_t end = at + 4;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
        if (end > at + 4 && end < output.size() && output[end] == 'r') return true;
    }
    return false;
}

// True when every node shows the view asked for; a node that fell back to
// the classic one would measure the wrong thing.
bool views_shown(Nodes& nodes, View view) {
    bool all = true;
    for (auto& n : nodes) {
        // This is all output since the node started, so the check can be made again after the
        // typing and then also finds a node that fell back midway.
        const std::string& output = n->process().output();
        if (output.find(kTooSmall) != std::string::npos) {
            std::printf("  FAILED: %s found its %ux%u window %s and fell back to the classic view\n",
                        n->name().c_str(), unsigned{kColumns}, unsigned{kRows}, kTooSmall.data());
            all = false;
        } else if (view == View::Tidy && !sets_scroll_region(output)) {
            std::printf("  FAILED: %s drew no tidy view (it set no scroll region)\n", n->name().c_str());
            all = false;
        }
    }
    return all;
}

std::size_t output_bytes(const Nodes& nodes) {
    std::size_t sum = 0;
    for (auto& n : nodes) sum += n->output_size();
    return sum;
}

// The next key waits for its turn; the terminals are read meanwhile.
void wait_for_turn(Nodes& nodes, Clock::time_point turn) {
    // Rounded up, because 0.3 ms cut down to 0 would make the pump return at once and the loop
    // spin. The key may go out a little late for it. A turn already past returns without reading.
    for (auto now = Clock::now(); now < turn; now = Clock::now())
        pump(nodes, static_cast<int>(std::ceil(ms_between(now, turn))));
}

struct Typing {
    std::vector<double> latencies;
    DeliveryProblems problems;
    double seconds = 0;
    std::size_t bytes = 0;  // what all terminals received meanwhile
};

// Waits until `key` shows on every terminal, the sender's echo included.
// Classic: each screen's keys must come exactly in the order they were typed.
// Tidy: a finished line is drawn again in the history, so its keys show
// twice; only the key's first showing after it was typed counts.
void await_key(Nodes& nodes, const Options& options, View view, int i, Node& sender, char key, Typing& t) {
    std::vector<bool> pending(nodes.size(), true);
    std::size_t waiting = nodes.size();
    // Repeats from earlier lines may be waiting in the queues. One of them must not pass for the
    // key about to be typed, so the tidy view starts from empty queues.
    if (view == View::Tidy)
        for (auto& n : nodes) n->arrivals().clear();
    const auto sent = Clock::now();
    const auto deadline = sent + std::chrono::milliseconds(options.timeout_ms);
    sender.type(key);
    while (waiting > 0) {
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            auto& arrivals = nodes[j]->arrivals();
            // Stops at the awaited key and leaves what follows for the next call. If a classic
            // screen shows a, a, b for the keys a and b, the first a ends the wait for a; the
            // second is counted as unexpected while b is awaited, and b still matches.
            while (pending[j] && !arrivals.empty()) {
                Arrival a = arrivals.front();
                arrivals.pop_front();
                if (a.key == key) {
                    pending[j] = false;
                    --waiting;
                    // The sender's echo has to arrive but is not timed, so one key among 12 nodes
                    // gives 11 latencies.
                    if (nodes[j].get() != &sender) t.latencies.push_back(ms_between(sent, a.at));
                } else if (view == View::Classic) {
                    ++t.problems.unexpected;
                    t.problems.note("key " + std::to_string(i) + " " + printable(key) + " from " +
                                    sender.name() + ": " + nodes[j]->name() + " showed " + printable(a.key) +
                                    " instead");
                }
            }
        }
        auto now = Clock::now();
        // Asked after the queues have been gone through, so keys brought by the last pump still
        // count at the deadline.
        if (waiting == 0 || now >= deadline) break;
        pump(nodes, static_cast<int>(std::ceil(ms_between(now, deadline))));
    }
    // A lost key does not end the run. If it turns up later, the classic view counts it as
    // unexpected too, so one late key can appear in both figures.
    for (std::size_t j = 0; j < nodes.size(); ++j)
        if (pending[j]) {
            ++t.problems.lost;
            t.problems.note("key " + std::to_string(i) + " " + printable(key) + " from " + sender.name() +
                            " never reached " + nodes[j]->name() + " within " +
                            std::to_string(options.timeout_ms) + " ms");
        }
}

Typing type_keys(Nodes& nodes, const Options& options, View view) {
    Typing t;
    const int count = static_cast<int>(nodes.size());
    // Room for 3000 keys times 11 other nodes, 33000 by default with 12 nodes, so that no
    // reallocation falls into a timed wait.
    t.latencies.reserve(static_cast<std::size_t>(options.samples) * static_cast<std::size_t>(count - 1));
    const std::size_t bytes_before = output_bytes(nodes);
    const auto started = Clock::now();
    // Round robin: each node's turn comes every `count` keys.
    const auto period = options.rate > 0 ? std::chrono::duration<double>(1.0 / (options.rate * count))
                                         : std::chrono::duration<double>(0);
    for (int i = 0; i < options.samples; ++i) {
        // Turns are reckoned from the start and not from the key before, so one slow key does not
        // shift the later ones; keys that fell behind go out without a pause until the schedule is
        // caught up.
        if (options.rate > 0)
            wait_for_turn(nodes, started + std::chrono::duration_cast<Clock::duration>(period * i));
        Node& sender = *nodes[static_cast<std::size_t>(i % count)];
        // Neighbouring keys always differ, as the 62 characters are taken in order and then begin
        // again at a. That lets the classic view tell a repeated key from the next one.
        const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
        await_key(nodes, options, view, i, sender, key, t);
    }
    // The seconds end with the last key, the bytes only after the quiet spell below, so drawing
    // still under way is counted in them.
    t.seconds = ms_between(started, Clock::now()) / 1000.0;

    // Anything left over arrived twice or from nowhere.
    pump_until_quiet(nodes, 1s, 5s);
    t.bytes = output_bytes(nodes) - bytes_before;
    if (view == View::Classic)
        for (auto& n : nodes)
            for (const Arrival& a : n->arrivals()) {
                ++t.problems.unexpected;
                t.problems.note(n->name() + " showed " + printable(a.key) + " after the last key");
            }
    for (auto& n : nodes) n->forget_output();
    return t;
}

// Prints the latency, bytes and delivery figures; false if a goal was missed.
bool report_typing(Typing& t, const Options& options, View view, int count, double& p99) {
    // Sorts the caller's list in place, so the maximum is simply its last entry, or NAN when no
    // key arrived.
    std::sort(t.latencies.begin(), t.latencies.end());
    double median = percentile(t.latencies, 50);
    p99 = percentile(t.latencies, 99);
    double worst = t.latencies.empty() ? NAN : t.latencies.back();
    std::printf("  %d keys from rotating nodes in %.1f s", options.samples, t.seconds);
    if (options.rate > 0) std::printf(" (%d keys/s per node)", options.rate);
    std::printf(", %zu arrivals timed on the other nodes\n", t.latencies.size());
    bool ok = median < kGoalMedianMs;
    std::printf("  key to another node's screen: median %.3f ms (goal < %.0f ms: %s)\n", median,
                kGoalMedianMs, verdict(ok));
    if (count == kP99GoalNodes) {
        bool p99_met = p99 < kGoalP99Ms;
        std::printf("                                99th pct %.3f ms (goal < %.0f ms with %d nodes: %s)\n",
                    p99, kGoalP99Ms, kP99GoalNodes, verdict(p99_met));
        ok = ok && p99_met;
    } else {
        std::printf("                                99th pct %.3f ms\n", p99);
    }
    std::printf("                                max      %.3f ms\n", worst);
    // The sender's own terminal adds to the bytes but not to this divisor, which counts arrivals
    // on the other nodes.
    const double delivered = static_cast<double>(t.latencies.size());
    std::printf(
        "  terminal output while typing: %zu bytes on all %d terminals, %.1f bytes per key delivered "
        "to another node\n",
        t.bytes, count, delivered > 0 ? static_cast<double>(t.bytes) / delivered : NAN);

    const DeliveryProblems& p = t.problems;
    if (p.lost == 0 && p.unexpected == 0) {
        std::printf(view == View::Classic
                        ? "  delivery: every key reached every other node exactly once and in order\n"
                        : "  delivery: every key reached every other node (repeats not judged: the history "
                          "draws finished lines again)\n");
    } else {
        std::printf(
            "  delivery: %lld not there within the timeout (lost or late), %lld unexpected "
            "(duplicate, late or out of order)\n",
            p.lost, p.unexpected);
        for (const auto& line : p.first) std::printf("    %s\n", line.c_str());
        ok = false;
    }
    return ok;
}

// Idle: nobody types; the terminals are still read so no node blocks.
bool measure_idle(Nodes& nodes, const Options& options) {
    // Lets the nodes finish drawing first, or that work would be charged to idling.
    pump_until_quiet(nodes, 1s, 5s);
    std::vector<bench::pty::Usage> before;
    for (auto& n : nodes) before.push_back(bench::pty::cpu_time(n->pid()));
    auto idle_start = Clock::now();
    pump_for(nodes, std::chrono::seconds(options.idle_seconds));
    double idle_s = ms_between(idle_start, Clock::now()) / 1000.0;
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double sum = 0, most = 0, sched_sum = 0, sched_most = 0;
    bool have_sched = true;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        bench::pty::Usage after = bench::pty::cpu_time(nodes[j]->pid());
        if (before[j].ticks < 0 || after.ticks < 0) throw std::runtime_error("cannot read /proc/PID/stat");
        // With 100 ticks a second, 5 ticks over 10 s are 0.05 s, so 0.5% of a core. A single tick
        // is 0.1% there, which makes the nanosecond figure below the finer of the two.
        double pct = static_cast<double>(after.ticks - before[j].ticks) / ticks_per_s / idle_s * 100.0;
        sum += pct;
        most = std::max(most, pct);
        if (before[j].run_ns < 0 || after.run_ns < 0) {
            // One node without this figure drops the line for all, since a mean over only some
            // nodes would mislead. The goal is judged by ticks alone.
            have_sched = false;
        } else {
            double s = static_cast<double>(after.run_ns - before[j].run_ns) / 1e9 / idle_s * 100.0;
            sched_sum += s;
            sched_most = std::max(sched_most, s);
        }
    }
    double mean = sum / static_cast<double>(nodes.size());
    // The busiest node has to meet the goal, so a low mean cannot hide it.
    bool idle_met = most < kGoalIdlePercent;
    std::printf(
        "  idle node over %.1f s (utime+stime): mean %.2f%%, max %.2f%% of a core "
        "(goal < %.0f%%: %s)\n",
        idle_s, mean, most, kGoalIdlePercent, verdict(idle_met));
    if (have_sched)
        std::printf("                     (schedstat run time): mean %.3f%%, max %.3f%%\n",
                    sched_sum / static_cast<double>(nodes.size()), sched_most);
    return idle_met;
}

// Escape is how a caller leaves; whoever is still there after that is killed.
void leave_all(Nodes& nodes) {
    for (auto& n : nodes) n->type('\x1b');
    auto leave_deadline = Clock::now() + 10s;
    for (;;) {
        pump(nodes, 20);
        bool all = true;
        for (auto& n : nodes) {
            int status = 0;
            // reap stands first so that it is called for every node, even once one has been found
            // still running.
            all = n->reap(&status) && all;
        }
        if (all || Clock::now() > leave_deadline) break;
    }
}

Result run_one(const Options& options, int count, View view) {
    Result result;
    // Declared before the nodes and so destroyed after them: the directory is still there while
    // the last nodes are ended. It stays empty when a directory was given, which all runs then
    // share.
    std::optional<bench::pty::TempDir> fresh;
    const std::string drop_dir =
        options.drop_dir.empty() ? fresh.emplace("/tmp/torvel-bench-XXXXXX").path() : options.drop_dir;

    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(Node::name_for(i));
    Nodes nodes;
    for (int i = 1; i <= count; ++i)
        nodes.push_back(std::make_unique<Node>(options, view, drop_dir, i, names));

    std::printf("\nN = %d nodes, %s view (drop directory %s)\n", count, view_name(view), drop_dir.c_str());
    join_all(nodes, drop_dir);
    // Past every node's start-up and the join lines, so what follows is live.
    pump_until_quiet(nodes, 500ms, 10s);
    if (!views_shown(nodes, view)) {
        leave_all(nodes);
        result.ok = false;
        return result;
    }
    for (auto& n : nodes) n->forget_output();

    Typing typing = type_keys(nodes, options, view);
    result.measured = views_shown(nodes, view);
    result.ok = report_typing(typing, options, view, count, result.p99) && result.measured;
    // The idle part runs first and is joined with the earlier verdict afterwards, so its figures
    // are printed even when the typing missed a goal.
    result.ok = measure_idle(nodes, options) && result.ok;
    leave_all(nodes);
    return result;
}

// With both views: the tidy one's 99th percentile against the classic one's.
bool report_ratio(int count, const Result& classic, const Result& tidy) {
    if (!classic.measured || !tidy.measured) {
        std::printf("\n  tidy p99 / classic p99 with %d nodes: not measured (goal within %.1fx: MISSED)\n",
                    count, kGoalTidyP99Ratio);
        return false;
    }
    // A tidy 6 ms against a classic 4 ms is 1.5x and still met; 6.4 ms is 1.6x and missed.
    const double ratio = tidy.p99 / classic.p99;
    const bool met = ratio <= kGoalTidyP99Ratio;
    std::printf("\n  tidy p99 / classic p99 with %d nodes: %.3f / %.3f ms = %.2fx (goal within %.1fx: %s)\n",
                count, tidy.p99, classic.p99, ratio, kGoalTidyP99Ratio, verdict(met));
    return met;
}

// "2,12": each a count of nodes.
std::string take_node_counts(const std::string& list, std::vector<int>& counts) {
    constexpr torvel::NumberRange kNodes{2, 12};
    // Drops the default counts. The order given is kept, and a count named twice is measured
    // twice. An empty list yields no item at all, so the loop never runs and the last line refuses
    // it.
    counts.clear();
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        auto n = torvel::parse_number(item, kNodes);
        if (!n) return "node counts " + torvel::number_refused("", kNodes, item);
        counts.push_back(static_cast<int>(*n));
    }
    return counts.empty() ? "node counts from 2 to 12, not " + list : "";
}

// Returns the complaint, empty when the name is known. For both, classic has to stand first, as
// main hands the two results to report_ratio by position.
std::string take_views(const std::string& name, std::vector<View>& views) {
    if (name == "classic")
        views = {View::Classic};
    else if (name == "tidy")
        views = {View::Tidy};
    else if (name == "both")
        views = {View::Classic, View::Tidy};
    else
        return "view classic, tidy or both, not " + name;
    return "";
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_chat_latency",
                            "Times a typed key's way to the other torvelchat nodes, and an idle node's CPU.",
                            "[OPTIONS]");
    cli.app().footer("Exit status: 0 all goals met and every key delivered, 1 otherwise,\n"
                     "2 bad use or the nodes could not be started.");
    cli.add_value("--program", "PATH", "torvelchat to run (default: the one of this build)",
                  torvel::store_in(o.program));
    cli.add_value("--nodes", "N[,N...]", "node counts to measure, 2 to 12 (default 2,12)",
                  [&o](const std::string& list) { return take_node_counts(list, o.node_counts); });
    cli.add_value("--view", "classic|tidy|both",
                  "how the nodes show the chat; both: each node count in the classic view, then the tidy one "
                  "(default classic)",
                  [&o](const std::string& name) { return take_views(name, o.views); });
    cli.add_number("--rate", "KEYS", {1, 1000}, "keys a second",
                   "each node's keys a second, in turn (default: each key once the one before has arrived)",
                   [&o](long long n) { o.rate = static_cast<int>(n); });
    cli.add_number("--samples", "N", {1, 10'000'000}, "", "keys typed per node count (default 3000)",
                   [&o](long long n) { o.samples = static_cast<int>(n); });
    cli.add_number("--idle-seconds", "S", {1, 3600}, "seconds", "how long the idle CPU is measured (default 10)",
                   [&o](long long n) { o.idle_seconds = static_cast<int>(n); });
    cli.add_number("--timeout-ms", "MS", {1, 600'000}, "milliseconds",
                   "when a key not yet shown counts as lost (default 2000)",
                   [&o](long long n) { o.timeout_ms = static_cast<int>(n); });
    cli.add_value("--drop-dir", "DIR",
                  "the nodes' drop directory, a network mount say (default: a fresh one)",
                  torvel::store_in(o.drop_dir));
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Tried before any node starts, so a wrong path gives one plain message at once.
    if (::access(options.program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_chat_latency: cannot run %s: %s\n", options.program.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // A node that has gone away must not end the bench with SIGPIPE, and
    // Ctrl-C still takes the nodes and their drop directory away.
    bench::pty::catch_interrupts();
    // Line by line even into a pipe or file, where stdout would otherwise hold the text back until
    // its buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("torvelchat latency bench: %s\n", options.program.c_str());
    std::printf("machine: %ld cores\n", bench::pty::usable_cores());
    std::printf("goals: median < %.0f ms, 99th percentile < %.0f ms with %d nodes, idle node < %.0f%% of a core\n",
                kGoalMedianMs, kGoalP99Ms, kP99GoalNodes, kGoalIdlePercent);
    if (options.views.size() == 2)
        std::printf("       tidy view's 99th percentile within %.1fx of the classic one's\n",
                    kGoalTidyP99Ratio);
    std::printf("terminals: %ux%u\n", unsigned{kColumns}, unsigned{kRows});
    bool ok = true;
    try {
        for (int count : options.node_counts) {
            std::vector<Result> results;
            for (View view : options.views) results.push_back(run_one(options, count, view));
            // The flag is only ever cleared, so one missed goal decides the exit status although
            // the later runs still go ahead.
            for (const Result& r : results) ok = r.ok && ok;
            if (results.size() == 2) ok = report_ratio(count, results[0], results[1]) && ok;
        }
    } catch (const std::exception& e) {
        // Nodes that did not join, a failed /proc reading and Ctrl-C all end up here. The
        // measurement is then incomplete, which gives status 2 and not the 1 of a missed goal.
        std::fprintf(stderr, "bench_chat_latency: %s\n", e.what());
        return 2;
    }
    std::printf("\n%s\n", ok ? "all goals met" : "some goals missed or keys not delivered right");
    return ok ? 0 : 1;
}
