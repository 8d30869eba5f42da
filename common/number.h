// Numbers on command lines and in the environment: the whole text is
// decimal digits (no blanks, no sign: where a sign means something, as in
// "+15", the caller takes it off first), within a range.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvel {

struct NumberRange {
    long long low;
    long long high;
};

constexpr std::optional<long long> parse_number(std::string_view text, long long low, long long high) {
    // Eighteen digits always fit; more would be a typing mistake anyway.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

constexpr std::optional<long long> parse_number(std::string_view text, NumberRange range) {
    return parse_number(text, range.low, range.high);
}

// "0 to 1440"
inline std::string range_text(NumberRange range) {
    return std::to_string(range.low) + " to " + std::to_string(range.high);
}

// Why `text` was refused: "seconds from 0 to 86400, not 5x" (`unit` may be empty).
inline std::string number_refused(std::string_view unit, NumberRange range, std::string_view text) {
    std::string why(unit);
    if (!why.empty()) why += ' ';
    return why + "from " + range_text(range) + ", not " + std::string(text);
}

}  // namespace torvel
