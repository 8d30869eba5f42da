#include "common/drop_watch.h"

#include <cstdint>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace torvel {

namespace {

// The directory's own end: removed, moved away, or its watch gone with its
// file system (IN_IGNORED comes unasked).
constexpr std::uint32_t kWatchEnded = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr std::uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                   IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr auto kLookInterval = std::chrono::seconds(1);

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

void arm_timer(int fd, std::chrono::seconds after) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count());
    ::timerfd_settime(fd, 0, &when, nullptr);
}

}  // namespace

DropWatch::DropWatch(const std::string& dir) : dir_(dir) {
    if (is_shared_over_network(dir)) return;
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return;
    watch_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kChanges);
    if (watch_ < 0) stop_watching();
}

DropWatch::~DropWatch() { stop_watching(); }

void DropWatch::stop_watching() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (retry_fd_ >= 0) ::close(retry_fd_);
    inotify_fd_ = retry_fd_ = watch_ = -1;
}

bool DropWatch::take_changes() {
    if (inotify_fd_ < 0) return true;
    bool changed = read_events();
    if (!directory_gone()) return changed;
    look_for_directory();
    return true;
}

std::vector<DropWatch::DirectoryEvent> DropWatch::take_directory_events() {
    std::vector<DirectoryEvent> taken;
    taken.swap(events_);
    return taken;
}

bool DropWatch::read_events() {
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(inotify_fd_, buffer, sizeof buffer)) > 0) {
        any = true;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (watch_ >= 0 && event->wd == watch_ && (event->mask & kWatchEnded)) lose_directory();
            // Events were lost, the directory's end among them perhaps: a
            // directory made anew at the path has another watch.
            if ((event->mask & IN_Q_OVERFLOW) && watch_ >= 0 &&
                ::inotify_add_watch(inotify_fd_, dir_.c_str(), kChanges) != watch_)
                lose_directory();
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return any;
}

void DropWatch::lose_directory() {
    // A directory moved away is still watched where it went.
    ::inotify_rm_watch(inotify_fd_, watch_);
    watch_ = -1;
    events_.push_back(DirectoryEvent::Removed);
    if (retry_fd_ < 0) retry_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    next_look_ = std::chrono::steady_clock::now();
}

void DropWatch::look_for_directory() {
    if (retry_fd_ >= 0) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] ssize_t ignored = ::read(retry_fd_, &expirations, sizeof expirations);
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return;
    // The timer is armed after the time is taken, so that it never wakes
    // the caller before the next look is due.
    next_look_ = now + kLookInterval;
    watch_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kChanges);
    if (watch_ < 0) {
        if (retry_fd_ >= 0) arm_timer(retry_fd_, kLookInterval);
        return;
    }
    events_.push_back(DirectoryEvent::Back);
    if (retry_fd_ >= 0) arm_timer(retry_fd_, std::chrono::seconds(0));
    if (is_shared_over_network(dir_)) stop_watching();
}

}  // namespace torvel
