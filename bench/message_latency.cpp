// How soon a private message shows in the chat: a message file dropped for
// a torvelchat node (written beside its place and renamed into it, as vommsg
// does), timed until the node's terminal shows it; once with the chat idle
// and once with the other nodes typing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/pty_nodes.h"
#include "common/command_line.h"

namespace {

using bench::pty::Clock;
using bench::pty::Failed;
using bench::pty::ms_between;
using bench::pty::node_name;
using bench::pty::percentile;
using namespace std::chrono_literals;

constexpr double kGoalMs = 20.0;
constexpr auto kGiveUp = 10s;  // a message not shown by then counts as lost
constexpr int kRecipient = 1;
constexpr int kTypists[] = {2, 3};
// Nobody runs node 4: the sender is a vommsg that has come and gone.
constexpr char kSenderLetter = 'D';
constexpr std::string_view kSender = "Mia";
// No digits, so that no typed key can look like part of a message.
constexpr std::string_view kTypedKeys = "the quick brown fox jumps over a lazy dog\r";

struct Options {
    std::string program = std::string(TORVEL_BIN_DIR) + "/torvelchat";
    std::string drop_dir;  // empty: a fresh one
    int samples = 50;
    int keys_per_second = 50;
    int max_pause_ms = 3000;
};

// A torvelchat node on its own pseudo-terminal, and what its screen got when.
class Node {
public:
    Node(const Options& options, const std::string& drop, int number) : number_(number) {
        std::vector<std::string> env = bench::pty::node_environment(drop);
        bench::pty::add_torvel_settings(env);
        process_ = bench::pty::Process::on_terminal(
            {options.program, "--node", std::to_string(number), "--user", node_name(number), "e"}, std::move(env));
        // SIGTERM leaves the chat as cleanly as Escape does.
        process_->set_grace(5s);
    }

    int number() const { return number_; }
    bench::pty::Process& process() { return *process_; }
    const std::string& output() const { return process_->output(); }
    void type(char key) { process_->type(key); }

private:
    int number_;
    std::unique_ptr<bench::pty::Process> process_;
};

// The nodes, read whenever they print, and the typists' keys sent as they fall due.
class Chat {
public:
    Chat(const Options& options, const std::string& drop) : options_(options) {
        nodes_.push_back(std::make_unique<Node>(options, drop, kRecipient));
        for (int n : kTypists) nodes_.push_back(std::make_unique<Node>(options, drop, n));
        auto deadline = Clock::now() + 30s;
        for (auto& n : nodes_)
            while (!bench::pty::joined(drop, n->number(), node_name(n->number()))) {
                if (Clock::now() > deadline) throw Failed(node_name(n->number()) + " did not join the chat");
                pump(20);
            }
        // Past the join lines, so what follows is live.
        pump_for(1s);
    }

    Node& recipient() { return *nodes_.front(); }

    void start_typing() {
        typing_ = true;
        next_key_ = Clock::now();
    }
    void stop_typing() { typing_ = false; }

    void pump(int timeout_ms) {
        if (bench::pty::interrupted()) throw Failed("interrupted");
        if (typing_) {
            auto now = Clock::now();
            const auto interval = std::chrono::microseconds(1'000'000 / options_.keys_per_second);
            for (; next_key_ <= now; next_key_ += interval, ++keys_)
                for (std::size_t i = 1; i < nodes_.size(); ++i)
                    nodes_[i]->type(kTypedKeys[keys_ % kTypedKeys.size()]);
            auto until_key = std::chrono::duration_cast<std::chrono::milliseconds>(next_key_ - now).count();
            timeout_ms = std::min(timeout_ms, static_cast<int>(until_key) + 1);
        }
        std::vector<bench::pty::Process*> processes;
        for (auto& n : nodes_) processes.push_back(&n->process());
        bench::pty::read_ready(processes, timeout_ms);
    }
    void pump_for(std::chrono::milliseconds time) {
        bench::pty::pump_for(time, [this](int timeout_ms) { pump(timeout_ms); });
    }

private:
    const Options& options_;
    std::vector<std::unique_ptr<Node>> nodes_;
    bool typing_ = false;
    Clock::time_point next_key_;
    std::size_t keys_ = 0;
};

std::string message_path(const std::string& drop) {
    return drop + "/msg.$" + kSenderLetter + static_cast<char>('@' + kRecipient);
}

// Written whole under another name first, so the chat never sees half of it.
void drop_message(const std::string& drop, const std::string& text, Clock::time_point* at) {
    std::string temp = drop + "/.bench-msg-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw Failed("mkstemp in " + drop + ": " + std::strerror(errno));
    std::string content = std::string(kSender) + "\n" + text + "\n";
    bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    *at = Clock::now();
    if (!written || ::rename(temp.c_str(), message_path(drop).c_str()) != 0) {
        ::unlink(temp.c_str());
        throw Failed("cannot drop the message: " + std::string(std::strerror(errno)));
    }
}

// Each message after a random pause longer than the chat's timed scans may
// be apart: as a caller's message comes, at no fixed time after the last scan.
bool measure(Chat& chat, const Options& options, const std::string& drop, const std::string& label) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ms(0, options.max_pause_ms);
    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < options.samples; ++i) {
        const int pause = pause_ms(random);
        chat.pump_for(std::chrono::milliseconds(pause));
        const std::string text = "ping " + std::to_string(i) + " after " + std::to_string(pause) + " ms";
        const std::size_t mark = chat.recipient().output().size();
        Clock::time_point dropped;
        drop_message(drop, text, &dropped);
        auto shown = [&] { return chat.recipient().output().find(text, mark) != std::string::npos; };
        while (!shown() && Clock::now() - dropped < kGiveUp) chat.pump(10);
        if (!shown()) {
            ++lost;
            continue;
        }
        latencies.push_back(ms_between(dropped, Clock::now()));
        // The chat takes the file away once shown; the next must not replace it before.
        struct stat st {};
        for (auto until = Clock::now() + kGiveUp;
             ::stat(message_path(drop).c_str(), &st) == 0 && Clock::now() < until;)
            chat.pump(10);
    }
    std::sort(latencies.begin(), latencies.end());
    double worst = latencies.empty() ? NAN : latencies.back();
    bool met = lost == 0 && worst < kGoalMs;
    std::printf("  %-44s p50 %8.3f ms, max %8.3f ms (goal < %.0f ms: %s)\n", label.c_str(),
                percentile(latencies, 50), worst, kGoalMs, met ? "met" : "MISSED");
    if (lost > 0)
        std::printf("  %d of %d messages not shown within %lld s\n", lost, options.samples,
                    static_cast<long long>(kGiveUp.count()));
    return met;
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_message_latency",
                            "Times a private message's way from its drop file to the chat's screen.",
                            "[OPTIONS]");
    cli.app().footer(
        "Exit status: 0 every message shown within the goal, 1 otherwise, 2 bad use or\n"
        "the nodes could not be started.");
    cli.add_value("--program", "PATH", "torvelchat to run (default: the one of this build)",
                  torvel::store_in(o.program));
    cli.add_value("--drop-dir", "DIR",
                  "the nodes' drop directory, a network mount say (default: a fresh one)",
                  torvel::store_in(o.drop_dir));
    cli.add_number("--samples", "N", {1, 10'000}, "", "messages in each case (default 50)",
                   [&o](long long n) { o.samples = static_cast<int>(n); });
    cli.add_number("--rate", "KEYS", {1, 1000}, "", "keys a second each typing node types (default 50)",
                   [&o](long long n) { o.keys_per_second = static_cast<int>(n); });
    cli.add_number("--max-pause-ms", "MS", {0, 60'000}, "milliseconds",
                   "messages come at random pauses up to this apart (default 3000)",
                   [&o](long long n) { o.max_pause_ms = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    bench::pty::catch_interrupts();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string drop = options.drop_dir;
    std::optional<bench::pty::TempDir> fresh;
    try {
        if (drop.empty())
            drop = fresh.emplace((std::filesystem::temp_directory_path() / "torvel-msg-XXXXXX").string()).path();
    } catch (const Failed& e) {
        std::fprintf(stderr, "bench_message_latency: %s\n", e.what());
        return 2;
    }
    std::printf("message latency bench: %s\ndrop directory %s (%s)\n", options.program.c_str(), drop.c_str(),
                bench::pty::file_system_of(drop).c_str());
    std::printf("%d messages each, drop (rename into place) to the recipient's screen:\n", options.samples);
    int status = 2;
    try {
        Chat chat(options, drop);
        bool ok = measure(chat, options, drop, "idle chat");
        chat.start_typing();
        ok = measure(
                 chat, options, drop,
                 "busy chat (2 nodes typing " + std::to_string(options.keys_per_second) + " keys/s each)") &&
             ok;
        chat.stop_typing();
        status = ok ? 0 : 1;
    } catch (const Failed& e) {
        std::fprintf(stderr, "bench_message_latency: %s\n", e.what());
    }
    return status;
}
