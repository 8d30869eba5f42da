// BBS door drop files: DOOR32.SYS, DOOR.SYS (GAP, 52 lines) and
// DORINFOn.DEF, as BBS software on Linux writes them. Told apart by their
// content; read leniently (CR LF or LF, short files, surrounding blanks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvel {

enum class DropFileKind { Door32Sys, DoorSys, DorInfo };

// What a drop file says; a value is missing when its line is missing or
// holds nothing usable.
struct DropFileValues {
    DropFileKind kind = DropFileKind::Door32Sys;
    std::optional<int> node;
    std::optional<std::string> name;  // code page 437, as the file has it
    std::optional<std::uint32_t> speed;
    std::optional<int> time_minutes;  // clamped to 0..1440
    // DOOR32.SYS only: the comm type and the connection's descriptor.
    int comm_type = 0;
    int handle = -1;
};

struct DropFileResult {
    DropFileValues values;
    std::string path;   // the file read, also when PATH named its folder
    std::string error;  // empty when the file was understood
};

constexpr int kMaxDropFileMinutes = 1440;
// Longer names are cut to this, as the host takes no longer ones.
constexpr std::size_t kMaxDropFileName = 35;

// `file_name` is only used for DORINFOn.DEF, whose node is in its name.
DropFileResult parse_drop_file(std::string_view content, std::string_view file_name);

// Reads the drop file PATH, or the one in the folder PATH (names matched
// case-insensitively; DOOR32.SYS before DOOR.SYS before DORINFOn.DEF, and
// of several DORINFOn.DEF the one for `node` when it is known).
DropFileResult read_drop_file(const std::string& path, std::optional<int> node = std::nullopt);

}  // namespace torvel
