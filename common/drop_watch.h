// Tells when anything in the drop directory may have changed (inotify).
// Where it cannot watch, or where other machines write to the directory
// (a network file system), everything always may have.
#pragma once

#include <string>

namespace torvel {

class DropWatch {
public:
    explicit DropWatch(const std::string& dir);
    ~DropWatch();
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;

    // Readable when a change has come; -1 when the directory is not watched.
    int fd() const { return fd_; }
    // True when something changed since the last call, or when not watching.
    bool take_changes();

private:
    int fd_ = -1;
};

}  // namespace torvel
