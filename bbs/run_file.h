// While torvel-bbs serves, "torvel-bbs.run" in its drop directory says so:
// its process and where it listens. The sysop's commands read it to say so
// when they look in a drop directory that no server uses, which is what a
// missing or different TORVEL_DROP_DIR looks like.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/drop_files.h"

namespace torvel::bbs {

inline constexpr const char* kRunFileName = drop_file_base(DropFile::ServerRun);
// A pid, a start time and an address: a run file is never longer.
inline constexpr std::size_t kRunFileMax = 320;

struct ServerRun {
    pid_t pid = 0;
    // When that process started (clock ticks after boot), so that a reused
    // process id does not pass for the server.
    std::uint64_t process_start = 0;
    std::string listen;  // "127.0.0.1:2323"
};

std::string format_server_run(const ServerRun& run);
std::optional<ServerRun> parse_server_run(const std::string& text);

bool publish_server_run(const DropDir& drop, const ServerRun& run);
// The run file of a server whose process still runs; none when the file is
// absent, unreadable or stale.
std::optional<ServerRun> live_server_run(const DropDir& drop);
// Removes the run file when it is `own`'s.
void remove_server_run(const DropDir& drop, pid_t own);

}  // namespace torvel::bbs
