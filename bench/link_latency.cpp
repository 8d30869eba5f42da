// How much the network adds to a key's way to the screen: real boards, each
// a drop directory with torvelchat nodes on pseudo-terminals and its own
// torvel-link, linked through a real nats-server on loopback with TLS. Every
// caller types its own letters; each letter is timed from the write on its
// node's terminal to its arrival on every other node's terminal, on its own
// board and on the others. Further boards can be simulated: a child process
// publishes for each what its bridge would, so the real bridges and the hub
// carry a larger network's load.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/pty_nodes.h"
#include "common/command_line.h"
#include "link/nats_network.h"
#include "link/wire.h"
#include "tests/support/nats_hub.h"

namespace {

using bench::pty::Clock;
using bench::pty::Failed;
using bench::pty::ms_between;
using bench::pty::percentile;
using namespace std::chrono_literals;

// Both limits apply to a difference of percentiles, the A->B figure minus the A->A one, and not to
// the network latency itself. The comparison in report_latency is strict, so exactly 1.0 ms at p50
// misses.
constexpr double kGoalAddedP50Ms = 1.0;
constexpr double kGoalAddedP99Ms = 5.0;
// Callers take node numbers from 1 up and parse allows 11 of them at most, which leaves 12 free
// for the bridge on each real board.
constexpr int kLinkNode = 12;
// The real callers' keys: each caller owns a few, so a screen tells whose
// key it sees. No '#', '*', '.', blank, Escape: those mean something.
constexpr std::string_view kOwnedKeys = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// An upper bound on the letters per caller. With many callers the alphabet runs out first: 10
// callers get 62 / 10 = 6 each.
constexpr int kMostKeysEach = 8;
// The simulated callers' keys, owned by nobody: the screens skip them.
constexpr std::string_view kSimulatedKeys = "-_=~";
// main looks for this word before it builds the command line, so it is not among the options that
// parse knows.
constexpr const char* kSimulateMode = "--simulate-boards";

// Thrown by Run::pump, so an interrupt leaves by way of the destructors, which take down the child
// processes and directories. main catches it as a std::exception and returns 2.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// The defaults stand wherever the command line is silent. `real` must be resolved from 0 by parse
// before run_bench uses it, and heartbeat_s has no option: the real links and the simulator both
// get this value.
struct Options {
    std::string chat = std::string(TORVEL_BIN_DIR) + "/torvelchat";
    std::string link = std::string(TORVEL_BIN_DIR) + "/torvel-link";
    int boards = 3;
    int real = 0;  // 0: every board up to 3, else 2
    int callers = 5;
    int rate = 10;
    int keys = 3000;
    int seconds = 0;  // instead of --keys when set
    int line_keys = 20;
    int heartbeat_s = 5;
    int timeout_ms = 5000;
};

// Real boards are letters, the others S and their place counted from one, padded to two digits.
// With two real boards, index 1 is "B", index 2 is "S03" and index 11 is "S12".
// Tally::board_letter relies on the same letters.
std::string board_name(int index, int real) {
    if (index < real) return std::string(1, static_cast<char>('A' + index));
    const std::string number = std::to_string(index + 1);
    return (number.size() < 2 ? "S0" : "S") + number;
}

// --- simulated boards (the child process) ----------------------------------------

struct SimulatedBoard {
    // A simulated board keeps one sequence counter for each channel, indexed by the Channel value,
    // so those values must stay below 3. `run` is drawn afresh at connect time, which sets this
    // start's message ids apart from those of an earlier one.
    std::string name;
    std::unique_ptr<torvel::link::NatsNetwork> network;
    std::string run;
    std::uint64_t seq[3] = {0, 0, 0};
};

// What the parent tells the child through the configuration file. The defaults hold for words the
// file leaves out.
struct Simulation {
    std::string url, ca;
    int callers = 5, rate = 10, line_keys = 20;
    std::int64_t heartbeat_ms = 5000;
    std::vector<std::pair<std::string, std::string>> boards;  // name, password
};

// The system clock, since this time travels to other processes in the messages. The latencies are
// taken with Clock and do not depend on it.
std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What a bridge adds to each message before it goes.
std::size_t publish(SimulatedBoard& board, torvel::link::WireMessage m) {
    using torvel::link::Channel;
    // The kind decides the channel, and the channel decides which counter moves and whether the
    // message gets an id. The message comes by value, so a caller can change and send its own copy
    // again, as publish_key does.
    const Channel channel = torvel::link::channel_of(m.kind);
    m.board = board.name;
    m.run = board.run;
    // Counted up before use, so the first message on a channel has number 1.
    m.seq = ++board.seq[static_cast<int>(channel)];
    m.time_ms = wall_ms();
    const std::string payload = torvel::link::encode(m);
    // Messages on the Lines channel get an id made of run and sequence number: run "123" and
    // number 4 give "123-4". The other channels pass an empty id.
    const std::string id = channel == Channel::Lines ? board.run + "-" + std::to_string(m.seq) : std::string();
    board.network->publish(channel, payload, id);
    return payload.size();
}

// Announces the same ids (s1, s2, ...) and names (S1, S2, ...) that publish_key types under.
// await_rosters in the parent waits for those names, so the two must stay in step.
std::size_t publish_presence(SimulatedBoard& board, const Simulation& s) {
    torvel::link::WireMessage m;
    m.kind = torvel::link::WireMessage::Kind::Presence;
    for (int c = 1; c <= s.callers; ++c) m.callers.push_back({"s" + std::to_string(c), "S" + std::to_string(c)});
    m.interval_ms = static_cast<std::uint32_t>(s.heartbeat_ms);
    return publish(board, std::move(m));
}

// One simulated caller's next key: one key a message, as a bridge sends a
// typist's; Enter after `line_keys` of them, then the line for the stream.
std::size_t publish_key(SimulatedBoard& board, const Simulation& s, int caller, std::uint64_t k) {
    using Kind = torvel::link::WireMessage::Kind;
    torvel::link::WireMessage m;
    m.kind = Kind::Keys;
    m.caller = "s" + std::to_string(caller);
    m.name = "S" + std::to_string(caller);
    const auto per_line = static_cast<std::uint64_t>(s.line_keys);
    m.line = static_cast<std::uint32_t>(k / per_line + 1);
    m.at = static_cast<std::uint32_t>(k % per_line);
    m.text = std::string(1, kSimulatedKeys[k % kSimulatedKeys.size()]);
    std::size_t bytes = publish(board, m);
    // Most keys stop here. With 20 keys a line, k = 39 has position 19 and goes on to finish its
    // line.
    if (m.at + 1 < per_line) return bytes;
    std::string line;
    // Rebuilds the finished line from the key numbers, here 20 to 39 for k = 39. The subtraction
    // cannot wrap, because a line's last key has k + 1 of at least per_line.
    for (std::uint64_t i = k + 1 - per_line; i <= k; ++i) line += kSimulatedKeys[i % kSimulatedKeys.size()];
    // The Enter message sits one past the last key's position and carries no text, just the end
    // mark.
    m.at = static_cast<std::uint32_t>(per_line);
    m.text.clear();
    m.end = true;
    bytes += publish(board, m);
    // The line message reuses caller, name and line number from the keys. `end`, `at` and `text`
    // have to be set anew, or it would carry the values of the Enter message.
    m.kind = Kind::Line;
    m.end = false;
    m.at = 0;
    m.text = line;
    return bytes + publish(board, std::move(m));
}

// Reads words separated by blanks, in whatever order they come; they must match what
// start_simulator writes. A board takes two words after its keyword, so names and passwords cannot
// contain blanks. An unknown word is passed over and the next one is tried as a keyword.
Simulation read_simulation(const std::string& path) {
    Simulation s;
    std::ifstream in(path);
    for (std::string key; in >> key;) {
        if (key == "url") in >> s.url;
        else if (key == "ca") in >> s.ca;
        else if (key == "callers") in >> s.callers;
        else if (key == "rate") in >> s.rate;
        else if (key == "line_keys") in >> s.line_keys;
        else if (key == "heartbeat_ms") in >> s.heartbeat_ms;
        else if (key == "board") {
            std::string name, password;
            in >> name >> password;
            s.boards.emplace_back(name, password);
        }
    }
    return s;
}

// Connects the boards one after another. The first that fails throws, which drops those already
// connected and ends the child with status 2.
std::vector<SimulatedBoard> connect_simulated(const Simulation& s) {
    std::vector<SimulatedBoard> boards;
    std::random_device random;
    for (const auto& [name, password] : s.boards) {
        torvel::link::NatsSettings settings;
        settings.url = s.url;
        // The board's name is its user name too, since the hub was started with the list of board
        // names and hands out passwords by them.
        settings.board = settings.user = name;
        settings.password = password;
        settings.ca_file = s.ca;
        std::string error;
        SimulatedBoard board;
        board.name = name;
        board.run = std::to_string(random()) + std::to_string(random());
        board.network = torvel::link::NatsNetwork::start(settings, error);
        if (!board.network) throw Failed("simulated board " + name + ": " + error);
        boards.push_back(std::move(board));
    }
    return boards;
}

// What the other boards send is taken and dropped, as a bridge takes it.
void drain(std::vector<SimulatedBoard>& boards, int timeout_ms) {
    // This is the simulator's sleep as well as its reader: it returns at the first input or when
    // the time is up. A signal also ends the poll early, and the main loop then sees the
    // interrupt.
    std::vector<pollfd> fds;
    for (auto& b : boards) fds.push_back({b.network->fd(), POLLIN, 0});
    // A deadline already past gives a negative wait, which poll would take as waiting without end.
    // Zero makes it a mere look.
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), std::max(0, timeout_ms)) <= 0) return;
    for (std::size_t i = 0; i < boards.size(); ++i)
        if (fds[i].revents & POLLIN) boards[i].network->take();
}

// Every caller of every board on a clock of its own, the clocks spread
// evenly; a line "keys N bytes B" every 100 ms for the parent.
int simulate_boards(const std::string& path) {
    // With the handler in place an interrupt ends the loop below, so the function returns normally
    // and the connections are closed by their destructors.
    bench::pty::catch_interrupts();
    const Simulation s = read_simulation(path);
    std::vector<SimulatedBoard> boards = connect_simulated(s);
    const auto start = Clock::now();
    const std::size_t typists = boards.size() * static_cast<std::size_t>(s.callers);
    const auto key_every = std::chrono::duration<double>(1.0 / s.rate);
    // At 10 keys a second and 15 typists a caller's keys are 100 ms apart and neighbouring callers
    // 6.67 ms apart, so the load is even and does not come in bursts.
    const auto stagger = key_every / static_cast<double>(typists);
    std::uint64_t keys = 0, bytes = 0, round = 0;
    std::size_t turn = 0;
    auto next_beat = start, next_report = start + 100ms;
    while (!bench::pty::interrupted()) {
        const auto now = Clock::now();
        if (now >= next_beat) {
            for (auto& b : boards) bytes += publish_presence(b, s);
            // Moves on from the planned time and not from `now`, so a late beat does not push back
            // those after it. The report below keeps time the same way.
            next_beat += std::chrono::milliseconds(s.heartbeat_ms);
        }
        if (now >= next_report) {
            // simulated_keys in the parent scans for exactly this format. The flush is needed
            // because stdout is a pipe here and would otherwise hold the lines back until its
            // buffer filled.
            std::printf("keys %llu bytes %llu\n", static_cast<unsigned long long>(keys),
                        static_cast<unsigned long long>(bytes));
            std::fflush(stdout);
            next_report += 100ms;
        }
        // Worked out from the start each time, so rounding and delays do not pile up. With 100 ms
        // a round and 6.67 ms a turn, round 2, turn 3 is due 220 ms after the start.
        auto due = start + std::chrono::duration_cast<Clock::duration>(key_every * static_cast<double>(round) +
                                                                        stagger * static_cast<double>(turn));
        if (now >= due) {
            // The turn picks board and caller: with 5 callers a board, turn 7 is board 1, caller
            // 3. The round is that caller's key number, as each caller types once a round.
            bytes += publish_key(boards[turn / static_cast<std::size_t>(s.callers)], s,
                                 static_cast<int>(turn % static_cast<std::size_t>(s.callers)) + 1, round);
            ++keys;
            if (++turn == typists) {
                turn = 0;
                ++round;
            }
            // No waiting after a key, so a loop that fell behind catches up. The beat and the
            // report are still looked at between two keys.
            continue;
        }
        auto until = std::min({due, next_beat, next_report});
        // Rounded up: a wait of 0.4 ms cut to 0 would spin until the key was due. The next report
        // is at most 100 ms off, which also bounds how long an interrupt goes unnoticed.
        drain(boards, static_cast<int>(std::ceil(ms_between(now, until))));
    }
    return 0;
}

// --- the real boards ---------------------------------------------------------------

std::string printable(char c) {
    // Bytes from 0x80 up are negative where char is signed and fail the first test, so they come
    // out as hex too. The cast keeps them at two digits; Escape becomes 0x1B.
    if (c >= 32 && c < 127) return std::string("'") + c + "'";
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned char>(c));
    return buffer;
}

// Who typed which key: the caller's index among all real callers, or -1.
struct Owners {
    // Indexed by the key as an unsigned byte; the value is a position in Run::nodes. It starts at
    // -1 because 0 is a real caller.
    int of[256];
    int keys_each = 0;
    Owners() { std::fill(std::begin(of), std::end(of), -1); }
};

// A caller at a node of a real board, and that node's terminal as a screen
// that the other callers' keys arrive on.
class Node {
public:
    // `index` is the caller's place among the callers of all real boards, while `number` starts
    // again at 1 on each board. With 4 keys each, index 3 owns "mnop". The slices do not overlap
    // as long as callers times keys_each fits into kOwnedKeys, which start_boards sees to.
    Node(const Options& o, const std::string& drop, int board, int number, int index, int keys_each)
        : board_(board), number_(number), name_(bench::pty::node_name(number)) {
        letters_ = std::string(kOwnedKeys.substr(static_cast<std::size_t>(index * keys_each),
                                                 static_cast<std::size_t>(keys_each)));
        std::vector<std::string> env = bench::pty::node_environment(drop);
        bench::pty::add_torvel_settings(env);
        process_ = bench::pty::Process::on_terminal(
            {o.chat, "--node", std::to_string(number), "--user", name_, "--view", "classic", "e"}, std::move(env));
        // No further wait is asked for here: stop_all types Escape and pumps for 300 ms before it
        // destroys the nodes.
        process_->set_grace(0ms);
    }

    int board() const { return board_; }
    int number() const { return number_; }
    const std::string& name() const { return name_; }
    const std::string& letters() const { return letters_; }
    bench::pty::Process& process() { return *process_; }
    // The letters go round in order, so key 6 of "mnop" is 'o'. As many keys in a row as there are
    // letters are all different, which Tally::arrived needs to tell them apart.
    char letter(std::size_t k) const { return letters_[k % letters_.size()]; }

    // The caller's next key, and Enter after each `line_keys`.
    void type_next(int line_keys) {
        const std::size_t k = typed_at_.size();
        // The time is taken before the write, so the write counts towards the latency. It is
        // stored first as well, since Tally matches a key only if its number is below the count of
        // times.
        typed_at_.push_back(Clock::now());
        process_->type(letter(k));
        // With 20 keys a line, Enter follows key numbers 19, 39 and so on. It gets no entry in
        // typed_at_ and is not timed.
        if ((k + 1) % static_cast<std::size_t>(line_keys) == 0) process_->type('\r');
    }
    const std::vector<Clock::time_point>& typed_at() const { return typed_at_; }

    // Moves the parse position past what the screen has shown so far. Called just before the tally
    // is made, so joins and greetings are not read as keys.
    void forget_output() { parsed_ = process_->output().size(); }

    // Colour sequences, line ends, speaker headers and keys nobody here
    // owns are skipped; each owned key goes to `arrived(owner, key, the
    // screen's bytes before it)`.
    template <typename Arrived>
    void parse(const Owners& owners, Arrived arrived) {
        // Can be called as often as wanted: parsed_ remembers the place, and a sequence cut off at
        // the end of the output is left there until more has arrived.
        const std::string& raw = process_->output();
        while (parsed_ < raw.size()) {
            const char c = raw[parsed_];
            if (c == '\x1b') {
                std::optional<std::size_t> end = escape_end(raw, parsed_);
                if (!end) return;
                parsed_ = *end;
                continue;
            }
            // A header's name is made of letters that callers own, so it must be jumped over
            // whole. In "*** Anna@B ***" the closing part is found at offset 10 and parsing goes
            // on at 14.
            if (c == '*') {
                // "*** Anna@B ***": no key of ours is a '*'.
                std::size_t close = raw.find(" ***", parsed_ + 3);
                // No end yet may just mean that the rest has not been read. Once 200 bytes have
                // come without one, the star is taken as a plain character and skipped alone.
                if (close == std::string::npos && raw.size() - parsed_ < 200) return;
                parsed_ = close == std::string::npos ? parsed_ + 1 : close + 4;
                continue;
            }
            // Advanced before the callback, so a byte is handed on once. The view passed along
            // ends just before the key and points into the output, so it must be used during the
            // call and not kept.
            ++parsed_;
            const int owner = owners.of[static_cast<unsigned char>(c)];
            if (owner >= 0) arrived(owner, c, std::string_view(raw).substr(0, parsed_ - 1));
        }
    }

private:
    // Gives the position after the sequence that starts at `at`, or nothing when its end has not
    // arrived.
    static std::optional<std::size_t> escape_end(const std::string& raw, std::size_t at) {
        if (at + 1 >= raw.size()) return std::nullopt;
        // Without '[' the sequence is taken as two bytes long.
        if (raw[at + 1] != '[') return at + 2;
        // Parameters lie below 0x40, and the first byte from 0x40 to 0x7E ends the sequence:
        // "\x1b[31m" at 0 ends with 'm' and gives 5.
        for (std::size_t end = at + 2; end < raw.size(); ++end)
            if (raw[end] >= 0x40 && raw[end] <= 0x7E) return end + 1;
        return std::nullopt;
    }

    int board_, number_;
    std::string name_, letters_;
    std::unique_ptr<bench::pty::Process> process_;
    // The index is the caller's key number, the `k` of letter().
    std::vector<Clock::time_point> typed_at_;
    std::size_t parsed_ = 0;
};

using Nodes = std::vector<std::unique_ptr<Node>>;

// Members go in reverse order, so a link process is gone before the directory it works in.
struct Board {
    std::string name;
    std::unique_ptr<bench::pty::TempDir> drop;
    std::unique_ptr<bench::pty::Process> link;
};

// Keys of one board's callers on the screens of one board: timed, doubled.
struct Pair {
    // One entry for each key matched to its typing. `expected` is filled in after the typing by
    // count_expected, and figures_of takes the difference as lost.
    std::vector<double> ms;
    long long doubled = 0;
    long long expected = 0;
};

// Where each screen stands in each other caller's keys: the next key due.
class Tally {
public:
    // next_[screen][owner] is the number of the owner's first key that the screen has not passed.
    // The pairs lie in one row, from * boards + to: with 3 boards, from 1 to 2 is entry 5.
    Tally(const Nodes& nodes, int boards) : boards_(boards) {
        next_.assign(nodes.size(), std::vector<std::size_t>(nodes.size(), 0));
        pairs_.resize(static_cast<std::size_t>(boards * boards));
    }

    // A key of `owner` on the screen of `at`: the first due key with that
    // letter among the next few typed. None: it came again or from nowhere.
    void arrived(const Nodes& nodes, std::size_t screen, std::size_t owner, char key, Clock::time_point when,
                 std::string_view before) {
        if (owner == screen) return;  // the own echo
        const Node& from = *nodes[owner];
        Pair& p = pair(from.board(), nodes[screen]->board());
        std::size_t& next = next_[screen][owner];
        // The window is one round of the owner's letters, so a letter fits one key in it at most.
        // With letters "abcd" and key 5 ('b') due, a 'd' is matched to key 7, and keys 5 and 6
        // stay untimed and end up as lost.
        const std::size_t typed = from.typed_at().size(), window = from.letters().size();
        for (std::size_t k = next; k < typed && k < next + window; ++k)
            if (from.letter(k) == key) {
                p.ms.push_back(ms_between(from.typed_at()[k], when));
                // Moves only forward, so a key is timed at most once on a screen. A key that comes
                // after a later one has been matched is not timed under its own number any more.
                next = k + 1;
                return;
            }
        // Reached by a repeated key, and also by a late one whose number has been passed, unless
        // its letter fits a newer key already typed.
        ++p.doubled;
        note(nodes[screen]->name() + "@" + board_letter(nodes[screen]->board()) + " showed " + printable(key) +
             " of " + from.name() + "@" + board_letter(from.board()) + " where its key " + std::to_string(next) +
             " was due, after " + shown(before));
    }

    // Every key typed, once on every other screen.
    bool complete(const Nodes& nodes) const {
        // A screen is through once it has passed the owner's last key. Keys jumped over on the way
        // do not hold up the wait; they appear as lost in the report.
        for (std::size_t s = 0; s < nodes.size(); ++s)
            for (std::size_t o = 0; o < nodes.size(); ++o)
                if (s != o && next_[s][o] < nodes[o]->typed_at().size()) return false;
        return true;
    }

    // To be called once, after the typing, because it adds up. With 3 boards of 5 callers and 200
    // keys each, A -> A expects 5 × 4 × 200 = 4000, a screen's own keys left out, and A -> B
    // expects 5 × 5 × 200 = 5000.
    void count_expected(const Nodes& nodes) {
        for (std::size_t s = 0; s < nodes.size(); ++s)
            for (std::size_t o = 0; o < nodes.size(); ++o)
                if (s != o)
                    pair(nodes[o]->board(), nodes[s]->board()).expected +=
                        static_cast<long long>(nodes[o]->typed_at().size());
    }

    Pair& pair(int from, int to) { return pairs_[static_cast<std::size_t>(from * boards_ + to)]; }
    const std::vector<std::string>& faults() const { return faults_; }

private:
    // The screen's last bytes before a fault, escapes and line ends visible.
    static std::string shown(std::string_view bytes) {
        std::string out = "\"";
        // The last 60 bytes at most. Bytes that are neither printable nor a line end all show as
        // \e, not just Escape.
        for (char c : bytes.substr(bytes.size() > 60 ? bytes.size() - 60 : 0))
            out += c >= 32 && c < 127 ? std::string(1, c) : c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\e";
        return out + "\"";
    }
    static std::string board_letter(int board) { return std::string(1, static_cast<char>('A' + board)); }
    void note(std::string fault) {
        // Ten examples are enough for the report; `doubled` goes on counting beyond them.
        if (faults_.size() < 10) faults_.push_back(std::move(fault));
    }
    int boards_;
    std::vector<std::vector<std::size_t>> next_;
    std::vector<Pair> pairs_;
    std::vector<std::string> faults_;
};

// The order of the members matters at the end: destroyed in reverse, the simulator goes first,
// then the nodes, then the boards with their links, and the hub last. The options are held by
// reference and must outlive the run.
struct Run {
    const Options& options;
    torvel::testing::NatsHub hub;
    std::vector<Board> boards;  // the real ones
    Nodes nodes;
    Owners owners;
    std::unique_ptr<bench::pty::Process> simulator;
    std::string simulator_seen;  // its last report line
    // Empty during set-up and again in stop_all. pump still parses the screens then, but counts
    // nothing.
    std::unique_ptr<Tally> tally;

    explicit Run(const Options& o) : options(o) {}

    // Links and simulator are read along with the nodes, since a terminal or pipe that nobody
    // empties fills up and blocks its writer. The list is made anew for each pump because
    // processes are added while the boards start. start_link sets a board's link before it first
    // pumps, so no null gets in.
    std::vector<bench::pty::Process*> processes() {
        std::vector<bench::pty::Process*> all;
        for (auto& n : nodes) all.push_back(&n->process());
        for (auto& b : boards) all.push_back(b.link.get());
        if (simulator) all.push_back(simulator.get());
        return all;
    }

    // Reads every terminal and pipe with output, waiting at most `timeout_ms`.
    void pump(int timeout_ms) {
        // Every wait of the bench runs through here, so this one test is enough to stop it in
        // whatever phase it is.
        if (bench::pty::interrupted()) throw Interrupted();
        auto at = bench::pty::read_ready(processes(), timeout_ms);
        if (!at) return;
        for (std::size_t s = 0; s < nodes.size(); ++s)
            nodes[s]->parse(owners, [&](int owner, char key, std::string_view before) {
                // One arrival time serves all keys of this read, on whichever screen they are.
                if (tally) tally->arrived(nodes, s, static_cast<std::size_t>(owner), key, *at, before);
            });
    }

    void pump_for(std::chrono::milliseconds time) {
        bench::pty::pump_for(time, [this](int timeout_ms) { pump(timeout_ms); });
    }

    template <typename Done>
    bool pump_until(Done done, std::chrono::milliseconds limit) {
        // The condition is tried before the clock, so one that already holds succeeds without
        // waiting. Some conditions look at files and not at output, hence the pump of 20 ms at
        // most between two tries.
        for (auto end = Clock::now() + limit; !done();) {
            if (Clock::now() > end) return false;
            pump(20);
        }
        return true;
    }
};

std::string write_password(const Board& board, const std::string& password) {
    const std::string path = board.drop->path() + "/link.password";
    // The stream is a temporary that closes at the end of this statement, so the password is
    // written out before the path is handed on.
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

void start_link(Run& run, Board& board) {
    const auto& hub = run.hub;
    std::vector<std::string> env = bench::pty::node_environment(board.drop->path());
    bench::pty::add_torvel_settings(env);
    board.link = bench::pty::Process::on_terminal(
        {run.options.link, "--board", board.name, "--hub", hub.url(), "--ca-file", hub.ca_file(), "--password-file",
         write_password(board, hub.password(board.name)), "--node", std::to_string(kLinkNode), "--heartbeat",
         std::to_string(run.options.heartbeat_s)},
        std::move(env));
    // The link counts as started when this text shows up on its terminal, for board A "board A on
    // node 12". If it does not within 15 s, what the link printed goes into the error.
    const std::string ready = "board " + board.name + " on node " + std::to_string(kLinkNode);
    if (!run.pump_until([&] { return board.link->output().find(ready) != std::string::npos; }, 15s))
        throw Failed("torvel-link of " + board.name + " did not start:\n" + board.link->output());
}

void start_boards(Run& run) {
    const Options& o = run.options;
    const int real = o.real, typists = real * o.callers;
    // With 15 callers 62 / 15 gives 4 letters each, with 2 callers 31 is cut to 8. parse has
    // refused numbers of callers that would leave fewer than 2.
    run.owners.keys_each = std::min<int>(kMostKeysEach, static_cast<int>(kOwnedKeys.size()) / typists);
    for (int b = 0; b < real; ++b) {
        Board& board = run.boards.emplace_back();
        board.name = board_name(b, real);
        board.drop = std::make_unique<bench::pty::TempDir>("/tmp/torvel-bench-link-" + board.name + "-XXXXXX");
        start_link(run, board);
        for (int n = 1; n <= o.callers; ++n) {
            // Taken before the node is added, so it is the node's position in run.nodes. Owners
            // stores that number, and Tally uses it to find the node again.
            const int index = static_cast<int>(run.nodes.size());
            run.nodes.push_back(std::make_unique<Node>(o, board.drop->path(), b, n, index, run.owners.keys_each));
            for (char c : run.nodes.back()->letters()) run.owners.of[static_cast<unsigned char>(c)] = index;
        }
    }
    auto all_joined = [&] {
        return std::all_of(run.nodes.begin(), run.nodes.end(), [&](const auto& n) {
            return bench::pty::joined(run.boards[static_cast<std::size_t>(n->board())].drop->path(), n->number(),
                                      n->name());
        });
    };
    // Waiting by pump_until keeps the terminals read while the nodes start.
    if (!run.pump_until(all_joined, 30s)) throw Failed("the nodes did not all join within 30 s");
}

void start_simulator(Run& run, const std::vector<std::string>& simulated) {
    const Options& o = run.options;
    const std::string path = run.hub.dir() + "simulated.conf";
    {
        // The block closes the file before the child is started, which must find it complete.
        std::ofstream conf(path);
        ::chmod(path.c_str(), 0600);
        conf << "url " << run.hub.url() << "\nca " << run.hub.ca_file() << "\ncallers " << o.callers << "\nrate "
             << o.rate << "\nline_keys " << o.line_keys << "\nheartbeat_ms " << o.heartbeat_s * 1000 << "\n";
        for (const auto& name : simulated) conf << "board " << name << " " << run.hub.password(name) << "\n";
    }
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept back for it. The link names the
    // running program whatever directory or name it was started with.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw Failed("cannot find this program to run the simulated boards");
    self[length] = '\0';
    run.simulator = bench::pty::Process::on_pipe({self, kSimulateMode, path}, {"PATH=/usr/bin:/bin"});
    // Time for the child to notice the interrupt, which its loop looks for at least every 100 ms
    // or so when idle, and to close its connections.
    run.simulator->set_grace(5s);
}

// Every real board lists every other board's callers as the network's.
void await_rosters(Run& run, const std::vector<std::string>& simulated) {
    auto known = [&] {
        for (const Board& board : run.boards) {
            // Read again at each try, as the file changes while the boards learn of each other.
            const std::string roster = bench::pty::read_file(board.drop->path() + "/torvel.net");
            for (const auto& n : run.nodes) {
                const std::string& other = run.boards[static_cast<std::size_t>(n->board())].name;
                // The line end is part of the search, so a board's name is not taken for the
                // beginning of a longer one.
                if (other != board.name && roster.find(n->name() + "@" + other + "\n") == std::string::npos)
                    return false;
            }
            for (const auto& name : simulated)
                for (int c = 1; c <= run.options.callers; ++c)
                    if (roster.find("S" + std::to_string(c) + "@" + name + "\n") == std::string::npos) return false;
        }
        return true;
    };
    if (!run.pump_until(known, 30s)) throw Failed("the boards did not all see each other's callers within 30 s");
}

// --- what the hub says ------------------------------------------------------------

struct HubCounts {
    // Two of these are subtracted to give the traffic of the typing. `known` tells a failed
    // reading from counts that are really zero.
    bool known = false;
    double in_msgs = 0, out_msgs = 0, in_bytes = 0, out_bytes = 0;
};

// GET PATH from http://127.0.0.1:PORT, the body; empty when it failed.
std::string http_get(const std::string& url, const std::string& path) {
    // Just the port is taken from the URL; the connection goes to loopback in any case. An empty
    // URL or one without a colon gives an empty body.
    const std::size_t colon = url.rfind(':');
    if (url.empty() || colon == std::string::npos) return {};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.0 without keep-alive, so the server closes after its reply and the read loop
        // below ends there with no need for a length.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[8192];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (fd >= 0) ::close(fd);
    // The body starts after the blank line that ends the headers. The status line is not looked
    // at, so hub_counts has to check what it gets.
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string{} : reply.substr(body + 4);
}

HubCounts hub_counts(const torvel::testing::NatsHub& hub) {
    HubCounts c;
    // Parsed without exceptions: an empty or broken body gives a discarded value, and the counts
    // stay unknown.
    auto varz = nlohmann::json::parse(http_get(hub.monitor_url(), "/varz"), nullptr, false);
    if (varz.is_discarded() || !varz.is_object()) return c;
    c.known = true;
    c.in_msgs = varz.value("in_msgs", 0.0);
    c.out_msgs = varz.value("out_msgs", 0.0);
    c.in_bytes = varz.value("in_bytes", 0.0);
    c.out_bytes = varz.value("out_bytes", 0.0);
    return c;
}

// The simulator's keys so far, from its last whole report line.
unsigned long long simulated_keys(Run& run) {
    if (!run.simulator) return 0;
    const std::string& out = run.simulator->output();
    const std::size_t end = out.rfind('\n');
    if (end == std::string::npos) return 0;
    // What follows the last line end may be half a line. From "keys 10 bytes 900", "keys 25 bytes
    // 2250" and an unfinished "keys 3" the result is 25. As reports come every 100 ms, the count
    // lags a little.
    const std::size_t start = out.rfind('\n', end - 1);
    unsigned long long keys = 0, bytes = 0;
    std::sscanf(out.c_str() + (start == std::string::npos ? 0 : start + 1), "keys %llu bytes %llu", &keys, &bytes);
    return keys;
}

// --- typing and the report ------------------------------------------------------------

struct Window {
    // The readings on both sides of the typing. `seconds` includes the wait for the last keys, and
    // `drained` is false if that wait ran out.
    double seconds = 0;
    std::size_t keys = 0;
    bool drained = false;
    HubCounts hub_before, hub_after;
    unsigned long long simulated_before = 0, simulated_after = 0;
    std::vector<bench::pty::Usage> links_before, links_after;
};

// In the order of run.boards; report_cpu matches the two readings by index.
std::vector<bench::pty::Usage> link_usage(Run& run) {
    std::vector<bench::pty::Usage> u;
    for (auto& b : run.boards) u.push_back(bench::pty::usage_of(b.link->pid()));
    return u;
}

// Round robin over every real caller: a key every 1/(rate × callers) s.
Window type_keys(Run& run) {
    const Options& o = run.options;
    Window w;
    const std::size_t typists = run.nodes.size();
    // --seconds wins over --keys: 10 s at 10 keys a second with 15 callers make 1500 keys.
    w.keys = o.seconds > 0 ? static_cast<std::size_t>(o.seconds) * static_cast<std::size_t>(o.rate) * typists
                           : static_cast<std::size_t>(o.keys);
    const auto period = std::chrono::duration<double>(1.0 / (o.rate * static_cast<double>(typists)));
    w.hub_before = hub_counts(run.hub);
    w.simulated_before = simulated_keys(run);
    w.links_before = link_usage(run);
    const auto started = Clock::now();
    for (std::size_t i = 0; i < w.keys; ++i) {
        // Counted from the start, so a key typed late does not delay those after it. With 10 keys
        // a second and 15 callers the turns are 6.67 ms apart.
        const auto turn = started + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
        // pump returns as soon as there is output, so the clock is looked at again until the turn
        // has come. Keys are thus read and timed while others are being typed.
        for (auto now = Clock::now(); now < turn; now = Clock::now())
            run.pump(static_cast<int>(std::ceil(ms_between(now, turn))));
        run.nodes[i % typists]->type_next(o.line_keys);
    }
    w.drained = run.pump_until([&] { return run.tally->complete(run.nodes); },
                               std::chrono::milliseconds(o.timeout_ms));
    w.seconds = ms_between(started, Clock::now()) / 1000.0;
    // These readings come before the extra half second below, so the load is divided by the time
    // it was measured over.
    w.links_after = link_usage(run);
    w.simulated_after = simulated_keys(run);
    w.hub_after = hub_counts(run.hub);
    // Anything more is a key shown twice.
    run.pump_for(500ms);
    return w;
}

struct Figures {
    // NaN marks a figure without samples. It fails every `<`, so a missing figure cannot pass for
    // a goal met.
    double p50 = NAN, p99 = NAN, max = NAN;
    std::size_t timed = 0;
    long long lost = 0, doubled = 0;
};

Figures figures_of(std::vector<const Pair*> pairs) {
    Figures f;
    std::vector<double> ms;
    for (const Pair* p : pairs) {
        ms.insert(ms.end(), p->ms.begin(), p->ms.end());
        // Keys expected but not timed: 5000 expected and 4998 timed make 2 lost.
        f.lost += p->expected - static_cast<long long>(p->ms.size());
        f.doubled += p->doubled;
    }
    // The samples of the pairs are pooled and then sorted, so the percentiles are those of all
    // keys together and not a mean over pairs. back() is the maximum only because of the sort.
    std::sort(ms.begin(), ms.end());
    f.timed = ms.size();
    f.p50 = percentile(ms, 50);
    f.p99 = percentile(ms, 99);
    f.max = ms.empty() ? NAN : ms.back();
    return f;
}

void print_row(const std::string& what, const Figures& f) {
    std::printf("  %-28s %9.3f %9.3f %9.3f %9zu %6lld %7lld\n", what.c_str(), f.p50, f.p99, f.max, f.timed, f.lost,
                f.doubled);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The latency table and the goal; true when it is met and every key came once.
bool report_latency(Run& run) {
    Tally& t = *run.tally;
    const int real = static_cast<int>(run.boards.size());
    std::printf("\n  %-28s %9s %9s %9s %9s %6s %7s\n", "key to screen (ms)", "p50", "p99", "max", "timed", "lost",
                "doubled");
    // Both pairs exist, since there are at least two real boards.
    const Figures ab = figures_of({&t.pair(0, 1)}), aa = figures_of({&t.pair(0, 0)});
    print_row("A -> B (network)", ab);
    print_row("A -> A (local)", aa);
    std::vector<const Pair*> network, local;
    // With 3 real boards this sorts 6 pairs into the network list and 3 into the local one.
    for (int from = 0; from < real; ++from)
        for (int to = 0; to < real; ++to) (from == to ? local : network).push_back(&t.pair(from, to));
    const Figures all_network = figures_of(network), all_local = figures_of(local);
    print_row("any board -> another", all_network);
    print_row("any board -> itself", all_local);

    // Keys to the own board pass the same kind of terminals and nodes without the hub, so taking
    // them off leaves what the network adds. A p50 of 1.1 ms against 0.4 ms makes 0.7 ms, within
    // the goal.
    const double added50 = ab.p50 - aa.p50, added99 = ab.p99 - aa.p99;
    const bool met = added50 < kGoalAddedP50Ms && added99 < kGoalAddedP99Ms;
    std::printf("\n  the network adds (A->B minus A->A): p50 %.3f ms, p99 %.3f ms (goal < %.0f ms and < %.0f ms: %s)\n",
                added50, added99, kGoalAddedP50Ms, kGoalAddedP99Ms, verdict(met));
    // None of the four can be negative, as a key is timed at most once per screen, so a sum of
    // zero means that each is zero.
    const bool clean = all_network.lost + all_local.lost + all_network.doubled + all_local.doubled == 0;
    if (clean)
        std::printf("  delivery: every key reached every other node exactly once and in order\n");
    for (const auto& fault : t.faults()) std::printf("    %s\n", fault.c_str());
    return met && clean;
}

void report_wire(Run& run, const Window& w) {
    const auto simulated = static_cast<double>(w.simulated_after - w.simulated_before);
    // The hub counts the simulated boards' traffic too, so their keys belong in the divisor.
    // Presence and line messages are in the byte counts as well, which makes bytes per key more
    // than the size of one key message.
    const double keys = static_cast<double>(w.keys) + simulated;
    const HubCounts &a = w.hub_before, &b = w.hub_after;
    std::printf("\n  on the wire over %.1f s: %zu keys typed on the real boards", w.seconds, w.keys);
    if (run.simulator) std::printf(", %.0f published by the simulated ones", simulated);
    std::printf("\n");
    if (!a.known || !b.known) {
        std::printf("  hub /varz: not read\n");
        return;
    }
    std::printf("  hub /varz: in %.0f msgs, %.0f bytes (%.1f bytes/key); out %.0f msgs, %.0f bytes (%.1f bytes/key)\n",
                b.in_msgs - a.in_msgs, b.in_bytes - a.in_bytes, (b.in_bytes - a.in_bytes) / keys,
                b.out_msgs - a.out_msgs, b.out_bytes - a.out_bytes, (b.out_bytes - a.out_bytes) / keys);
}

void report_cpu(Run& run, const Window& w) {
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < run.boards.size(); ++i) {
        const auto &before = w.links_before[i], &after = w.links_after[i];
        // The same share from two sources: clock ticks, and the finer run time in nanoseconds. At
        // 100 ticks a second, 30 ticks over 10 s are 0.3 s of work, or 3%.
        const double stat = static_cast<double>(after.ticks - before.ticks) / ticks_per_s / w.seconds * 100.0;
        const double sched = static_cast<double>(after.run_ns - before.run_ns) / 1e9 / w.seconds * 100.0;
        std::printf("  torvel-link of %s: %.2f%% of a core (utime+stime), %.2f%% (schedstat)\n",
                    run.boards[i].name.c_str(), stat, sched);
    }
}

void stop_all(Run& run) {
    // Dropped first, so that what the nodes print on leaving is not counted. The reports read the
    // tally and must be done by now.
    run.tally.reset();
    for (auto& n : run.nodes) n->process().type('\x1b');
    // Has to come before the nodes are cleared: it reads their terminals while they leave.
    run.pump_for(300ms);
    run.nodes.clear();
    run.simulator.reset();
    for (auto& b : run.boards) b.link.reset();
}

bool run_bench(const Options& o) {
    Run run(o);
    std::vector<std::string> all, simulated;
    for (int b = 0; b < o.boards; ++b) all.push_back(board_name(b, o.real));
    // The real boards come first in the list. With 5 boards, 2 of them real, A and B are left out
    // and S03, S04 and S05 are simulated.
    simulated.assign(all.begin() + o.real, all.end());
    run.hub.monitoring = true;
    // Started with the names of the simulated boards too, as they log in with passwords from the
    // same hub.
    if (!run.hub.start(all)) throw Failed("the hub did not start:\n" + run.hub.log());
    std::printf("\n%d boards (%d real, %zu simulated), %d callers each, %d keys/s per caller; hub %s\n", o.boards,
                o.real, simulated.size(), o.callers, o.rate, run.hub.url().c_str());
    start_boards(run);
    if (!simulated.empty()) start_simulator(run, simulated);
    await_rosters(run, simulated);
    // Past the join lines and the network's first words.
    run.pump_for(1s);
    // Nothing is pumped between this and the first key, so the tally starts with screens that have
    // no unread set-up output behind them.
    for (auto& n : run.nodes) n->forget_output();
    run.tally = std::make_unique<Tally>(run.nodes, o.real);

    Window w = type_keys(run);
    // Reads how many keys each node has typed, so it must follow type_keys and come before the
    // figures are made.
    run.tally->count_expected(run.nodes);
    std::printf("  %zu keys in %.1f s, %d letters per caller, Enter after each %d%s\n", w.keys, w.seconds,
                run.owners.keys_each, o.line_keys, w.drained ? "" : " (not all arrived)");
    bool ok = report_latency(run);
    report_wire(run, w);
    report_cpu(run, w);
    stop_all(run);
    return ok;
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_link_latency",
                            "Times a typed key's way to other boards' screens through torvel-link and a NATS hub.",
                            "[OPTIONS]");
    cli.app().footer("Exit status: 0 the goal met and every key delivered once, 1 otherwise,\n"
                     "2 bad use or the boards could not be set up.");
    cli.add_value("--program", "PATH", "torvelchat to run (default: the one of this build)",
                  torvel::store_in(o.chat));
    cli.add_value("--link", "PATH", "torvel-link to run (default: the one of this build)", torvel::store_in(o.link));
    cli.add_number("--boards", "N", {2, 50}, "boards", "boards on the network (default 3)",
                   [&o](long long n) { o.boards = static_cast<int>(n); });
    cli.add_number("--real", "N", {2, 3}, "boards",
                   "of them real, the rest simulated (default: all up to 3, else 2)",
                   [&o](long long n) { o.real = static_cast<int>(n); });
    cli.add_number("--callers", "N", {1, 11}, "callers", "callers per board (default 5)",
                   [&o](long long n) { o.callers = static_cast<int>(n); });
    cli.add_number("--rate", "KEYS", {1, 20}, "keys a second", "each caller's keys a second (default 10)",
                   [&o](long long n) { o.rate = static_cast<int>(n); });
    cli.add_number("--keys", "N", {1, 10'000'000}, "", "keys typed on the real boards (default 3000)",
                   [&o](long long n) { o.keys = static_cast<int>(n); });
    cli.add_number("--seconds", "S", {1, 3600}, "seconds", "type for this long instead of --keys",
                   [&o](long long n) { o.seconds = static_cast<int>(n); });
    cli.add_number("--line-keys", "N", {1, 400}, "keys", "a caller's keys before each Enter (default 20)",
                   [&o](long long n) { o.line_keys = static_cast<int>(n); });
    cli.add_number("--timeout-ms", "MS", {1, 600'000}, "milliseconds",
                   "how long after the last key the screens may take (default 5000)",
                   [&o](long long n) { o.timeout_ms = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    // Whatever is not a plain run, a mistake on the command line for one, ends the program here.
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    // 3 boards are all real by default; of 5 boards 2 are. The next line covers a --real above
    // --boards: 2 boards with --real 3 run as 2.
    if (o.real == 0) o.real = o.boards <= 3 ? o.boards : 2;
    if (o.real > o.boards) o.real = o.boards;
    // Each caller needs at least two letters, or a key shown twice would look just like the next
    // one. 3 boards of 10 callers need 60 of the 62 letters and pass; 3 boards of 11 would need 66
    // and are refused.
    if (static_cast<std::size_t>(o.real * o.callers) * 2 > kOwnedKeys.size()) {
        std::fprintf(stderr, "bench_link_latency: at most %zu real callers\n", kOwnedKeys.size() / 2);
        std::exit(2);
    }
    return o;
}

}  // namespace

// The exit status tells a missed goal (1) from a bench that could not be run to its end (2).
int main(int argc, char** argv) {
    // The simulated boards run in a child of their own, so that their
    // engines' threads do not share the measuring process.
    if (argc == 3 && std::string_view(argv[1]) == kSimulateMode) {
        try {
            return simulate_boards(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_link_latency (simulated boards): %s\n", e.what());
            return 2;
        }
    }
    const Options options = parse(argc, argv);
    // Looked at before anything is started, so a missing program is named at once and not found
    // out by a 15 s wait for a link.
    for (const std::string& program : {options.chat, options.link})
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "bench_link_latency: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
            return 2;
        }
    bench::pty::catch_interrupts();
    // Line by line even into a file or pipe, so progress can be followed during a long run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("torvel-link latency bench: %s, %s\n", options.chat.c_str(), options.link.c_str());
    std::printf("machine: %ld cores\n", bench::pty::usable_cores());
    std::printf("goal: the network adds < %.0f ms at p50 and < %.0f ms at p99 to key-to-screen\n", kGoalAddedP50Ms,
                kGoalAddedP99Ms);
    bool ok = false;
    // By the time the handler prints, the Run has been destroyed, and with it the processes and
    // directories it owned.
    try {
        ok = run_bench(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_link_latency: %s\n", e.what());
        return 2;
    }
    std::printf("\n%s\n", ok ? "goal met, every key delivered once" : "goal missed or keys not delivered right");
    return ok ? 0 : 1;
}
