// The product's version, as callers see it (code page 437: the last byte is "ß").
#pragma once

#include <string_view>

namespace torvel {

inline constexpr std::string_view kVersion = "0.16\xE1";

}  // namespace torvel
