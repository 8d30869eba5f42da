// Multi Relay Chat as its hubs speak it: one line per packet of seven
// "~"-ended fields, names and bodies in a narrow ASCII, colours as pipe
// codes. What goes out is made to fit; what comes in is told apart by its
// kind. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::link::mrc {

inline constexpr std::size_t kMaxName = 30;
inline constexpr std::size_t kMaxBody = 140;
// A hub's line longer than this is no packet of the protocol.
inline constexpr std::size_t kMaxLineBytes = 512;
// Users and sites the hub itself speaks as.
inline constexpr std::string_view kServer = "SERVER", kClient = "CLIENT", kNotMe = "NOTME";

struct Packet {
    std::string from_user, from_site, from_room, to_user, to_site, to_room, body;
    bool operator==(const Packet&) const = default;
};

// One line of the hub's, its "\n" or "\r\n" taken off or not; nothing when
// it is not seven "~"-ended fields.
std::optional<Packet> parse(std::string_view line);
// The line for the hub, "\n" ended. The fields must already keep the rules.
std::string format(const Packet& packet);

// Without "|07"-style codes: "|" and two word characters, taken out until
// none is left ("||1212" has none).
std::string strip_pipe_codes(std::string_view text);
// Whether a name from the hub keeps MRC's rules: 1 to 30 of ASCII 33-125,
// no pipe codes. Other names would not be one board's token or one
// speaker's name once taken.
bool valid_name(std::string_view name);
// Code page 437 as the ASCII 32-125 a body may hold: umlauts spelt out
// ("ä" "ae"), accents dropped, lines of boxes as + - |, the rest "?";
// control bytes go, "~" becomes "-".
std::string to_ascii(std::string_view cp437);
// A caller's name (code page 437) as an MRC user name: ASCII 33-125 with
// blanks as "_", "|" as "!" (no pipe codes), at most 30; "Caller" if
// nothing is left.
std::string user_name(std::string_view cp437);
// A room's name: as a user name, but "#" in front dropped and lower case.
std::string room_name(std::string_view text);
// Typed bytes with each Backspace taking the byte before it.
std::string apply_backspaces(std::string_view typed);
// Bodies of at most kMaxBody, each `prefix` and a piece of `text`, split at
// blanks where one is near; none for a text of blanks only.
std::vector<std::string> wrap(std::string_view prefix, std::string_view text);
// The prefix of a caller's room message: their coloured "<Nick> ".
std::string nick_prefix(std::string_view nick);
// A site as a board token, 1 to 32 of A-Z a-z 0-9 _ - ("MRC" for none).
std::string board_token(std::string_view site);
inline constexpr std::string_view kUnknownSite = "MRC";

bool same_name(std::string_view a, std::string_view b);  // MRC names ignore case
std::string lower(std::string_view text);                // ASCII only

// The hub's bytes as lines, without their ends ("\n", or "\r\n"). A line
// longer than kMaxLineBytes is skipped whole, however its pieces come.
class LineSplitter {
public:
    std::vector<std::string> feed(std::string_view bytes);
    // A new link: the end of the old one's last line will never come.
    void clear();

private:
    std::string partial_;
    bool skipping_ = false;
};

// What a packet from the hub means to a board in `room` whose site is `site`.
// Nothing of our own site (or of one that is our site as a board token),
// nothing from names that break the rules.
struct Heard {
    enum class Kind {
        Nothing,   // not ours, or nothing a caller would see
        Ping,      // the hub asks whether we are there
        UserList,  // `nicks` are in the room now
        Arrived,   // `nick` of `site` came into the room
        Left,      // `nick` left the room or the network
        Room,      // `nick` of `site` said `text` in the room
        Private,   // `nick` of `site` said `text` to `to`
    };
    Kind kind = Kind::Nothing;
    std::string nick, site, to, text;
    std::vector<std::string> nicks;
};
Heard classify(const Packet& packet, std::string_view site, std::string_view room);

// The text a caller sees of a body: pipe codes out, a leading "<Nick>" of
// the sender (and "(Private)") dropped, only ASCII 32-125.
std::string shown_text(std::string_view body, std::string_view nick, bool is_private);

}  // namespace torvel::link::mrc
