// Numbers typed by a caller or dropped by the sysop, read the way the C
// library's atoi reads them, but without its undefined overflow.
#pragma once

#include <climits>
#include <string_view>

namespace torvel {

// Skips leading white space, takes one sign, stops at the first non-digit;
// 0 without digits. Values beyond the range of int saturate.
constexpr int decimal_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < kLimit) value = value * 10 + (text[i] - '0');
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace torvel
