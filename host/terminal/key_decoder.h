// Turns the bytes a caller's terminal sends into keys: Enter in all its
// forms becomes 13, escape sequences of keys without a character code are
// swallowed whole, and a lone Escape becomes the key 27 once nothing has
// followed it for a while. In code page 437 mode a UTF-8 character, which
// no code page 437 terminal sends, is taken as the key it stands for. No
// I/O and no clock of its own: the time is passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "host/terminal/charset.h"

namespace torvel {

// Where a terminal says its cursor is, when asked with ESC [ 6 n.
struct CursorReport {
    int row = 0;
    int column = 0;
};

class KeyDecoder {
public:
    // How long an Escape or an unfinished UTF-8 character waits for the
    // bytes that would complete it.
    static constexpr std::int64_t kLoneEscapeMs = 250;

    explicit KeyDecoder(Charset charset) : charset_(charset) {}
    // Keys already decoded stay as they are; what follows is read in `charset`.
    void set_charset(Charset charset) { charset_ = charset; }

    void feed(std::string_view bytes, std::int64_t now_ms);
    // The caller's stream has ended: what waits becomes keys at once.
    void end_of_input();
    // The next key, or 0 when none is ready.
    int take(std::int64_t now_ms);
    // A key is ready to take; bytes still waiting do not count.
    bool has_keys() const { return !keys_.empty(); }
    // Drops the next key if it is `key` and ready; says whether it did.
    bool drop_next(int key);
    // Cursor position reports come among the keys; they are taken out.
    std::optional<CursorReport> take_cursor_report();
    // When waiting bytes, an Escape or an unfinished character, turn into
    // keys, or -1 when none wait.
    std::int64_t pending_deadline() const;

private:
    // Escape and Utf8Sequence hold bytes that wait for what follows.
    enum class State { Normal, AfterCr, Escape, Csi, Ss3, Utf8Sequence };

    // A UTF-8 character begun in code page 437 mode, and the range its
    // second byte must fall in.
    struct Sequence {
        std::array<unsigned char, 4> bytes{};
        std::size_t size = 0;
        std::size_t length = 0;
        unsigned char second_min = 0, second_max = 0;
    };

    static constexpr std::size_t kMaxCsiParameters = 16;
    static constexpr std::size_t kMaxCursorReports = 4;

    void feed_byte(unsigned char byte, std::int64_t now_ms);
    void take_cursor_report_of(const std::string& parameters);
    bool continue_state(unsigned char byte);
    bool continue_escape(unsigned char byte);
    bool continue_sequence(unsigned char byte);
    void start_key(unsigned char byte, std::int64_t now_ms);
    void feed_character(unsigned char byte, std::int64_t now_ms);
    void feed_utf8(unsigned char byte);
    void begin_pending(State state, std::int64_t now_ms);
    void expire(std::int64_t now_ms);
    void release_pending();
    void push(int key) { keys_.push_back(key); }

    Charset charset_;
    State state_ = State::Normal;
    std::int64_t pending_at_ = 0;
    Sequence sequence_;
    Utf8Decoder utf8_;
    std::deque<int> keys_;
    std::deque<CursorReport> reports_;
    std::string csi_;  // the parameters of an escape sequence so far
};

}  // namespace torvel
