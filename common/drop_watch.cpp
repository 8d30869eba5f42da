#include "common/drop_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace torvel {

DropWatch::DropWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    constexpr uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
    if (::inotify_add_watch(fd_, dir.c_str(), kChanges) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DropWatch::~DropWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DropWatch::take_changes() {
    if (fd_ < 0) return true;
    bool changed = false;
    char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) changed = true;
    return changed;
}

}  // namespace torvel
