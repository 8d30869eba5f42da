// While a caller is on a node, its host keeps a small record in the drop
// directory ("torvel.nd" plus the node letter) saying who is there and
// doing what; who-is-online lists read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/language.h"

namespace torvel {

class DropDir;

// What a caller is doing, as records say it and as German callers read it.
inline constexpr Text kActivityOnline{"online", "online"};
inline constexpr Text kActivityChat{"chat", "im Chat"};
inline constexpr Text kActivityMessage{"writing a message", "schreibt eine Nachricht"};
inline constexpr Text kActivityMainMenu{"main menu", "im Hauptmen\x81"};

std::string activity_shown(const std::string& recorded, Language language);

struct NodeRecord {
    int node = 0;
    std::string name;  // code page 437
    std::uint32_t speed = 0;
    std::string activity;
    pid_t pid = 0;
    std::int64_t since = 0;  // seconds since the epoch
    bool stale = false;      // its process is gone
    // When that process started (clock ticks after boot; 0 if unknown), so a
    // process id that was reused after a crash does not keep the node busy.
    std::uint64_t process_start = 0;
    // Run as a door of other BBS software, which gives the node to one
    // caller at a time: a later door may end it as a ghost.
    bool door = false;
};

std::uint64_t process_start_ticks(pid_t pid);

// What is read of a record: its seven short lines never come near this,
// and what a longer file holds past it is not looked at.
inline constexpr std::size_t kNodeRecordMax = 512;

std::string node_record_path(const DropDir& drop, int node);
std::string format_node_record(const NodeRecord& record);
std::optional<NodeRecord> parse_node_record(int node, const std::string& text);

bool publish_node_record(const DropDir& drop, const NodeRecord& record);
std::optional<NodeRecord> read_node_record(const DropDir& drop, int node);
void remove_node_record(const DropDir& drop, int node);
// Every node's record, stale ones included and marked.
std::vector<NodeRecord> read_all_node_records(const DropDir& drop);

}  // namespace torvel
