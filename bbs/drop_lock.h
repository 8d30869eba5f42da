// One lock for the whole BBS on a file of our own in the drop directory,
// "torvel.lck": a name check and the record that claims the name, or a
// sysop's check and command file, happen under it. Never on the directory
// itself, which in /tmp anybody can open and lock.
#pragma once

#include <cstdint>

#include "common/drop_files.h"
#include "common/file.h"

namespace torvel::bbs {

inline constexpr const char* kLockFileName = drop_file_base(DropFile::Lock);
inline constexpr std::int64_t kLockWaitMs = 3000;

class DropLock {
public:
    // Waits at most `wait_ms` for the lock, then gives up.
    explicit DropLock(const DropDir& drop, std::int64_t wait_ms = kLockWaitMs);
    DropLock(const DropLock&) = delete;
    DropLock& operator=(const DropLock&) = delete;

    // False when the lock file cannot be opened under the drop directory's
    // rules, or another process held the lock the whole time.
    bool held() const { return held_; }

private:
    File file_;
    bool held_ = false;
};

}  // namespace torvel::bbs
