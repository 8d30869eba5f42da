/*
 * Reads the list of callers on other boards and decides whether it still counts.
 * parse_network_roster() judges and bounds the text alone; read_network_roster() then asks the
 * node record of the bridge named there whether that bridge is still running.
 */
#include "host/node/network_roster.h"

#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"
#include "common/number.h"
#include "host/node/node_record.h"

namespace torvel {
namespace {

std::string bounded_speaker(std::string_view line) {
    std::string out;
    // Cuts first, then puts one '?' for each control byte, so the result never exceeds the bound.
    for (unsigned char c : line.substr(0, kNetworkSpeakerBytes))
        out += c < 32 || c == 127 ? '?' : static_cast<char>(c);
    return out;
}

std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<NetworkRoster> parse_network_roster(std::string_view text) {
    std::vector<std::string> lines = split_lines_keeping_ends(text);
    if (lines.empty()) return std::nullopt;
    std::string_view first = without_line_end(lines[0]);
    if (!first.starts_with("node ")) return std::nullopt;
    // Done before the cut below, which may drop the very line `first` points into. "node 7" leaves
    // "7" here; a number outside the range rejects the whole file.
    auto node = parse_number(first.substr(5), 1, kHighestNode);
    if (!node) return std::nullopt;
    // A file cut by the bound ends in part of a name.
    if (text.size() >= kNetworkRosterMax && lines.back().back() != '\n') lines.pop_back();
    NetworkRoster roster;
    roster.node = static_cast<int>(*node);
    // Empty lines are skipped and do not count towards the limit; speakers beyond it are left out.
    for (std::size_t i = 1; i < lines.size() && roster.speakers.size() < kNetworkSpeakersMax; ++i)
        if (std::string_view line = without_line_end(lines[i]); !line.empty())
            roster.speakers.push_back(bounded_speaker(line));
    return roster;
}

std::optional<NetworkRoster> read_network_roster(const DropDir& drop) {
    auto text = drop.read_file(drop_file_path(drop, DropFile::Network), kNetworkRosterMax);
    if (!text) return std::nullopt;
    auto roster = parse_network_roster(*text);
    if (!roster) return std::nullopt;
    auto record = read_node_record(drop, roster->node);
    if (!record || record->stale) return std::nullopt;
    return roster;
}

}  // namespace torvel
