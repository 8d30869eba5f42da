// The product's version, as callers see it (code page 437: the last byte is "ß").
#pragma once

#include <string_view>

namespace torvel {

inline constexpr std::string_view kVersion = "0.16\xE1";

// What --version prints: ASCII, so it reads the same under any locale.
inline constexpr std::string_view kVersionAscii = "0.16beta";
static_assert(kVersionAscii.substr(0, kVersion.size() - 1) == kVersion.substr(0, kVersion.size() - 1),
              "the two spellings of the version must name the same number");

}  // namespace torvel
