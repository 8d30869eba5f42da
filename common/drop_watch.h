// Tells when anything in the drop directory may have changed (inotify), and
// which of the files someone asked about. Where it cannot watch, or where
// other machines write to the directory (a network file system), anything
// always may have, and the directory is looked at on a timer instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel {

// What became of one file since it was last asked about.
enum class FileChange {
    None,
    Written,  // the same file has new content
    Moved,    // created, removed, renamed onto, given new attributes, or
              // anything, for all the watch knows: look at the name again
    Unknown,  // not watched: anything may have happened, at any time
};

// Whether other machines write to the drop directory: told by the file
// system's type, or by the sysop.
enum class DropSharing { Auto, Local, Shared };

class DropWatch {
public:
    // What became of the directory itself: removed or moved away (a cleaner
    // of /tmp, a sysop), and made again at its path.
    enum class DirectoryEvent { Removed, Back };

    explicit DropWatch(const std::string& dir, DropSharing sharing = DropSharing::Auto);
    ~DropWatch();
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;

    // Readable when a change has come, and once a second while the directory
    // is gone; -1 when the directory is not watched.
    int fd() const { return directory_gone() ? retry_fd_ : inotify_fd_; }
    // False also while the directory is gone with no timer to look for it.
    bool watching() const { return inotify_fd_ >= 0 && fd() >= 0; }
    // Takes in what has come. True when something changed since the last
    // call, or when not watching, or while the directory is gone (its files
    // may be anywhere meanwhile).
    bool take_changes();
    // True when the last take_changes() saw a change in a file asked about,
    // or in the directory itself.
    bool wanted_change() const { return wanted_; }
    // What became of the file `name` since it was last asked about; to the
    // first question about a name, it may have been created.
    FileChange take_change(std::string_view name);
    bool directory_gone() const { return inotify_fd_ >= 0 && watch_ < 0; }
    // What became of the directory since the last call, oldest first.
    std::vector<DirectoryEvent> take_directory_events();

private:
    bool shared() const;
    void stop_watching();
    void read_events();
    void note(std::string_view name, std::uint32_t mask);
    void forget_everything();
    void lose_directory();
    // Adds the watch on the path again; at most once a second.
    void look_for_directory();

    std::string dir_;
    DropSharing sharing_;
    int inotify_fd_ = -1;
    int watch_ = -1;
    int retry_fd_ = -1;  // a timer, armed while the directory is gone
    std::chrono::steady_clock::time_point next_look_;
    std::vector<DirectoryEvent> events_;
    // The files asked about, and what became of each since.
    std::map<std::string, FileChange, std::less<>> asked_;
    bool any_ = false;
    bool wanted_ = false;
};

}  // namespace torvel
