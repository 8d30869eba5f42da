#include "link/bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <poll.h>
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
// What one board and one caller on it may send: well above any typist, far
// below a flood. Keys count characters (a paste of a whole line at once is
// fine), lines count lines, presence its messages (one every heartbeat, and
// one at each join or departure).
constexpr double kBoardKeysRate = 400, kBoardKeysBurst = 2000;
constexpr double kCallerKeysRate = 60, kCallerKeysBurst = 600;
constexpr double kBoardLinesRate = 10, kBoardLinesBurst = 40;
constexpr double kCallerLinesRate = 3, kCallerLinesBurst = 20;
// Serves both limits of the presence guard: presence is checked with an empty caller id, so the
// two buckets of a board drain together.
constexpr double kPresenceRate = 1, kPresenceBurst = 5;

// The private message a node shows holds a line of at most this much.
constexpr std::size_t kPrivateText = 60;
// How often a waiting private line looks whether the one before was shown.
constexpr std::int64_t kPrivateLookMs = 250;
// Private lines waiting for one caller at most: a caller reads them one by
// one, and more than this is no conversation.
constexpr std::size_t kPrivateWaiting = 20;

// Has the shape TranscriptParser takes for a join: a line feed, the name, one of its join
// suffixes, a line feed. The blank before the last German line feed belongs to the suffix.
constexpr Text kOwnJoin{"\nNetwork is already in chat\n", "\nNetwork ist auch da ;-) \n"};
constexpr Text kLost{"...lost the network, trying again...", "...Netz verloren, versuche es weiter..."};
constexpr Text kBack{"...back on the network...", "...wieder im Netz..."};
// Used as a printf format by flooding(): each language needs exactly one %s, for the speaker.
constexpr Text kFlood{"...too much from %s: some of it is not shown...",
                      "...zu viel von %s: einiges wird nicht gezeigt..."};

// Steady time, for timers and pacing. It must not be mixed with wall_ms(), which stamps messages
// and stands in when a line has no kept time.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Pieces a message file holds, split at blanks; a longer word is cut.
std::vector<std::string> private_pieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    auto put = [&](std::string_view word) {
        // The 1 is the blank that would join them: a piece of 58 takes a word of 1 (60 in all),
        // but a word of 2 would make 61 and starts a new piece.
        if (!piece.empty() && piece.size() + 1 + word.size() > kPrivateText) pieces.push_back(std::exchange(piece, {}));
        piece += (piece.empty() ? "" : " ") + std::string(word);
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, end - at);
        // A word of 130 bytes goes in as 60, 60 and 10; the 10 can still share its piece with the
        // words that follow.
        for (; word.size() > kPrivateText; word.remove_prefix(kPrivateText)) put(word.substr(0, kPrivateText));
        if (!word.empty()) put(word);
        // Steps over the blank. In a run of blanks the next word is empty and is skipped; after
        // the last word this passes the end and stops the loop.
        at = end + 1;
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

void log_line(const std::string& line) { std::fprintf(stderr, "torvel-link: %s\n", line.c_str()); }

// A board as the log names a source; a name no board may have is not printed.
std::string board_source(std::string_view board) {
    return valid_board_name(board) ? "board " + std::string(board) : std::string("a board with a bad name");
}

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
      presence_guard_(kPresenceRate, kPresenceBurst, kPresenceRate, kPresenceBurst),
      log_limits_(log_line),
      run_(new_run()) {}

std::string Bridge::start() {
    const int node = settings_.node;
    // A stale record, or one with our own process id, does not block the start.
    if (auto record = read_node_record(drop_, node); record && !record->stale && record->pid != ::getpid())
        return "node " + std::to_string(node) + " is in use (process " + std::to_string(record->pid) + ")";
    // Leftovers of an earlier holder of the node go first, so that nobody reads old text or old
    // names as ours.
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
    // The reader's first poll reports those already in the chat as joined but skips what they said
    // before. The presence after it goes out even when nobody is there.
    for (const LocalEvent& event : reader_.poll()) on_local(event);
    publish_presence();
    return {};
}

void Bridge::stop() {
    log_limits_.flush();
    for (auto& [node, caller] : callers_) flush_keys(caller, false);
    publish_presence(true);
    const int node = settings_.node;
    for (DropFile kind : {DropFile::Transcript, DropFile::Presence})
        drop_.remove(drop_file_path(drop_, kind, node));
    drop_.remove(drop_file_path(drop_, DropFile::Network));
    remove_node_record(drop_, node);
}

int Bridge::run(int signal_fd) {
    while (!closed_) {
        pollfd fds[3] = {{watch_.fd(), POLLIN, 0}, {network_.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        // A timer already overdue gives 0, as a negative timeout would make poll wait without end.
        std::int64_t wait = std::max<std::int64_t>(0, next_timer_ms() - now_ms());
        if (!watch_.watching()) wait = std::min<std::int64_t>(wait, kUnwatchedLookMs);
        if (reader_.more()) wait = 0;
        ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(wait, 60'000)));
        // A signal ends the loop before anything else of this pass is handled; saying goodbye is
        // left to stop().
        if (fds[2].revents & POLLIN) return 0;
        // A transcript with more waiting than one read takes is read on at once.
        if (watch_.take_changes() || reader_.more())
            for (const LocalEvent& event : reader_.poll()) on_local(event);
        for (const NetworkEvent& event : network_.take()) on_network(event);
        on_timers();
        // Last in the pass, so that everything shown above lands in one append. This also holds
        // for the pass in which closed_ is set, since the loop tests it only afterwards.
        write_out();
    }
    return 1;
}

// Local callers out to the network.

WireMessage Bridge::from_caller(WireMessage::Kind kind, const Caller& caller) const {
    // Fills in what depends on the caller. The text is up to whoever calls this, and publish()
    // adds board, run, number and time.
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
        // Typing of a caller about to be replaced still goes out under the old id.
        if (found != callers_.end()) flush_keys(found->second, false);
        Caller& caller = callers_[event.node] = Caller{};
        // The counter never goes back, so a node's next caller gets a new id: the seventh join, on
        // node 3, is "n3-7".
        caller.id = "n" + std::to_string(event.node) + "-" + std::to_string(next_caller_++);
        caller.name = event.name;
        publish_presence();
        return;
    }
    if (found == callers_.end()) return;
    Caller& caller = found->second;
    // The local nodes show this caller's text under their own header.
    writer_.local_spoke();
    if (event.kind == Kind::Keys) {
        typed(caller, event.bytes);
    } else if (event.kind == Kind::LineDone) {
        finish_line(caller);
    } else if (event.kind == Kind::Action) {
        // Sends the pending typing first, so that the action does not overtake what was typed
        // before it.
        flush_keys(caller, false);
        WireMessage m = from_caller(WireMessage::Kind::Action, caller);
        m.text = cp437_to_utf8(event.bytes);
        publish(std::move(m));
    } else if (event.kind == Kind::Left) {
        // An unfinished line leaves as keys alone, without a Line message. The presence has to
        // follow the erase, because it lists whoever is in callers_.
        flush_keys(caller, false);
        callers_.erase(found);
        publish_presence();
    }
}

void Bridge::typed(Caller& caller, std::string_view bytes) {
    for (char c : bytes) {
        // A line that is full is finished as if Enter had come, and the typing carries on in the
        // next one.
        if (caller.typed.size() >= kMaxLine) finish_line(caller);
        caller.typed += c;
    }
    // The first keys go at once (-1 means none sent yet). After that, with keys sent at 1000, one
    // typed at 1030 waits until on_timers() sends it at 1050 or later, together with whatever else
    // came.
    if (caller.last_sent_ms < 0 || now_ms() - caller.last_sent_ms >= kKeysEveryMs) flush_keys(caller, false);
}

// Sends the part of the line not yet sent. With "hello" typed and 3 sent, the message has at = 3
// and text "lo". The position counts code page 437 bytes, not those of the UTF-8 text. With end
// set it goes out even when empty, since it then marks the end of the line.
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

// Closes the live typing, then sends the whole line for those who missed some of it. Both messages
// must carry the same line number, so it is raised only afterwards.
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
    // Each channel counts for itself from 1; seq_ has three places, so a fourth channel needs a
    // larger array.
    m.seq = ++seq_[static_cast<int>(channel)];
    m.time_ms = wall_ms();
    // The numbers start again with each Bridge, so the id includes the run as well.
    const std::string id = channel == Channel::Lines ? run_ + "-" + std::to_string(m.seq) : std::string();
    network_.publish(channel, encode(m), id);
}

// Sends the full list of callers each time, not the change. Every presence restarts the heartbeat,
// so a join or departure also postpones the next regular one.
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
        log_limits_.log("the hub refused", "the hub", "the hub refused: " + event.text);
        return;
    case NetworkEvent::Kind::Closed:
        log_line("giving up: " + event.text);
        closed_ = true;
        return;
    case NetworkEvent::Kind::Message:
        break;
    }
    // Every kept line from before the start comes before any later one.
    if (event.channel == Channel::Lines && !event.history) show(writer_.end_of_history());
    if (auto message = decode(event.payload); message && trusted(event, *message)) {
        if (event.history)
            on_history(*message);
        else
            on_message(event, *message);
    } else {
        log_bad(event, message);
    }
    if (event.history_ends) show(writer_.end_of_history());
}

// Only the subject is vouched for by the hub; our own board is shown by
// the local nodes themselves.
bool Bridge::trusted(const NetworkEvent& event, const WireMessage& message) const {
    // A message that names another board than its subject, or a kind that belongs on another
    // channel, is dropped. Banned callers are sorted out later, by name.
    return message.board == event.subject_board && channel_of(message.kind) == event.channel &&
           message.board != settings_.board && !settings_.bans.banned(message.board);
}

// Our own board's echo and a banned board's are no news for the sysop.
void Bridge::log_bad(const NetworkEvent& event, const std::optional<WireMessage>& message) {
    if (event.subject_board == settings_.board || settings_.bans.banned(event.subject_board)) return;
    const std::string board = board_source(event.subject_board);
    const std::string why = !message                                ? "unreadable"
                            : message->board != event.subject_board ? "under board " + message->board + "'s name"
                                                                    : "on another channel";
    log_limits_.log("a bad message", board, "a bad message from " + board + ": " + why);
}

// Of the history only lines are shown; kept actions and private messages are passed over. No flood
// check applies here.
void Bridge::on_history(const WireMessage& message) {
    if (message.kind == WireMessage::Kind::Line && !settings_.bans.banned(message.board, message.name))
        show(writer_.history(message));
}

void Bridge::on_message(const NetworkEvent& event, const WireMessage& message) {
    using Kind = WireMessage::Kind;
    if (message.kind == Kind::Presence) {
        // Too much presence is dropped without a word in the room: the verdict's first_drop is not
        // looked at.
        if (presence_guard_.check(message.board, {}, now_ms()).allowed) on_presence(message);
        return;
    }
    if (settings_.bans.banned(message.board, message.name)) return;
    // The roster is asked before the guard, so unknown ids neither use up the board's tokens nor
    // add buckets.
    if (message.kind == Kind::Keys) {
        // Live typing only from callers the board said are there: ids it
        // makes up as it goes would get round the caller's limit.
        if (roster_.knows(message.board, message.caller) && !flooding(keys_guard_, message, now_ms(), now_ms()))
            show(writer_.keys(message));
        return;
    }
    // A line whose live typing was shown in full ends here, ahead of the flood check, and costs
    // nothing.
    if (message.kind == Kind::Line && writer_.shown_whole(message)) return;
    // Kept lines that come late come together: the board is held to the
    // hub's times, the caller to the times the board gives (never later).
    const std::int64_t kept = event.kept_ms > 0 ? event.kept_ms : wall_ms();
    // Thirty lines sent a second apart but kept at one moment stay within the caller's 3 a second,
    // and are one burst of 30 to the board, under its 40. The min stops a sender's fast clock from
    // earning tokens early.
    if (flooding(lines_guard_, message, kept, std::min(kept, message.time_ms))) return;
    if (message.kind == Kind::Private)
        on_private(message);
    else if (message.kind == Kind::Line)
        show(writer_.line(message));
    else
        show(writer_.action(message));
}

void Bridge::on_presence(const WireMessage& message) {
    WireMessage kept = message;
    // Banned callers are taken out before the roster hears of them, so neither their join nor
    // their departure is shown.
    std::erase_if(kept.callers,
                  [&](const RemoteCaller& c) { return settings_.bans.banned(message.board, c.name); });
    for (const RosterChange& change : roster_.heard(kept, now_ms()))
        show(change.joined ? writer_.joined(change.board, change.caller) : writer_.left(change.board, change.run, change.caller));
}

void Bridge::on_private(const WireMessage& message) {
    auto to = std::find_if(callers_.begin(), callers_.end(),
                           [&](const auto& entry) { return entry.second.id == message.to; });
    // The addressee left in the meantime, or the id was never ours: the message is dropped.
    if (to == callers_.end()) return;
    const std::string from = speaker_name(message.name, message.board);
    std::string text;
    // Control bytes go because a line feed in the text would break the file's form of sender line
    // and text line.
    for (unsigned char c : utf8_to_cp437(message.text, '?'))
        if (c >= 32 && c != 127) text += static_cast<char>(c);
    std::deque<std::string>& waiting = private_[to->first];
    // Pieces beyond the limit are lost: with 19 waiting and three more coming, only the first is
    // taken.
    for (std::string& piece : private_pieces(text))
        if (waiting.size() < kPrivateWaiting) waiting.push_back(from + "\n" + piece + "\n");
    deliver_private();
}

// Hands each node at most one line per call. A message file that still exists has not been shown
// yet, so the next line waits; if publishing fails, the line stays in front for another try. Lines
// for a node without a caller are thrown away.
void Bridge::deliver_private() {
    for (auto it = private_.begin(); it != private_.end();) {
        auto& [node, waiting] = *it;
        if (!callers_.contains(node)) waiting.clear();
        const std::string path = message_file_path(drop_, settings_.node, node);
        if (!waiting.empty() && !identify(path) && drop_.publish(path, waiting.front())) waiting.pop_front();
        it = waiting.empty() ? private_.erase(it) : std::next(it);
    }
}

bool Bridge::flooding(FloodGuard& guard, const WireMessage& message, std::int64_t board_ms, std::int64_t caller_ms) {
    const double cost = message.kind == WireMessage::Kind::Keys ? std::max(1.0, static_cast<double>(message.text.size())) : 1;
    FloodGuard::Verdict verdict = guard.check(message.board, message.caller, board_ms, caller_ms, cost);
    if (verdict.first_drop) {
        const std::string speaker = speaker_name(message.name, message.board);
        char text[200];
        std::snprintf(text, sizeof text, std::string(kFlood(settings_.language)).c_str(), speaker.c_str());
        say(text);
        log_limits_.log("dropping a flood", board_source(message.board),
                        "dropping a flood from " + cp437_to_utf8(speaker));
    }
    return !verdict.allowed;
}

void Bridge::say(std::string_view text) { show(writer_.notice(text)); }

// Only gathers the text; it reaches the transcript in write_out().
void Bridge::show(std::string bytes) { out_ += bytes; }

// Timers and files.

std::int64_t Bridge::next_timer_ms() const {
    std::int64_t next = next_beat_ms_;
    auto sooner = [&next](std::int64_t t) {
        if (t >= 0) next = std::min(next, t);
    };
    sooner(roster_.next_expiry_ms());
    sooner(log_limits_.next_due_ms());
    if (!private_.empty()) sooner(now_ms() + kPrivateLookMs);
    for (const auto& [node, caller] : callers_)
        if (caller.sent < caller.typed.size()) sooner(caller.last_sent_ms + kKeysEveryMs);
    return next;
}

void Bridge::on_timers() {
    const std::int64_t now = now_ms();
    for (auto& [node, caller] : callers_)
        if (caller.sent < caller.typed.size() && now - caller.last_sent_ms >= kKeysEveryMs) flush_keys(caller, false);
    if (now >= next_beat_ms_) publish_presence();
    deliver_private();
    log_limits_.tick();
    for (const RosterChange& change : roster_.expire(now))
        show(writer_.left(change.board, change.run, change.caller));
}

// Who is there first: a node that shows a join or a departure finds the
// who lists saying so already.
void Bridge::write_out() {
    if (std::string presence = roster_.presence_text(); presence != presence_shown_) {
        presence_shown_ = presence;
        drop_.publish(drop_file_path(drop_, DropFile::Presence, settings_.node), presence);
    }
    write_roster();
    if (!out_.empty()) {
        drop_.open_for_append(drop_file_path(drop_, DropFile::Transcript, settings_.node)).write(out_);
        out_.clear();
    }
}

// Writes the bridge's node number and then one speaker a line, but only when that differs from the
// last time. The first call always writes, as the content is never empty.
void Bridge::write_roster() {
    std::string content = "node " + std::to_string(settings_.node) + "\n";
    for (const std::string& speaker : roster_.speakers()) content += speaker + "\n";
    if (content == roster_shown_) return;
    roster_shown_ = content;
    drop_.publish(drop_file_path(drop_, DropFile::Network), content);
}

}  // namespace torvel::link
