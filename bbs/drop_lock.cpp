/*
 * Polls for an exclusive flock, as a blocking one has no time limit. The lock belongs to the open
 * file, so file_ must live as long as it is needed.
 */
#include "bbs/drop_lock.h"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>

#include "common/drop_dir.h"

namespace torvel::bbs {
namespace {

constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

DropLock::DropLock(const DropDir& drop, std::int64_t wait_ms)
    : file_(drop.open_for_append(drop.file(kLockFileName))) {
    if (!file_) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (::flock(file_.fd(), LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        // Tested after the attempt: even a wait of 0 tries once.
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace torvel::bbs
