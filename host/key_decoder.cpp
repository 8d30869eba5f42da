/*
 * Runs each byte through a small state machine and queues the keys that come out. The state lasts
 * between calls, so a sequence split over two reads is still recognised. take() hands out the
 * queue and also turns a waiting Escape into a key when its time is up; escape_deadline() says
 * when to ask again.
 */
#include "host/key_decoder.h"

#include "host/keys.h"

namespace torvel {

void KeyDecoder::feed(std::string_view bytes, std::int64_t now_ms) {
    for (unsigned char b : bytes) feed_byte(b, now_ms);
}

void KeyDecoder::feed_byte(unsigned char byte, std::int64_t now_ms) {
    switch (state_) {
    case State::AfterCr:
        state_ = State::Normal;
        // CR LF and CR NUL are one Enter. Any other byte goes on to the normal handling below, so
        // CR CR gives two.
        if (byte == '\n' || byte == 0) return;
        break;
    case State::Escape:
        // An Escape left alone long enough was a key, whatever comes after.
        if (now_ms - escape_at_ >= kLoneEscapeMs) {
            state_ = State::Normal;
            push(kKeyEscape);
            break;
        }
        if (byte == '[') {
            state_ = State::Csi;
            return;
        }
        if (byte == 'O') {
            state_ = State::Ss3;
            return;
        }
        // This byte starts no sequence, so both count: Escape and 'x' give 27 and 'x', while a
        // second Escape begins a new wait.
        state_ = State::Normal;
        push(kKeyEscape);
        break;
    case State::Csi:
        // Parameters and intermediates run until the final byte.
        if (byte >= 0x40 && byte <= 0x7E) state_ = State::Normal;
        // Escape [ 1 5 ~ gives no key: the digits lie below 0x40 and '~' ends the sequence.
        return;
    case State::Ss3:
        state_ = State::Normal;
        return;
    case State::Normal:
        break;
    }

    switch (byte) {
    case kKeyEscape:
        state_ = State::Escape;
        escape_at_ = now_ms;
        return;
    case '\r':
        state_ = State::AfterCr;
        push(kKeyEnter);
        return;
    case '\n':
        push(kKeyEnter);
        return;
    case 0:
        return;
    case 0x7F:
        // Most terminals send DEL for Backspace; the chat knows it as 8.
        push(kKeyBackspace);
        return;
    default:
        feed_character(byte);
    }
}

void KeyDecoder::feed_character(unsigned char byte) {
    // Inside a UTF-8 sequence even an ASCII byte must reach the decoder, or the unfinished
    // character would stay pending.
    if (charset_ == Charset::Cp437 || (byte < 0x80 && !utf8_.in_sequence())) {
        push(byte);
        return;
    }
    if (auto code = utf8_.feed(byte))
        if (auto cp437 = unicode_to_cp437(*code)) push(*cp437);
}

int KeyDecoder::take(std::int64_t now_ms) {
    // Keys still queued came before the Escape and must go out first.
    if (keys_.empty() && state_ == State::Escape && now_ms - escape_at_ >= kLoneEscapeMs) {
        state_ = State::Normal;
        return kKeyEscape;
    }
    if (keys_.empty()) return 0;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

std::int64_t KeyDecoder::escape_deadline() const {
    return state_ == State::Escape ? escape_at_ + kLoneEscapeMs : -1;
}

}  // namespace torvel
