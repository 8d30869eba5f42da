// Numbers on torvel-bbs's command lines: decimal digits only (no sign, no
// blanks), within a range.
#pragma once

#include <optional>
#include <string_view>

namespace torvel::bbs {

std::optional<long long> parse_number(std::string_view text, long long low, long long high);

}  // namespace torvel::bbs
