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

constexpr double kGoalMedianMs = 2.0;
constexpr double kGoalP99Ms = 20.0;
constexpr double kGoalIdlePercent = 1.0;
constexpr int kP99GoalNodes = 12;

// No '#', Escape or Enter: those mean something to the chat.
constexpr std::string_view kKeys =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvelchat";
    std::vector<int> node_counts = {2, 12};
    int samples = 3000;
    int idle_seconds = 10;
    int timeout_ms = 2000;
    std::string drop_dir;  // empty: a fresh one for each node count
};

std::string printable(char c) {
    if (c >= 32 && c < 127) return std::string("'") + c + "'";
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned char>(c));
    return buffer;
}

struct Arrival {
    char key;
    Clock::time_point at;
};

// One node: its process, its terminal, and the keys that appeared on it.
class Node {
public:
    Node(const Options& options, const std::string& drop_dir, int number,
         std::vector<std::string> all_names)
        : number_(number), name_(name_for(number)) {
        for (const auto& n : all_names) headers_.push_back("*** " + n + " ***");

        std::vector<std::string> env = bench::pty::node_environment(drop_dir);
        // Lets one try other idle slices without rebuilding.
        if (const char* scan = std::getenv("TORVEL_SCAN_MS")) env.push_back(std::string("TORVEL_SCAN_MS=") + scan);
        process_ = bench::pty::Process::on_terminal(
            {options.program, "--node", std::to_string(number), "--user", name_, "e"}, std::move(env));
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
        parsed_ = process_->output().size();
        arrivals_.clear();
    }

    bool reap(int* status) { return process_->reap(status); }

    // Keys are what is left of the output once colour sequences, line breaks
    // and speaker headers are taken out.
    void parse(Clock::time_point at) {
        const std::string& raw = process_->output();
        while (parsed_ < raw.size()) {
            char c = raw[parsed_];
            std::size_t left = raw.size() - parsed_;
            if (c == '\x1b' && left >= 2 && raw[parsed_ + 1] == '[') {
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

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Reads every terminal that has output, waiting at most `timeout_ms`.
void pump(std::vector<std::unique_ptr<Node>>& nodes, int timeout_ms) {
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
    while (Clock::now() < give_up && Clock::now() - last_change < quiet) {
        pump(nodes, 10);
        if (std::size_t now = total(); now != seen) {
            seen = now;
            last_change = Clock::now();
        }
    }
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Result {
    bool ok = true;  // every goal met and every byte delivered right
};

struct DeliveryProblems {
    long long lost = 0;        // never arrived within the timeout
    long long unexpected = 0;  // arrived where another key was due: duplicate, late or foreign
    std::vector<std::string> first;
    void note(std::string what) {
        if (first.size() < 10) first.push_back(std::move(what));
    }
};

Result run_one(const Options& options, int count) {
    Result result;
    std::optional<bench::pty::TempDir> fresh;
    const std::string drop_dir = options.drop_dir.empty() ? fresh.emplace("/tmp/torvel-bench-XXXXXX").path() : options.drop_dir;

    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(Node::name_for(i));
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 1; i <= count; ++i)
        nodes.push_back(std::make_unique<Node>(options, drop_dir, i, names));

    std::printf("\nN = %d nodes (drop directory %s)\n", count, drop_dir.c_str());
    auto join_deadline = Clock::now() + 30s;
    for (;;) {
        pump(nodes, 20);
        bool all = std::all_of(nodes.begin(), nodes.end(), [&](auto& n) { return bench::pty::joined(drop_dir, n->number(), n->name()); });
        if (all) break;
        if (Clock::now() > join_deadline) {
            for (auto& n : nodes)
                if (!bench::pty::joined(drop_dir, n->number(), n->name())) std::printf("  %s did not join within 30 s\n", n->name().c_str());
            throw std::runtime_error("nodes did not join");
        }
    }
    // Past every node's start-up and the join lines, so what follows is live.
    pump_until_quiet(nodes, 500ms, 10s);
    for (auto& n : nodes) n->forget_output();

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(options.samples) * static_cast<std::size_t>(count - 1));
    DeliveryProblems problems;
    auto started = Clock::now();
    for (int i = 0; i < options.samples; ++i) {
        Node& sender = *nodes[static_cast<std::size_t>(i % count)];
        const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
        // The sender's own echo is waited for too, so each screen's keys
        // must come exactly in the order they were typed.
        std::vector<bool> pending(nodes.size(), true);
        std::size_t waiting = nodes.size();
        const auto sent = Clock::now();
        const auto deadline = sent + std::chrono::milliseconds(options.timeout_ms);
        sender.type(key);
        while (waiting > 0) {
            for (std::size_t j = 0; j < nodes.size(); ++j) {
                auto& arrivals = nodes[j]->arrivals();
                while (pending[j] && !arrivals.empty()) {
                    Arrival a = arrivals.front();
                    arrivals.pop_front();
                    if (a.key == key) {
                        pending[j] = false;
                        --waiting;
                        if (nodes[j].get() != &sender) latencies.push_back(ms_between(sent, a.at));
                    } else {
                        ++problems.unexpected;
                        problems.note("key " + std::to_string(i) + " " + printable(key) + " from " +
                                      sender.name() + ": " + nodes[j]->name() + " showed " +
                                      printable(a.key) + " instead");
                    }
                }
            }
            auto now = Clock::now();
            if (waiting == 0 || now >= deadline) break;
            pump(nodes, static_cast<int>(std::ceil(ms_between(now, deadline))));
        }
        for (std::size_t j = 0; j < nodes.size(); ++j)
            if (pending[j]) {
                ++problems.lost;
                problems.note("key " + std::to_string(i) + " " + printable(key) + " from " +
                              sender.name() + " never reached " + nodes[j]->name() + " within " +
                              std::to_string(options.timeout_ms) + " ms");
            }
    }
    double seconds = ms_between(started, Clock::now()) / 1000.0;

    // Anything left over arrived twice or from nowhere.
    pump_until_quiet(nodes, 1s, 5s);
    for (auto& n : nodes)
        for (const Arrival& a : n->arrivals()) {
            ++problems.unexpected;
            problems.note(n->name() + " showed " + printable(a.key) + " after the last key");
        }
    for (auto& n : nodes) n->forget_output();

    std::sort(latencies.begin(), latencies.end());
    double median = percentile(latencies, 50), p99 = percentile(latencies, 99);
    double worst = latencies.empty() ? NAN : latencies.back();
    std::printf("  %d keys from rotating nodes in %.1f s, %zu arrivals timed on the other nodes\n",
                options.samples, seconds, latencies.size());
    bool median_met = median < kGoalMedianMs;
    std::printf("  key to another node's screen: median %.3f ms (goal < %.0f ms: %s)\n", median,
                kGoalMedianMs, verdict(median_met));
    if (count == kP99GoalNodes) {
        bool p99_met = p99 < kGoalP99Ms;
        std::printf("                                99th pct %.3f ms (goal < %.0f ms with %d nodes: %s)\n",
                    p99, kGoalP99Ms, kP99GoalNodes, verdict(p99_met));
        result.ok = result.ok && p99_met;
    } else {
        std::printf("                                99th pct %.3f ms\n", p99);
    }
    std::printf("                                max      %.3f ms\n", worst);
    result.ok = result.ok && median_met;

    if (problems.lost == 0 && problems.unexpected == 0) {
        std::printf("  delivery: every key reached every other node exactly once and in order\n");
    } else {
        std::printf("  delivery: %lld not there within the timeout (lost or late), %lld unexpected "
                    "(duplicate, late or out of order)\n",
                    problems.lost, problems.unexpected);
        for (const auto& line : problems.first) std::printf("    %s\n", line.c_str());
        result.ok = false;
    }

    // Idle: nobody types; the terminals are still read so no node blocks.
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
        double pct = static_cast<double>(after.ticks - before[j].ticks) / ticks_per_s / idle_s * 100.0;
        sum += pct;
        most = std::max(most, pct);
        if (before[j].run_ns < 0 || after.run_ns < 0) {
            have_sched = false;
        } else {
            double s = static_cast<double>(after.run_ns - before[j].run_ns) / 1e9 / idle_s * 100.0;
            sched_sum += s;
            sched_most = std::max(sched_most, s);
        }
    }
    double mean = sum / static_cast<double>(nodes.size());
    bool idle_met = most < kGoalIdlePercent;
    std::printf("  idle node over %.1f s (utime+stime): mean %.2f%%, max %.2f%% of a core "
                "(goal < %.0f%%: %s)\n",
                idle_s, mean, most, kGoalIdlePercent, verdict(idle_met));
    if (have_sched)
        std::printf("                     (schedstat run time): mean %.3f%%, max %.3f%%\n",
                    sched_sum / static_cast<double>(nodes.size()), sched_most);
    result.ok = result.ok && idle_met;

    // Escape is how a caller leaves; whoever is still there after that is killed.
    for (auto& n : nodes) n->type('\x1b');
    auto leave_deadline = Clock::now() + 10s;
    for (;;) {
        pump(nodes, 20);
        bool all = true;
        for (auto& n : nodes) {
            int status = 0;
            all = n->reap(&status) && all;
        }
        if (all || Clock::now() > leave_deadline) break;
    }
    return result;
}

// "2,12": each a count of nodes.
std::string take_node_counts(const std::string& list, std::vector<int>& counts) {
    constexpr torvel::NumberRange kNodes{2, 12};
    counts.clear();
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        auto n = torvel::parse_number(item, kNodes);
        if (!n) return "node counts " + torvel::number_refused("", kNodes, item);
        counts.push_back(static_cast<int>(*n));
    }
    return counts.empty() ? "node counts from 2 to 12, not " + list : "";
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
    if (::access(options.program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_chat_latency: cannot run %s: %s\n", options.program.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // A node that has gone away must not end the bench with SIGPIPE, and
    // Ctrl-C still takes the nodes and their drop directory away.
    bench::pty::catch_interrupts();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("torvelchat latency bench: %s\n", options.program.c_str());
    std::printf("machine: %ld cores\n", bench::pty::usable_cores());
    std::printf("goals: median < %.0f ms, 99th percentile < %.0f ms with %d nodes, idle node < %.0f%% of a core\n",
                kGoalMedianMs, kGoalP99Ms, kP99GoalNodes, kGoalIdlePercent);
    bool ok = true;
    try {
        for (int count : options.node_counts) ok = run_one(options, count).ok && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_chat_latency: %s\n", e.what());
        return 2;
    }
    std::printf("\n%s\n", ok ? "all goals met" : "some goals missed or keys not delivered right");
    return ok ? 0 : 1;
}
