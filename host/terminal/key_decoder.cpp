#include "host/terminal/key_decoder.h"

#include "host/terminal/keys.h"

namespace torvel {
namespace {

// Well-formed UTF-8 as Unicode tabulates it: the lead byte fixes the length
// and how far the second byte may range, which keeps out overlong forms,
// surrogates and anything past U+10FFFF.
struct LeadByte {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_min, second_max;
};

constexpr LeadByte kLeadBytes[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const LeadByte* lead_byte(unsigned char byte) {
    for (const LeadByte& lead : kLeadBytes)
        if (byte >= lead.first && byte <= lead.last) return &lead;
    return nullptr;
}

char32_t code_point(const unsigned char* bytes, std::size_t length) {
    char32_t code = bytes[0] & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (bytes[i] & 0x3Fu);
    return code;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::int64_t now_ms) {
    for (unsigned char b : bytes) feed_byte(b, now_ms);
}

void KeyDecoder::feed_byte(unsigned char byte, std::int64_t now_ms) {
    // What waited long enough was keys, whatever comes after.
    expire(now_ms);
    if (!continue_state(byte)) start_key(byte, now_ms);
}

// Whether the byte belonged to what the state had begun.
bool KeyDecoder::continue_state(unsigned char byte) {
    switch (state_) {
    case State::AfterCr:
        state_ = State::Normal;
        return byte == '\n' || byte == 0;
    case State::Escape:
        return continue_escape(byte);
    case State::Csi:
        // Parameters and intermediates run until the final byte.
        if (byte < 0x40 || byte > 0x7E) {
            if (csi_.size() < kMaxCsiParameters) csi_ += static_cast<char>(byte);
            return true;
        }
        state_ = State::Normal;
        if (byte == 'R') take_cursor_report_of(csi_);
        return true;
    case State::Ss3:
        state_ = State::Normal;
        return true;
    case State::Utf8Sequence:
        return continue_sequence(byte);
    case State::Normal:
        break;
    }
    return false;
}

bool KeyDecoder::continue_escape(unsigned char byte) {
    if (byte == '[') {
        state_ = State::Csi;
        csi_.clear();
        return true;
    }
    if (byte == 'O') {
        state_ = State::Ss3;
        return true;
    }
    release_pending();
    return false;
}

bool KeyDecoder::continue_sequence(unsigned char byte) {
    bool second = sequence_.size == 1;
    unsigned char min = second ? sequence_.second_min : 0x80;
    unsigned char max = second ? sequence_.second_max : 0xBF;
    if (byte < min || byte > max) {
        // The breaking byte is read afresh; it may begin a character itself.
        release_pending();
        return false;
    }
    sequence_.bytes[sequence_.size++] = byte;
    if (sequence_.size < sequence_.length) return true;
    // A character without a code page 437 form is more likely code page 437
    // text typed fast ("ßÄÖ" is E1 8E 99) than what the caller meant.
    if (auto cp437 = unicode_to_cp437(code_point(sequence_.bytes.data(), sequence_.length))) {
        state_ = State::Normal;
        push(*cp437);
    } else {
        release_pending();
    }
    return true;
}

void KeyDecoder::start_key(unsigned char byte, std::int64_t now_ms) {
    switch (byte) {
    case kKeyEscape:
        begin_pending(State::Escape, now_ms);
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
        feed_character(byte, now_ms);
    }
}

void KeyDecoder::feed_character(unsigned char byte, std::int64_t now_ms) {
    if (charset_ == Charset::Utf8) {
        feed_utf8(byte);
        return;
    }
    const LeadByte* lead = lead_byte(byte);
    if (!lead) {
        push(byte);
        return;
    }
    sequence_ = {{byte}, 1, lead->length, lead->second_min, lead->second_max};
    begin_pending(State::Utf8Sequence, now_ms);
}

void KeyDecoder::feed_utf8(unsigned char byte) {
    if (byte < 0x80 && !utf8_.in_sequence()) {
        push(byte);
        return;
    }
    if (auto code = utf8_.feed(byte))
        if (auto cp437 = unicode_to_cp437(*code)) push(*cp437);
}

void KeyDecoder::begin_pending(State state, std::int64_t now_ms) {
    state_ = state;
    pending_at_ = now_ms;
}

void KeyDecoder::expire(std::int64_t now_ms) {
    std::int64_t deadline = pending_deadline();
    if (deadline >= 0 && now_ms >= deadline) release_pending();
}

// Waiting bytes become the keys they are on their own.
void KeyDecoder::release_pending() {
    if (state_ == State::Escape) push(kKeyEscape);
    if (state_ == State::Utf8Sequence)
        for (std::size_t i = 0; i < sequence_.size; ++i) push(sequence_.bytes[i]);
    state_ = State::Normal;
}

void KeyDecoder::end_of_input() {
    release_pending();
    utf8_ = Utf8Decoder();
}

// "row;column", as a terminal answers where its cursor is.
void KeyDecoder::take_cursor_report_of(const std::string& parameters) {
    std::size_t semicolon = parameters.find(';');
    if (semicolon == std::string::npos) return;
    auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    auto row = number(std::string_view(parameters).substr(0, semicolon));
    auto column = number(std::string_view(parameters).substr(semicolon + 1));
    // Only a probe asks for them; a caller who sends them unasked keeps
    // just the last few.
    if (row && column) reports_.push_back(CursorReport{*row, *column});
    if (reports_.size() > kMaxCursorReports) reports_.pop_front();
}

std::optional<CursorReport> KeyDecoder::take_cursor_report() {
    if (reports_.empty()) return std::nullopt;
    CursorReport report = reports_.front();
    reports_.pop_front();
    return report;
}

bool KeyDecoder::drop_next(int key) {
    if (keys_.empty() || keys_.front() != key) return false;
    keys_.pop_front();
    return true;
}

int KeyDecoder::take(std::int64_t now_ms) {
    expire(now_ms);
    if (keys_.empty()) return 0;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

std::int64_t KeyDecoder::pending_deadline() const {
    bool waiting = state_ == State::Escape || state_ == State::Utf8Sequence;
    return waiting ? pending_at_ + kLoneEscapeMs : -1;
}

}  // namespace torvel
