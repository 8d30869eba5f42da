#include "common/drop_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config.h"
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

struct OddNameLog {
    std::mutex mutex;
    std::function<void(std::string_view)> write;
    std::set<std::string, std::less<>> told;
};

OddNameLog& odd_name_log() {
    static OddNameLog log;
    return log;
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something else";
}

// Anyone who may write to the directory can take a name this way, again
// and again: once per name is enough to find it.
void tell_odd_name(const std::string& path, mode_t mode) {
    OddNameLog& log = odd_name_log();
    std::lock_guard lock(log.mutex);
    if (!log.write || !log.told.insert(path).second) return;
    log.write(path + " is not a regular file but " + kind_of(mode) + ": left alone");
}

}  // namespace

void set_drop_dir_log(std::function<void(std::string_view)> log) {
    std::lock_guard lock(odd_name_log().mutex);
    odd_name_log().write = std::move(log);
}

DropDir::DropDir(std::string path) : path_(std::move(path)) {
    if (path_.empty()) path_ = "/tmp/";
    if (path_.back() != '/') path_ += '/';
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) world_writable_ = (st.st_mode & S_IWOTH) != 0;
}

DropDir DropDir::from_environment() {
    if (const char* env = std::getenv(kDropDirVariable); env && *env) return DropDir(env);
    return DropDir(configuration().drop_dir.value_or("/tmp/"));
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
bool DropDir::trusted(const std::string& path, const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) {
        tell_odd_name(path, st.st_mode);
        return false;
    }
    return !world_writable_ || (st.st_uid == ::geteuid() && st.st_nlink == 1);
}

bool DropDir::trusted(const std::string& path, int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && trusted(path, st);
}

// O_NONBLOCK keeps a FIFO planted under our name from blocking the open;
// the look at what was opened refuses it, and anything else not a file.
File DropDir::open_checked(const std::string& path, int flags, bool* transient) const {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    static_cast<mode_t>(file_mode()));
    const int error = errno;
    if (transient)
        *transient = fd < 0 && error != ENOENT && error != ELOOP && error != ENOTDIR && error != ENXIO &&
                     error != EISDIR && !(error == EACCES && world_writable_);
    if (fd < 0) {
        // A link, a socket, a directory opened to write: refused by the open.
        struct stat st {};
        if ((error == ELOOP || error == ENXIO || error == EISDIR) && ::lstat(path.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
            tell_odd_name(path, st.st_mode);
        return File();
    }
    File file(fd);
    if (!trusted(path, fd)) return File();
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

std::optional<std::string> DropDir::read_file(const std::string& path, std::size_t max) const {
    File file = open_for_reading(path);
    if (!file) return std::nullopt;
    return read_at_most(file, max);
}

bool DropDir::remove(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !trusted(path, st)) return false;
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
    if (ok && rename_into_place(temp, path)) return true;
    ::unlink(temp.c_str());
    return false;
}

// The rule of remove(): only what we could delete may be replaced.
bool DropDir::replaceable(const std::string& path, bool* absent) const {
    struct stat st {};
    bool found = ::lstat(path.c_str(), &st) == 0;
    *absent = !found && errno == ENOENT;
    return *absent || (found && trusted(path, st));
}

// A name found free must still be free at the rename, or a file planted in
// between would go (root may rename over anyone's file, even in /tmp). Once
// a file of ours holds the name, the sticky bit keeps others from swapping it.
bool DropDir::rename_into_place(const std::string& temp, const std::string& path) const {
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool absent = false;
        if (!replaceable(path, &absent)) return false;
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), absent ? RENAME_NOREPLACE : 0) == 0)
            return true;
        // File systems without RENAME_NOREPLACE only have the plain rename.
        if (absent && errno == EINVAL) return ::rename(temp.c_str(), path.c_str()) == 0;
        // EEXIST: someone took the name meanwhile; look at what is there now.
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string read_at_most(File& file, std::size_t max) {
    std::string head;
    while (head.size() < max) {
        std::string part = file.read_some(max - head.size());
        if (part.empty()) break;
        head += part;
    }
    return head;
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
