// The environment variables the programs read, checked at start the way
// options are: a value that is set must be usable, or the program refuses
// to start instead of guessing.
#pragma once

#include <optional>
#include <string>

#include "common/drop_watch.h"
#include "common/number.h"

namespace torvel {

// The drop directory all nodes share; /tmp/ when unset.
inline constexpr const char* kDropDirVariable = "TORVEL_DROP_DIR";
// How changes in the drop directory are found. Unset: inotify, or a look
// every 100 ms where the file system is one that other machines may write
// to unseen (NFS, sshfs and the like). 0: inotify only, the directory is
// this machine's alone. N: nodes on other machines write to it; look every
// N ms.
inline constexpr const char* kScanVariable = "TORVEL_SCAN_MS";
inline constexpr NumberRange kScanMs{10, 60'000};
inline constexpr int kDefaultScanMs = 100;

// 0, or kScanMs: a shorter interval would be a busy loop.
std::optional<int> parse_scan_ms(const std::string& text);
// "milliseconds: 0, or from 10 to 60000, not 5"
std::string scan_ms_refused(const std::string& text);

struct DropScan {
    DropSharing sharing = DropSharing::Auto;
    int interval_ms = kDefaultScanMs;  // between looks where the directory is shared
};

// From TORVEL_SCAN_MS; the default when it is unset or unusable.
DropScan drop_scan_from_environment();

// The first variable that is set but unusable, as an error line that names
// it ("TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not abc"), or empty.
std::string environment_problem();

}  // namespace torvel
