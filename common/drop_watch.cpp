#include "common/drop_watch.h"

#include <climits>
#include <cstdint>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace torvel {

namespace {

// The directory's own end: removed, moved away, or its watch gone with its
// file system (IN_IGNORED comes unasked).
constexpr std::uint32_t kWatchEnded = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr std::uint32_t kChanges = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                   IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr auto kLookInterval = std::chrono::seconds(1);
// A read that left less room than the largest event emptied the queue.
constexpr std::size_t kEventBuffer = 4096;
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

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

DropWatch::DropWatch(const std::string& dir, DropSharing sharing) : dir_(dir), sharing_(sharing) {
    if (shared()) return;
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return;
    watch_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(), kChanges);
    if (watch_ < 0) stop_watching();
}

DropWatch::~DropWatch() { stop_watching(); }

bool DropWatch::shared() const {
    return sharing_ == DropSharing::Shared || (sharing_ == DropSharing::Auto && is_shared_over_network(dir_));
}

void DropWatch::stop_watching() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (retry_fd_ >= 0) ::close(retry_fd_);
    inotify_fd_ = retry_fd_ = watch_ = -1;
}

bool DropWatch::take_changes() {
    any_ = wanted_ = false;
    if (inotify_fd_ < 0) return wanted_ = true;
    read_events();
    if (!directory_gone()) return any_;
    look_for_directory();
    return wanted_ = true;
}

FileChange DropWatch::take_change(std::string_view name) {
    if (inotify_fd_ < 0 || directory_gone()) return FileChange::Unknown;
    auto it = asked_.find(name);
    if (it == asked_.end()) {
        asked_.emplace(std::string(name), FileChange::None);
        return FileChange::Moved;
    }
    return std::exchange(it->second, FileChange::None);
}

std::vector<DropWatch::DirectoryEvent> DropWatch::take_directory_events() {
    std::vector<DirectoryEvent> taken;
    taken.swap(events_);
    return taken;
}

void DropWatch::read_events() {
    alignas(inotify_event) char buffer[kEventBuffer];
    for (;;) {
        ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
        if (got <= 0) return;
        any_ = true;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (watch_ >= 0 && event->wd == watch_ && (event->mask & kWatchEnded)) lose_directory();
            // Events were lost, the directory's end among them perhaps: a
            // directory made anew at the path has another watch.
            if (event->mask & IN_Q_OVERFLOW) {
                forget_everything();
                if (watch_ >= 0 && ::inotify_add_watch(inotify_fd_, dir_.c_str(), kChanges) != watch_)
                    lose_directory();
            }
            if (event->len > 0) note(event->name, event->mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (static_cast<std::size_t>(got) + kLargestEvent <= sizeof buffer) return;
    }
}

void DropWatch::note(std::string_view name, std::uint32_t mask) {
    auto it = asked_.find(name);
    if (it == asked_.end()) return;
    wanted_ = true;
    FileChange now = (mask & ~IN_ISDIR) == IN_MODIFY ? FileChange::Written : FileChange::Moved;
    if (it->second == FileChange::None || (it->second == FileChange::Written && now == FileChange::Moved))
        it->second = now;
}

// Whatever was asked about may have changed unseen.
void DropWatch::forget_everything() {
    wanted_ = true;
    for (auto& entry : asked_) entry.second = FileChange::Moved;
}

void DropWatch::lose_directory() {
    // A directory moved away is still watched where it went.
    ::inotify_rm_watch(inotify_fd_, watch_);
    watch_ = -1;
    wanted_ = true;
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
    forget_everything();
    if (retry_fd_ >= 0) arm_timer(retry_fd_, std::chrono::seconds(0));
    if (shared()) stop_watching();
}

}  // namespace torvel
