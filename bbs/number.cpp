#include "bbs/number.h"

namespace torvel::bbs {

std::optional<long long> parse_number(std::string_view text, long long low, long long high) {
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

}  // namespace torvel::bbs
