/*
 * Turns the hub's lines into packets and packets into meanings, and makes callers' names and text
 * fit what a packet may carry. Incoming bytes go through LineSplitter::feed, then parse, then
 * classify, which hands packets from the hub's own user to from_server and turns the rest into a
 * Heard. Outgoing text goes through to_ascii, strip_pipe_codes and wrap, and format joins the
 * fields last. format escapes nothing, so a field has to be free of tildes and line ends before it
 * gets there. LineSplitter alone keeps state between calls.
 */
#include "link/mrc.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace torvel::link::mrc {
namespace {

// parse fills this many slots and moves them into Packet by position, so this number, the order of
// Packet's members and the order in format have to change together.
constexpr std::size_t kFields = 7;
constexpr std::size_t kMaxToken = 32;

// Code page 437 from 128 on, as plain ASCII: what a reader would write who
// had only a typewriter. "?" for what has no such spelling.
// clang-format off
constexpr std::array<const char*, 128> kHighHalf = {
    "C",  "ue", "e",  "a",  "ae", "a",  "a",  "c",  "e",  "e",  "e",   "i",  "i",   "i",   "Ae", "A",   // 128
    "E",  "ae", "AE", "o",  "oe", "o",  "u",  "u",  "y",  "Oe", "Ue",  "c",  "L",   "Y",   "Pt", "f",   // 144
    "a",  "i",  "o",  "u",  "n",  "N",  "a",  "o",  "?",  "-",  "-",   "1/2", "1/4", "!",  "<<", ">>",  // 160
    "?",  "?",  "?",  "|",  "+",  "+",  "+",  "+",  "+",  "+",  "|",   "+",  "+",   "+",   "+",  "+",   // 176
    "+",  "+",  "+",  "+",  "-",  "+",  "+",  "+",  "+",  "+",  "+",   "+",  "+",   "=",   "+",  "+",   // 192
    "+",  "+",  "+",  "+",  "+",  "+",  "+",  "+",  "+",  "+",  "+",   "?",  "?",   "?",   "?",  "?",   // 208
    "a",  "ss", "G",  "pi", "S",  "s",  "u",  "t",  "Ph", "Th", "O",   "d",  "?",   "ph",  "e",  "?",   // 224
    "=",  "+-", ">=", "<=", "?",  "?",  "/",  "=",  "o",  ".",  ".",   "?",  "n",   "2",   "?",  " ",   // 240
};
// clang-format on

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool starts_with_name(std::string_view text, std::string_view name) {
    // The size check keeps the cut within the text, and same_name ignores case, so "<ANNA> hi"
    // starts with "<Anna>".
    return text.size() >= name.size() && same_name(text.substr(0, name.size()), name);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The nick a server's notice is about: "- Anna has arrived." names Anna.
std::string nick_in_notice(std::string_view text) {
    text = trim_blanks(text);
    if (text.starts_with("-")) text = trim_blanks(text.substr(1));
    return std::string(text.substr(0, text.find(' ')));
}

Heard notice(const Packet& p, std::string_view room) {
    Heard heard;
    const std::string text = strip_pipe_codes(p.body);
    // The room a notice is sent to decides, and the sender's room only where that is empty. A
    // notice that names neither is taken to be about our room.
    const std::string_view notice_room = p.to_room.empty() ? std::string_view(p.from_room) : p.to_room;
    if (!notice_room.empty() && !same_name(room_name(notice_room), room)) return heard;
    const bool by_server = p.from_user.empty() || p.from_user == kServer;
    // A notice from the server names its subject in the text; one from a user is about that user,
    // and only then is the site known.
    heard.nick = by_server ? nick_in_notice(text) : p.from_user;
    heard.site = by_server ? std::string() : p.from_site;
    // The kind is still Nothing here, so the nick already filled in has no effect.
    if (!valid_name(heard.nick)) return heard;
    if (contains(text, "left the room") || contains(text, "left the server")) {
        heard.kind = Heard::Kind::Left;
    } else if (std::size_t at = text.find("just joined room"); at != std::string::npos) {
        // Into ours, or from ours into another.
        std::string named = room_name(trim_blanks(std::string_view(text).substr(at + 16)));
        while (!named.empty() && !word_char(named.back()) && named.back() != '-') named.pop_back();
        // "- Anna just joined room #lobby." leaves "#lobby." after the 16 characters of the
        // phrase, "lobby." after room_name and "lobby" once the full stop is trimmed. If no room
        // is left, the arrival counts as one in ours.
        heard.kind = named.empty() || same_name(named, room) ? Heard::Kind::Arrived : Heard::Kind::Left;
    } else if (contains(text, "has arrived")) {
        heard.kind = Heard::Kind::Arrived;
    }
    return heard;
}

Heard from_server(const Packet& p, std::string_view room) {
    Heard heard;
    if (p.body == "PING" || p.body == "ping") {
        heard.kind = Heard::Kind::Ping;
    } else if (p.body.starts_with("USERLIST:")) {
        heard.kind = Heard::Kind::UserList;
        std::string_view list = std::string_view(p.body).substr(9);
        // An empty piece, such as the one after a last comma or between two, fails valid_name and
        // is passed over: "Anna,,Bob," gives Anna and Bob. Setting the position one past the end
        // is what stops the loop.
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t end = std::min(list.find(',', at), list.size());
            std::string nick = strip_pipe_codes(trim_blanks(list.substr(at, end - at)));
            if (valid_name(nick)) heard.nicks.push_back(std::move(nick));
            at = end + 1;
        }
    } else if (p.to_user == kNotMe) {
        heard = notice(p, room);
    }
    return heard;
}

}  // namespace

std::optional<Packet> parse(std::string_view line) {
    if (line.ends_with("\n")) line.remove_suffix(1);
    if (line.ends_with("\r")) line.remove_suffix(1);
    // The length is measured without the line end, and the last field needs its own tilde like the
    // others, which tells a whole packet from a cut one.
    if (line.size() > kMaxLineBytes || !line.ends_with("~")) return std::nullopt;
    line.remove_suffix(1);
    std::array<std::string, kFields> fields;
    std::size_t n = 0;
    // "a~b~c~d~e~f~g~" has lost its last tilde by now, gives seven pieces and stops with n at 6. A
    // tilde inside the body makes an eighth piece, and n is checked before the store so that this
    // is refused and not written past the array.
    for (std::size_t at = 0;; ++n) {
        std::size_t end = line.find('~', at);
        if (n == kFields) return std::nullopt;
        fields[n] =
            std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (n != kFields - 1) return std::nullopt;
    return Packet{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
                  std::move(fields[4]), std::move(fields[5]), std::move(fields[6])};
}

std::string format(const Packet& p) {
    return p.from_user + "~" + p.from_site + "~" + p.from_room + "~" + p.to_user + "~" + p.to_site + "~" +
           p.to_room + "~" + p.body + "~\n";
}

namespace {

bool pipe_code_at(std::string_view text, std::size_t i) {
    // The last character of a code may be the last of the text, so "|07" alone is a code, while
    // "|0" at the end stays as text.
    return text[i] == '|' && i + 2 < text.size() && word_char(text[i + 1]) && word_char(text[i + 2]);
}

std::string strip_once(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pipe_code_at(text, i))
            i += 2;
        else
            out += text[i];
    }
    return out;
}

}  // namespace

std::string strip_pipe_codes(std::string_view text) {
    // "||1212" becomes "|12" in the first pass, since the first bar is followed by no word
    // character, and nothing in the second. A pass that changes the text also shortens it, so the
    // loop ends.
    std::string out = strip_once(text);
    // A code may hide another: "||1212".
    for (std::string again; (again = strip_once(out)) != out;) out = std::move(again);
    return out;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    // The range leaves out the blank and the tilde that ends a field. Bytes from 128 on fail it
    // whether char is signed or not.
    for (std::size_t i = 0; i < name.size(); ++i)
        if (name[i] < 33 || name[i] > 125 || pipe_code_at(name, i)) return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string to_ascii(std::string_view cp437) {
    std::string out;
    for (unsigned char c : cp437) {
        // One byte can become up to three characters: 129 gives "ue" and 171 gives "1/2". Length
        // limits therefore have to be applied to the result and not to the input.
        if (c >= 128)
            out += kHighHalf[c - 128];
        else if (c == '~')
            out += '-';
        else if (c >= 32 && c < 127)
            out += static_cast<char>(c);
    }
    return out;
}

std::string user_name(std::string_view cp437) {
    std::string name;
    // Codes go before bars are replaced: "|07Anna" becomes "Anna", where the other order would
    // leave "!07Anna".
    for (char c : strip_pipe_codes(to_ascii(cp437))) {
        if (name.size() == kMaxName) break;
        if (c == ' ') c = '_';
        if (c == '|') c = '!';
        if (c >= 33 && c <= 125) name += c;
    }
    return name.empty() ? "Caller" : name;
}

std::string room_name(std::string_view text) {
    std::string room;
    for (char c : strip_pipe_codes(text)) {
        // A "#" is dropped only while nothing has been kept, so "##Lobby" gives "lobby" and "a#b"
        // stays as it is.
        if (room.empty() && c == '#') continue;
        if (room.size() == kMaxName) break;
        if (c >= 33 && c <= 125) room += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return room;
}

std::string apply_backspaces(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c != '\b')
            out += c;
        else if (!out.empty())
            out.pop_back();
    }
    return out;
}

std::vector<std::string> wrap(std::string_view prefix, std::string_view text) {
    std::vector<std::string> bodies;
    // What the prefix leaves of kMaxBody, and at least 1 so that the loop below moves on with any
    // prefix.
    const std::size_t room = kMaxBody > prefix.size() ? kMaxBody - prefix.size() : 1;
    text = trim_blanks(text);
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (cut > room) {
            // At the last blank that fits, unless that leaves a stub.
            std::size_t blank = text.rfind(' ', room);
            // For the nick Anna the prefix has 19 characters, which leaves 121. A blank at 61 to
            // 121 is the cut; with none there, the word is split at 121. The blank itself may sit
            // at 121 because it is trimmed off the piece.
            cut = blank != std::string_view::npos && blank > room / 2 ? blank : room;
        }
        bodies.push_back(std::string(prefix) + std::string(trim_blanks(text.substr(0, cut))));
        text = trim_blanks(text.substr(cut));
    }
    return bodies;
}

std::string nick_prefix(std::string_view nick) { return "|03<|11" + std::string(nick) + "|03>|07 "; }

std::string board_token(std::string_view site) {
    std::string token;
    for (char c : strip_pipe_codes(site)) {
        if (token.size() == kMaxToken) break;
        // Replacing and not dropping keeps the length: "my.board" becomes "my_board". Different
        // sites can share a token this way, which is why classify compares tokens too.
        token += word_char(c) || c == '-' ? c : '_';
    }
    return token.empty() ? std::string(kUnknownSite) : token;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string shown_text(std::string_view body, std::string_view nick, bool is_private) {
    std::string plain;
    for (char c : strip_pipe_codes(body))
        if (c >= 32 && c <= 125) plain += c;
    std::string_view text = trim_blanks(plain);
    // Only one such prefix is taken off, and only the sender's own, so a quoted "<Bob>" in a line
    // of Anna's stays.
    if (const std::string own = "<" + std::string(nick) + ">"; !nick.empty() && starts_with_name(text, own))
        text = trim_blanks(text.substr(own.size()));
    if (is_private && starts_with_name(text, "(Private)")) text = trim_blanks(text.substr(9));
    return std::string(text);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        // No more than kMaxLineBytes + 2 bytes of a piece are copied: enough to tell that a line
        // is too long without keeping the whole of it.
        partial_.append(bytes.substr(0, std::min(end, kMaxLineBytes + 2)));
        // This line end closes a line being skipped as well, so the flag is cleared whatever the
        // size test says. The one byte over the limit leaves room for a "\r": 512 bytes and "\r"
        // pass, 513 bytes without it are refused two lines down.
        if (!std::exchange(skipping_, false) && partial_.size() <= kMaxLineBytes + 1) {
            if (partial_.ends_with("\r")) partial_.pop_back();
            if (partial_.size() <= kMaxLineBytes) lines.push_back(partial_);
        }
        partial_.clear();
    }
    if (!skipping_) partial_.append(bytes.substr(0, std::min(bytes.size(), kMaxLineBytes + 2)));
    // An unfinished line that is already too long is forgotten here, and the flag makes the next
    // feed drop the rest of it up to its "\n".
    if (partial_.size() > kMaxLineBytes + 1) {
        partial_.clear();
        skipping_ = true;
    }
    return lines;
}

void LineSplitter::clear() {
    partial_.clear();
    skipping_ = false;
}

Heard classify(const Packet& p, std::string_view site, std::string_view room) {
    if (p.from_user == kServer) return from_server(p, room);
    Heard heard;
    if (p.from_user == kClient || !valid_name(p.from_user)) return heard;
    if (!p.from_site.empty() && !valid_name(p.from_site)) return heard;
    // The hub sends our own callers' lines back to us, and those must not show up twice. Two sites
    // with the same token would be one board to the bridge, so the other one is left out too.
    if (same_name(p.from_site, site) || board_token(p.from_site) == board_token(site)) return heard;
    if (p.to_user == kNotMe) return notice(p, room);
    heard.nick = p.from_user;
    heard.site = p.from_site;
    // Of what other users send to the server only the logoff matters here.
    if (p.to_user == kServer) {
        if (p.body == "LOGOFF") heard.kind = Heard::Kind::Left;
        return heard;
    }
    if (p.to_user.empty()) {
        // Room names are made alike first, so "#Lobby" and "lobby" are the same room.
        if (!same_name(room_name(p.to_room), room)) return heard;
        heard.text = shown_text(p.body, p.from_user, false);
        if (!heard.text.empty()) heard.kind = Heard::Kind::Room;
        return heard;
    }
    // An empty target site, "ALL" or our own lets a private message through. Whether a caller of
    // that name is really here is for the engine to find out.
    if (p.to_user == kClient || (!p.to_site.empty() && p.to_site != "ALL" && !same_name(p.to_site, site)))
        return heard;
    heard.to = p.to_user;
    heard.text = shown_text(p.body, p.from_user, true);
    if (!heard.text.empty()) heard.kind = Heard::Kind::Private;
    return heard;
}

}  // namespace torvel::link::mrc
