// The host's formatted print, kept apart so it can be tested alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace torvel {

struct PrintValue {
    enum class Kind { Text, Number } kind;
    std::string_view text;
    std::int64_t number = 0;

    PrintValue(std::string_view s) : kind(Kind::Text), text(s) {}
    PrintValue(const std::string& s) : kind(Kind::Text), text(s) {}
    PrintValue(const char* s) : kind(Kind::Text), text(s) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    PrintValue(T n) : kind(Kind::Number), number(static_cast<std::int64_t>(n)) {}
};

// %s takes text, %c a number as one byte, %i a number in decimal.
// A missing value prints nothing; an unknown directive prints as it stands.
std::string format_print(std::string_view format, std::initializer_list<PrintValue> values);

}  // namespace torvel
