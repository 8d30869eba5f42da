// The key values with a meaning of their own.
#pragma once

namespace torvel {

inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;

}  // namespace torvel
