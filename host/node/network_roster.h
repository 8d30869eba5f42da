// The callers on other boards, as torvel-link lists them in the drop
// directory for the who lists: its node, then one "Anna@Board" a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel {

class DropDir;

struct NetworkRoster {
    int node = 0;                       // the bridge's node
    std::vector<std::string> speakers;  // code page 437, no control bytes
};

// Anyone may leave a file under the name: what it says is bounded well above
// what a bridge writes.
inline constexpr std::size_t kNetworkRosterMax = 64 * 1024;
inline constexpr std::size_t kNetworkSpeakersMax = 1000;
inline constexpr std::size_t kNetworkSpeakerBytes = 80;

// Nothing unless the first line is "node N".
std::optional<NetworkRoster> parse_network_roster(std::string_view text);
// Nothing either when the bridge's node record is missing or stale: a roster
// left behind by a bridge that died lists nobody.
std::optional<NetworkRoster> read_network_roster(const DropDir& drop);

}  // namespace torvel
