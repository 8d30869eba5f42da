// Tells when anything in the drop directory may have changed (inotify).
// Where it cannot watch, or where other machines write to the directory
// (a network file system), everything always may have.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace torvel {

class DropWatch {
public:
    // What became of the directory itself: removed or moved away (a cleaner
    // of /tmp, a sysop), and made again at its path.
    enum class DirectoryEvent { Removed, Back };

    explicit DropWatch(const std::string& dir);
    ~DropWatch();
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;

    // Readable when a change has come, and once a second while the directory
    // is gone; -1 when the directory is not watched.
    int fd() const { return directory_gone() ? retry_fd_ : inotify_fd_; }
    // True when something changed since the last call, or when not watching,
    // or while the directory is gone (its files may be anywhere meanwhile).
    bool take_changes();
    bool directory_gone() const { return inotify_fd_ >= 0 && watch_ < 0; }
    // What became of the directory since the last call, oldest first.
    std::vector<DirectoryEvent> take_directory_events();

private:
    void stop_watching();
    // True when the directory's own watch ended.
    bool read_events();
    void lose_directory();
    // Adds the watch on the path again; at most once a second.
    void look_for_directory();
    bool add_watch();

    std::string dir_;
    int inotify_fd_ = -1;
    int watch_ = -1;
    int retry_fd_ = -1;  // a timer, armed while the directory is gone
    std::chrono::steady_clock::time_point next_look_;
    std::vector<DirectoryEvent> events_;
};

}  // namespace torvel
