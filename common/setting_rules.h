// What a setting may be, the same on a command line and in the config file.
#pragma once

#include <string>
#include <vector>

#include "common/node.h"
#include "common/number.h"

namespace torvel {

inline constexpr NumberRange kIdleSecondsRange{0, 24 * 3600};
// Lines of torvel-bbs: the nodes the chat reaches.
inline constexpr NumberRange kLinesRange{1, kLastScannedNode};
inline constexpr NumberRange kPerAddressRange{0, kLastScannedNode};
// Minutes each caller of torvel-bbs gets: up to what drop files allow, and
// at least one, or nobody could get past the login.
inline constexpr NumberRange kBbsMinutesRange{1, 1440};
// The bridge's node: one the chats scan.
inline constexpr NumberRange kLinkNodeRange{1, kLastScannedNode};
inline constexpr NumberRange kHeartbeatSecondsRange{1, 60};
inline constexpr NumberRange kPortRange{1, 65535};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (127.0.0.1); false when it is none of
// these.
bool split_listen_address(const std::string& text, std::string& host, std::string& port);

// The words of a list separated by blanks or commas: "a:1, b:2".
std::vector<std::string> list_words(const std::string& text);

}  // namespace torvel
