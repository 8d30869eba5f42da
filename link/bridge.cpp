#include "link/bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <random>
#include <sys/signalfd.h>
#include <unistd.h>

#include "common/drop_files.h"
#include "host/node/node_record.h"
#include "host/terminal/charset.h"

namespace torvel::link {
namespace {

// Keys of one caller go out at most this often: one message per key at a
// typist's pace, a handful per second from a paste.
constexpr std::int64_t kKeysEveryMs = 50;
// Where inotify cannot watch, the transcripts are looked at this often.
constexpr int kUnwatchedLookMs = 100;
// After the last kept line from before the start, live text follows.
constexpr std::int64_t kHistoryQuietMs = 1500;

// What one board and one caller on it may send: well above any typist, far
// below a flood. Keys count messages (each at most a line), lines count lines.
constexpr double kBoardKeysRate = 200, kBoardKeysBurst = 400;
constexpr double kCallerKeysRate = 25, kCallerKeysBurst = 60;
constexpr double kBoardLinesRate = 10, kBoardLinesBurst = 40;
constexpr double kCallerLinesRate = 2, kCallerLinesBurst = 10;

constexpr Text kOwnJoin{"\nNetwork is already in chat\n", "\nNetwork ist auch da ;-) \n"};
constexpr Text kLost{"...lost the network, trying again...", "...Netz verloren, versuche es weiter..."};
constexpr Text kBack{"...back on the network...", "...wieder im Netz..."};
constexpr Text kFlood{"...too much from %s: some of it is not shown...",
                      "...zu viel von %s: einiges wird nicht gezeigt..."};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_run() {
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", device(), device());
    return text;
}

void log_line(const std::string& line) { std::fprintf(stderr, "torvel-link: %s\n", line.c_str()); }

}  // namespace

Bridge::Bridge(const DropDir& drop, BridgeSettings settings, Network& network)
    : drop_(drop),
      settings_(std::move(settings)),
      network_(network),
      watch_(drop.path()),
      reader_(drop, settings_.node),
      writer_(settings_.language),
      keys_guard_(kBoardKeysRate, kBoardKeysBurst, kCallerKeysRate, kCallerKeysBurst),
      lines_guard_(kBoardLinesRate, kBoardLinesBurst, kCallerLinesRate, kCallerLinesBurst),
      run_(random_run()) {}

std::string Bridge::start() {
    const int node = settings_.node;
    if (auto record = read_node_record(drop_, node); record && !record->stale && record->pid != ::getpid())
        return "node " + std::to_string(node) + " is in use (process " + std::to_string(record->pid) + ")";
    for (DropFile kind : {DropFile::Transcript, DropFile::Presence})
        drop_.remove(drop_file_path(drop_, kind, node));
    NodeRecord record;
    record.node = node;
    record.name = "Network";
    record.activity = kActivityChat(Language::English);
    record.pid = ::getpid();
    record.process_start = process_start_ticks(record.pid);
    record.since = std::time(nullptr);
    if (!publish_node_record(drop_, record)) return "cannot write the node record in " + drop_.path();
    presence_shown_ = roster_.presence_text();
    drop_.publish(drop_file_path(drop_, DropFile::Presence, node), presence_shown_);
    drop_.create(drop_file_path(drop_, DropFile::Transcript, node)).write(std::string(kOwnJoin(settings_.language)));
    write_roster();
    for (const LocalEvent& event : reader_.poll()) on_local(event);
    publish_presence();
    return {};
}

void Bridge::stop() {
    for (auto& [node, caller] : callers_) flush_keys(caller, false);
    publish_presence(true);
    const int node = settings_.node;
    for (DropFile kind : {DropFile::Transcript, DropFile::Presence})
        drop_.remove(drop_file_path(drop_, kind, node));
    drop_.remove(drop_file_path(drop_, DropFile::Network));
    remove_node_record(drop_, node);
}

void Bridge::run(int signal_fd) {
    for (;;) {
        pollfd fds[3] = {{watch_.fd(), POLLIN, 0}, {network_.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        std::int64_t wait = std::max<std::int64_t>(0, next_timer_ms() - now_ms());
        if (!watch_.watching()) wait = std::min<std::int64_t>(wait, kUnwatchedLookMs);
        if (reader_.more()) wait = 0;
        ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(wait, 60'000)));
        if (fds[2].revents & POLLIN) return;
        // A transcript with more waiting than one read takes is read on at once.
        if (watch_.take_changes() || reader_.more())
            for (const LocalEvent& event : reader_.poll()) on_local(event);
        for (const NetworkEvent& event : network_.take()) on_network(event);
        on_timers();
        write_out();
    }
}

// Local callers out to the network.

WireMessage Bridge::from_caller(WireMessage::Kind kind, const Caller& caller) const {
    WireMessage m;
    m.kind = kind;
    m.caller = caller.id;
    m.name = cp437_to_utf8(caller.name);
    m.line = caller.line;
    return m;
}

void Bridge::on_local(const LocalEvent& event) {
    using Kind = LocalEvent::Kind;
    auto found = callers_.find(event.node);
    if (event.kind == Kind::Joined) {
        if (found != callers_.end()) flush_keys(found->second, false);
        Caller& caller = callers_[event.node] = Caller{};
        caller.id = "n" + std::to_string(event.node) + "-" + std::to_string(next_caller_++);
        caller.name = event.name;
        publish_presence();
        return;
    }
    if (found == callers_.end()) return;
    Caller& caller = found->second;
    if (event.kind == Kind::Keys) {
        typed(caller, event.bytes);
    } else if (event.kind == Kind::LineDone) {
        finish_line(caller);
    } else if (event.kind == Kind::Action) {
        flush_keys(caller, false);
        WireMessage m = from_caller(WireMessage::Kind::Action, caller);
        m.text = cp437_to_utf8(event.bytes);
        publish(std::move(m));
    } else if (event.kind == Kind::Left) {
        flush_keys(caller, false);
        callers_.erase(found);
        publish_presence();
    }
}

void Bridge::typed(Caller& caller, std::string_view bytes) {
    for (char c : bytes) {
        if (caller.typed.size() >= kMaxLine) finish_line(caller);
        caller.typed += c;
    }
    if (caller.last_sent_ms < 0 || now_ms() - caller.last_sent_ms >= kKeysEveryMs) flush_keys(caller, false);
}

void Bridge::flush_keys(Caller& caller, bool end) {
    if (caller.sent == caller.typed.size() && !end) return;
    WireMessage m = from_caller(WireMessage::Kind::Keys, caller);
    m.at = static_cast<std::uint32_t>(caller.sent);
    m.text = cp437_to_utf8(std::string_view(caller.typed).substr(caller.sent));
    m.end = end;
    caller.sent = caller.typed.size();
    caller.last_sent_ms = now_ms();
    publish(std::move(m));
}

void Bridge::finish_line(Caller& caller) {
    flush_keys(caller, true);
    WireMessage m = from_caller(WireMessage::Kind::Line, caller);
    m.text = cp437_to_utf8(caller.typed);
    publish(std::move(m));
    ++caller.line;
    caller.typed.clear();
    caller.sent = 0;
}

void Bridge::publish(WireMessage m) {
    const Channel channel = channel_of(m.kind);
    m.board = settings_.board;
    m.run = run_;
    m.seq = ++seq_[static_cast<int>(channel)];
    m.time_ms = wall_ms();
    const std::string id = channel == Channel::Lines ? run_ + "-" + std::to_string(m.seq) : std::string();
    network_.publish(channel, encode(m), id);
}

void Bridge::publish_presence(bool leaving) {
    WireMessage m;
    m.kind = WireMessage::Kind::Presence;
    for (const auto& [node, caller] : callers_) m.callers.push_back({caller.id, cp437_to_utf8(caller.name)});
    m.interval_ms = static_cast<std::uint32_t>(settings_.heartbeat_ms);
    m.leaving = leaving;
    publish(std::move(m));
    next_beat_ms_ = now_ms() + settings_.heartbeat_ms;
}

// The network into the room.

void Bridge::on_network(const NetworkEvent& event) {
    switch (event.kind) {
    case NetworkEvent::Kind::Connected:
        if (offline_said_) say(kBack(settings_.language));
        offline_said_ = false;
        if (connected_once_) log_line("back on the hub");
        connected_once_ = true;
        publish_presence();
        return;
    case NetworkEvent::Kind::Disconnected:
        if (!offline_said_) say(kLost(settings_.language));
        offline_said_ = true;
        log_line("the hub is gone; trying again");
        return;
    case NetworkEvent::Kind::Refused:
        log_line("the hub refused: " + event.text);
        return;
    case NetworkEvent::Kind::Message:
        break;
    }
    auto message = decode(event.payload);
    if (!message) return;
    // Only the subject is vouched for by the hub.
    if (message->board != event.subject_board || channel_of(message->kind) != event.channel) return;
    if (message->board == settings_.board) return;
    if (settings_.bans.banned(message->board)) return;
    if (event.history && message->kind == WireMessage::Kind::Line) {
        if (settings_.bans.banned(message->board, message->name)) return;
        history_open_ = true;
        history_ends_ms_ = now_ms() + kHistoryQuietMs;
        show(writer_.history(*message));
        return;
    }
    if (event.history) return;
    end_history();
    on_message(*message);
}

void Bridge::on_message(const WireMessage& message) {
    using Kind = WireMessage::Kind;
    if (message.kind == Kind::Presence) {
        on_presence(message);
        return;
    }
    if (settings_.bans.banned(message.board, message.name)) return;
    if (flooding(message, message.kind != Kind::Keys)) return;
    if (message.kind == Kind::Keys)
        show(writer_.keys(message));
    else if (message.kind == Kind::Line)
        show(writer_.line(message));
    else
        show(writer_.action(message));
}

void Bridge::on_presence(const WireMessage& message) {
    WireMessage kept = message;
    std::erase_if(kept.callers,
                  [&](const RemoteCaller& c) { return settings_.bans.banned(message.board, c.name); });
    for (const RosterChange& change : roster_.heard(kept, now_ms()))
        show(change.joined ? writer_.joined(change.board, change.caller) : writer_.left(change.board, change.run, change.caller));
}

bool Bridge::flooding(const WireMessage& message, bool line) {
    FloodGuard& guard = line ? lines_guard_ : keys_guard_;
    FloodGuard::Verdict verdict = guard.check(message.board, message.caller, now_ms());
    if (verdict.first_drop) {
        char text[200];
        std::snprintf(text, sizeof text, std::string(kFlood(settings_.language)).c_str(),
                      speaker_name(message.name, message.board).c_str());
        say(text);
        log_line("dropping a flood from " + message.name + "@" + message.board);
    }
    return !verdict.allowed;
}

void Bridge::end_history() {
    if (!history_open_) return;
    history_open_ = false;
    history_ends_ms_ = -1;
    show(writer_.end_of_history());
}

void Bridge::say(std::string_view text) { show(writer_.notice(text)); }

void Bridge::show(std::string bytes) { out_ += bytes; }

// Timers and files.

std::int64_t Bridge::next_timer_ms() const {
    std::int64_t next = next_beat_ms_;
    auto sooner = [&next](std::int64_t t) {
        if (t >= 0) next = std::min(next, t);
    };
    sooner(roster_.next_expiry_ms());
    sooner(history_ends_ms_);
    for (const auto& [node, caller] : callers_)
        if (caller.sent < caller.typed.size()) sooner(caller.last_sent_ms + kKeysEveryMs);
    return next;
}

void Bridge::on_timers() {
    const std::int64_t now = now_ms();
    for (auto& [node, caller] : callers_)
        if (caller.sent < caller.typed.size() && now - caller.last_sent_ms >= kKeysEveryMs) flush_keys(caller, false);
    if (now >= next_beat_ms_) publish_presence();
    if (history_ends_ms_ >= 0 && now >= history_ends_ms_) end_history();
    for (const RosterChange& change : roster_.expire(now))
        show(writer_.left(change.board, change.run, change.caller));
}

void Bridge::write_out() {
    if (!out_.empty()) {
        drop_.open_for_append(drop_file_path(drop_, DropFile::Transcript, settings_.node)).write(out_);
        out_.clear();
    }
    if (std::string presence = roster_.presence_text(); presence != presence_shown_) {
        presence_shown_ = presence;
        drop_.publish(drop_file_path(drop_, DropFile::Presence, settings_.node), presence);
    }
    write_roster();
}

void Bridge::write_roster() {
    std::string content = "node " + std::to_string(settings_.node) + "\n";
    for (const std::string& speaker : roster_.speakers()) content += speaker + "\n";
    if (content == roster_shown_) return;
    roster_shown_ = content;
    drop_.publish(drop_file_path(drop_, DropFile::Network), content);
}

}  // namespace torvel::link
