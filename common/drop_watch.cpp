#include "common/drop_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace torvel {

namespace {

// inotify only sees changes made on this machine; on these, nodes on other
// machines write to the same directory unseen.
bool is_shared_over_network(const std::string& dir) {
    constexpr unsigned long kNetworkFileSystems[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x65735546,  // FUSE (sshfs and the like)
        0x01021997,  // 9P
        0x5346414F,  // AFS
        0x00C36400,  // Ceph
        0x73757245,  // Coda
        0x564C,      // NCP
        0x7461636F,  // OCFS2
        0x01161970,  // GFS2
    };
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return true;
    for (unsigned long type : kNetworkFileSystems)
        if (static_cast<unsigned long>(fs.f_type) == type) return true;
    return false;
}

}  // namespace

DropWatch::DropWatch(const std::string& dir) {
    if (is_shared_over_network(dir)) return;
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
