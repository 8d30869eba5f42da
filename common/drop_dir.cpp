#include "common/drop_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/drop_files.h"
#include "common/environment.h"

namespace torvel {

namespace {

// mkostemp ignores the umask; the published file must not.
mode_t process_umask() {
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

}  // namespace

DropDir::DropDir(std::string path) : path_(std::move(path)) {
    if (path_.empty()) path_ = "/tmp/";
    if (path_.back() != '/') path_ += '/';
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) world_writable_ = (st.st_mode & S_IWOTH) != 0;
}

DropDir DropDir::from_environment() {
    const char* env = std::getenv(kDropDirVariable);
    return DropDir(env && *env ? env : "/tmp/");
}

std::string DropDir::problem() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return "drop directory " + path_ + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "drop directory " + path_ + " is not a directory";
    if (::access(path_.c_str(), W_OK | X_OK) != 0)
        return "drop directory " + path_ + " cannot be written: " + std::strerror(errno);
    return {};
}

// In a world-writable directory a name of ours may have been taken first:
// by a file of another user, or by a hard link to some other file of ours.
bool DropDir::trusted(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return false;
    return !world_writable_ || (st.st_uid == ::geteuid() && st.st_nlink == 1);
}

bool DropDir::trusted(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && trusted(st);
}

File DropDir::open_checked(const std::string& path, int flags, bool* transient) const {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    static_cast<mode_t>(file_mode()));
    if (transient)
        *transient = fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR &&
                     !(errno == EACCES && world_writable_);
    if (fd < 0) return File();
    // O_NONBLOCK only guards against a FIFO planted under our name: the
    // check below refuses anything but a regular file, where it has no effect.
    File file(fd);
    if (!trusted(fd)) return File();
    return file;
}

File DropDir::open_for_reading(const std::string& path, bool* transient) const {
    return open_checked(path, O_RDONLY, transient);
}

File DropDir::open_for_append(const std::string& path) const {
    return open_checked(path, O_WRONLY | O_APPEND | O_CREAT);
}

File DropDir::create(const std::string& path) const {
    // Check before truncating: emptying somebody else's file is not ours to do.
    File file = open_checked(path, O_WRONLY | O_CREAT);
    if (file && ::ftruncate(file.fd(), 0) != 0) return File();
    return file;
}

std::optional<std::string> DropDir::read_file(const std::string& path) const {
    File file = open_for_reading(path);
    if (!file) return std::nullopt;
    return file.read_all();
}

bool DropDir::remove(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !trusted(st)) return false;
    return ::unlink(path.c_str()) == 0;
}

bool DropDir::publish(const std::string& path, std::string_view content) const {
    std::string temp = path_ + kPublishTemplate;
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    File file(fd);
    bool ok = ::fchmod(fd, static_cast<mode_t>(file_mode()) & ~process_umask()) == 0 &&
              file.write(content);
    file.close();
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

std::vector<std::string> split_lines_keeping_ends(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return lines;
}

}  // namespace torvel
