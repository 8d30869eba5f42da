// What bridges say to one another: one JSON object per message, UTF-8,
// with its version, its board and the sender's own sequence numbers, so
// that any engine that carries bytes on subjects can carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::link {

inline constexpr int kWireVersion = 1;
// No message of ours comes near this; a larger one is not decoded.
inline constexpr std::size_t kMaxPayload = 8192;
// A board's name: a subject token, 1 to 32 of A-Z a-z 0-9 _ -.
inline constexpr std::size_t kMaxBoardName = 32;
inline constexpr std::size_t kMaxCallerName = 64;  // bytes of UTF-8
// In one presence: a board's chat has its nodes' callers, an MRC site a few more.
inline constexpr std::size_t kMaxCallers = 64;
inline constexpr std::size_t kMaxId = 64;          // bytes of a run's or a caller's id
// In characters, which are code page 437 bytes at either end: a line's
// typed bytes (a longer line is sent as finished at this length), and a
// macro's text after the name.
inline constexpr std::size_t kMaxLine = 500;
inline constexpr std::size_t kMaxActionText = 1024;
// A heartbeat interval: at most this many milliseconds.
inline constexpr std::uint32_t kMaxInterval = 600'000;

bool valid_board_name(std::string_view name);

struct RemoteCaller {
    std::string id;    // the caller within the sender's run
    std::string name;  // UTF-8
};

// Each kind is a channel of its own, and each channel counts its own
// sequence: keys go out live and may be lost; lines and actions are kept by
// the engine; presence comes as a heartbeat.
enum class Channel { Keys, Lines, Presence };

struct WireMessage {
    enum class Kind { Keys, Line, Action, Presence, Private };
    Kind kind = Kind::Keys;
    std::string board;
    // The sender bridge's run (random, new at each start): its sequence
    // numbers start again at 1 with it.
    std::string run;
    std::uint64_t seq = 0;
    std::int64_t time_ms = 0;  // the sender's clock, for the history's times

    // Keys, Line, Action, Private.
    std::string caller;  // RemoteCaller::id
    std::string name;    // UTF-8
    // Keys: the line being typed (1, 2, ... per caller); Line: the number of
    // the line finished; Action: the number of the caller's next line.
    std::uint32_t line = 0;
    std::uint32_t at = 0;  // Keys: where in the line's typed bytes `text` begins
    // UTF-8. Keys: the bytes typed, Backspace as U+0008, no line end; Line:
    // every byte typed in the line, as keys sent them; Action: the macro
    // text after the caller's name.
    std::string text;
    bool end = false;  // Keys: Enter came after `text`
    // Private: the caller of the receiving board it is for (their id in the
    // receiver's own presence); `text` is one line for them alone.
    std::string to;

    // Presence: everyone in the chat on the board, and when the next comes.
    std::vector<RemoteCaller> callers;
    std::uint32_t interval_ms = 0;
    bool leaving = false;  // the bridge stops: its callers are gone now
};

Channel channel_of(WireMessage::Kind kind);

// A new run's name: random, so that a bridge started again is told apart.
std::string new_run();
// WireMessage::time_ms of now.
std::int64_t wall_ms();

std::string encode(const WireMessage& message);
// Nothing when the payload is not one message of this version: not JSON,
// too large, a field missing, of the wrong type or too long, a text that is
// not UTF-8, a board name that is no subject token.
std::optional<WireMessage> decode(std::string_view payload);

}  // namespace torvel::link
