/*
 * Turns what remote callers type, and the events around it, into CP437 bytes that each method
 * returns for display. A typed line can arrive twice, as keys and as a whole; for each caller
 * `done` is the last finished line and `shown` how much of the next one is out, so whichever comes
 * second adds only what is missing. Typed text goes out through speak(), one-off notices through
 * whole_line(). Both share `speaker_`, the name in the latest header, so the returned strings must
 * be shown in the order of the calls.
 */
#include "link/remote_writer.h"

#include <ctime>
#include <utility>

#include "host/terminal/charset.h"

namespace torvel::link {
namespace {

constexpr unsigned char kBackspace = 8;
constexpr std::size_t kMaxSpeaker = 64;

constexpr Text kJoined{" is already in chat", " ist auch da ;-) "};
constexpr Text kLeft{"...%s left TORVEL...", "...%s hat uns grad verlassen..."};
constexpr Text kHistoryStart{"--- Earlier on the network ---", "--- Vorhin im Netz ---"};
constexpr Text kHistoryEnd{"--- Now live ---", "--- Jetzt live ---"};
// What a typed line may not end in: a reader would take it for a join line.
constexpr std::string_view kJoinEnds[] = {" is already in chat", " ist auch da ;-)"};

bool printable(unsigned char c) { return (c >= 32 && c != 127); }
// 0xFF is CP437's no-break space, which looks just like a blank on screen.
bool blank(unsigned char c) { return c == ' ' || c == 0xFF; }

std::string printable_only(std::string_view text) {
    std::string kept;
    for (unsigned char c : text)
        if (printable(c)) kept += static_cast<char>(c);
    return kept;
}

bool only_blanks(std::string_view text) {
    for (unsigned char c : text)
        if (!blank(c)) return false;
    return true;
}

// Typed bytes onto the line as shown: what could steer a terminal or
// make the line pass for a header or a departure is written otherwise.
std::string cleaned(std::string& line, std::string_view typed) {
    std::string out;
    for (unsigned char c : typed) {
        // A backspace on an empty line is dropped, so it can't reach back into what stood before
        // this line.
        if (c == kBackspace) {
            if (line.empty()) continue;
            line.pop_back();
            out += static_cast<char>(c);
            continue;
        }
        if (!printable(c)) continue;
        // Only the first visible character matters: "*** Bob" becomes "+** Bob" and "...x" becomes
        // ",..x". Since `line` is the state after erasing, typing a letter, deleting it and then
        // typing "*" is caught too.
        if (only_blanks(line)) c = c == '*' ? '+' : c == '.' ? ',' : c;
        line += static_cast<char>(c);
        out += static_cast<char>(c);
    }
    return out;
}

// Backspaces applied, for a line shown whole after its time and speaker.
std::string erased(std::string_view typed) {
    std::string line;
    for (unsigned char c : typed)
        if (c == kBackspace && !line.empty())
            line.pop_back();
        else if (printable(c))
            line += static_cast<char>(c);
    return line;
}

bool looks_like_join(std::string_view line) {
    while (!line.empty() && blank(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // Trailing blanks are stripped first, so the endings here carry none, though the German join
    // text itself ends in one.
    for (std::string_view end : kJoinEnds)
        if (line.ends_with(end)) return true;
    return false;
}

// A line that reads like a join notice gets its real speaker appended, as in "Bob is already in
// chat (Anna@Board)".
std::string line_end(std::string_view line, std::string_view speaker) {
    return looks_like_join(line) ? " (" + std::string(speaker) + ")\r\n" : "\r\n";
}

std::string clock_of(std::int64_t time_ms) {
    const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
    std::tm local{};
    char text[8] = "--:--";
    // "HH:MM" and its terminator take 6 of the 8 bytes. If the time can't be converted, "--:--"
    // stays.
    if (::localtime_r(&seconds, &local)) std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string formatted(std::string_view format, std::string_view name) {
    std::string out(format);
    if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, name);
    return out;
}

}  // namespace

std::string speaker_name(std::string_view name_utf8, std::string_view board) {
    std::string name;
    for (unsigned char c : utf8_to_cp437(name_utf8, '?'))
        if (printable(c)) name += static_cast<char>(c);
    // "@Board" always whole, so that two boards' Annas stay two.
    const std::size_t room = kMaxSpeaker > board.size() + 1 ? kMaxSpeaker - board.size() - 1 : 0;
    // With a 10-byte board name, 53 bytes remain for the caller's. From 63 bytes on the room is 0
    // and only "@" and the board are left, uncut, so the result can exceed kMaxSpeaker.
    if (name.size() > room) name.resize(room);
    return name + "@" + std::string(board);
}

RemoteWriter::RemoteWriter(Language language) : language_(language) {}

std::string RemoteWriter::keys(const WireMessage& m) {
    if (!fresh(m)) return {};
    Caller& caller = caller_of(m);
    // Keys are shown only for the line right after the last finished one; keys of any other line
    // add nothing.
    if (m.line != caller.done + 1) return {};
    const std::string text = utf8_to_cp437(m.text, '?');
    // Offsets count bytes after the conversion to CP437, not UTF-8 bytes, and include backspaces
    // and bytes that cleaned() drops. That is why `shown` can't be derived from the length of
    // `typed`.
    const std::size_t end_at = m.at + text.size();
    // Only what continues exactly where the shown part stops: lost keys
    // wait for the line, doubled ones add nothing.
    if (m.at > caller.shown || caller.shown > end_at) return {};
    // With 5 bytes shown, a message at 3 holding 5 bytes ends at 8: its first 2 are skipped and
    // the last 3 go out.
    std::string out = speak(speaker_name(m.name, m.board), caller,
                            std::string_view(text).substr(caller.shown - m.at), m.end);
    caller.shown = static_cast<std::uint32_t>(end_at);
    if (m.end) {
        // Once the keys have ended the line, line() drops the whole copy of it that follows.
        caller.done = m.line;
        caller.shown = 0;
    }
    return out;
}

std::string RemoteWriter::line(const WireMessage& m) {
    if (!fresh(m)) return {};
    Caller& caller = caller_of(m);
    if (m.line <= caller.done) return {};
    const std::string speaker = speaker_name(m.name, m.board);
    const std::string text = utf8_to_cp437(m.text, '?');
    std::string out;
    if (m.line == caller.done + 1) {
        std::string whole;
        // Only the side effect is wanted: `whole` becomes the line as it stands after erasing, the
        // same form in which left() stored `cut`.
        cleaned(whole, text);
        if (caller.cut.empty() || whole != caller.cut)
            out =
                speak(speaker, caller,
                      std::string_view(text).substr(std::min<std::size_t>(caller.shown, text.size())), true);
    } else {
        // Lines in between were missed, so whatever is shown belongs to an older line; it is ended
        // first and this one is then written in full.
        out = finish(speaker, caller);
        out += speak(speaker, caller, text, true);
    }
    caller.done = m.line;
    caller.shown = 0;
    caller.cut.clear();
    return out;
}

std::string RemoteWriter::action(const WireMessage& m) {
    if (!fresh(m)) return {};
    // No space is put between name and text, so the text has to bring its own.
    return whole_line("*** " + speaker_name(m.name, m.board) + printable_only(utf8_to_cp437(m.text, '?')) +
                      " ***");
}

std::string RemoteWriter::history(const WireMessage& m) {
    if (!fresh(m)) return {};
    Caller& caller = caller_of(m);
    if (m.line <= caller.done) return {};
    caller.done = m.line;
    caller.shown = 0;
    caller.typed.clear();
    caller.cut.clear();
    const std::string speaker = speaker_name(m.name, m.board);
    const std::string text = erased(utf8_to_cp437(m.text, '?'));
    std::string out;
    if (!std::exchange(in_history_, true)) out = whole_line(kHistoryStart(language_));
    std::string shown = "[" + clock_of(m.time_ms) + "] " + speaker + ": " + text;
    // The assembled line is tested, not the text alone: "is already in chat" has no leading blank
    // of its own, but gets one from the ": " before it.
    if (looks_like_join(shown)) shown += " (" + speaker + ")";
    return out + whole_line(shown);
}

std::string RemoteWriter::end_of_history() {
    if (!std::exchange(in_history_, false)) return {};
    return whole_line(kHistoryEnd(language_));
}

std::string RemoteWriter::joined(std::string_view board, const RemoteCaller& caller) {
    return whole_line(speaker_name(caller.name, board) + std::string(kJoined(language_)));
}

std::string RemoteWriter::left(std::string_view board, std::string_view run, const RemoteCaller& caller) {
    const std::string speaker = speaker_name(caller.name, board);
    std::string out;
    // Kept, not forgotten: heartbeats missed while the hub is away end a
    // caller whose kept lines may still come, and what was shown of them
    // must not come again.
    if (auto it = callers_.find(CallerKey{std::string(board), std::string(run), caller.id}); it != callers_.end()) {
        if (it->second.shown > 0) it->second.cut = it->second.typed;
        out = finish(speaker, it->second);
    }
    return out + whole_line(formatted(kLeft(language_), speaker));
}

std::string RemoteWriter::notice(std::string_view text_cp437) {
    return whole_line(printable_only(text_cp437));
}

// Of the entries of `board` (the first part of each key), the longest
// unused goes while there are more than `most`.
template <typename Map>
static void forget_unused(Map& map, const std::string& board, std::size_t most) {
    // The other key parts stay at their defaults, which sort first, so lower_bound lands on the
    // board's first entry.
    typename Map::key_type from{};
    std::get<0>(from) = board;
    auto first = map.lower_bound(from);
    std::size_t count = 0;
    auto oldest = map.end();
    for (auto it = first; it != map.end() && std::get<0>(it->first) == board; ++it, ++count)
        if (oldest == map.end() || it->second.used < oldest->second.used) oldest = it;
    // One entry goes per call, which is enough because callers run this after each insertion. They
    // set `used` beforehand, so the new entry is the most recent and not the one picked while
    // others exist.
    if (count > most) map.erase(oldest);
}

RemoteWriter::Caller& RemoteWriter::caller_of(const WireMessage& m) {
    auto [it, added] = callers_.try_emplace(CallerKey{m.board, m.run, m.caller});
    it->second.used = ++uses_;
    if (added) {
        forget_unused(callers_, m.board, kCallersPerBoard);
        it = callers_.find(CallerKey{m.board, m.run, m.caller});
    }
    return it->second;
}

bool RemoteWriter::shown_whole(const WireMessage& m) const {
    // Looks up without caller_of(), so asking neither creates an entry nor counts as a use. An
    // unknown caller gives false.
    auto it = callers_.find(CallerKey{m.board, m.run, m.caller});
    return it != callers_.end() && m.line <= it->second.done;
}

std::string RemoteWriter::speak(std::string_view speaker, Caller& caller, std::string_view text_cp437,
                                bool end) {
    std::string bytes = cleaned(caller.typed, text_cp437);
    if (end) {
        // line_end() needs the finished line, so it runs before `typed` is cleared.
        bytes += line_end(caller.typed, speaker);
        caller.typed.clear();
    }
    // Input that leaves no bytes, such as control codes alone, prints no header and doesn't change
    // the current speaker.
    if (bytes.empty() || speaker == speaker_) return bytes;
    speaker_ = speaker;
    return "\n*** " + speaker_ + " ***\n" + bytes;
}

std::string RemoteWriter::finish(std::string_view speaker, Caller& caller) {
    if (caller.shown == 0) return {};
    caller.shown = 0;
    return speak(speaker, caller, {}, true);
}

std::string RemoteWriter::whole_line(std::string_view text) {
    // The notice breaks up the conversation, so the next typed text gets a header even from the
    // same speaker.
    speaker_.clear();
    return "\n" + std::string(text) + "\n";
}

// A message the engine brought twice, or one older than what came already.
bool RemoteWriter::fresh(const WireMessage& m) {
    auto [it, added] = runs_.try_emplace({m.board, m.run});
    it->second.used = ++uses_;
    if (added) {
        forget_unused(runs_, m.board, kRunsPerBoard);
        it = runs_.find({m.board, m.run});
    }
    Run& run = it->second;
    // Keys are counted apart from all other kinds, so a line overtaking keys doesn't make those
    // keys look old. Sequence 0 is never fresh.
    std::uint64_t& seen = channel_of(m.kind) == Channel::Keys ? run.keys_seq : run.lines_seq;
    if (m.seq <= seen) return false;
    // Asking uses the number up: a second call with the same message returns false, so each
    // handler must ask exactly once.
    seen = m.seq;
    return true;
}

}  // namespace torvel::link
