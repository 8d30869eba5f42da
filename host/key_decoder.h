// Turns the bytes a caller's terminal sends into keys: Enter in all its
// forms becomes 13, escape sequences of keys without a character code are
// swallowed whole, and a lone Escape becomes the key 27 once nothing has
// followed it for a while. No I/O and no clock of its own: the time is
// passed in.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "host/charset.h"

namespace torvel {

class KeyDecoder {
public:
    static constexpr std::int64_t kLoneEscapeMs = 250;

    explicit KeyDecoder(Charset charset) : charset_(charset) {}

    void feed(std::string_view bytes, std::int64_t now_ms);
    // The next key, or 0 when none is ready.
    int take(std::int64_t now_ms);
    // When a pending Escape turns into a key, or -1 when none is pending.
    std::int64_t escape_deadline() const;

private:
    enum class State { Normal, AfterCr, Escape, Csi, Ss3 };
    void feed_byte(unsigned char byte, std::int64_t now_ms);
    void feed_character(unsigned char byte);
    void push(int key) { keys_.push_back(key); }

    Charset charset_;
    State state_ = State::Normal;
    std::int64_t escape_at_ = 0;
    Utf8Decoder utf8_;
    std::deque<int> keys_;
};

}  // namespace torvel
