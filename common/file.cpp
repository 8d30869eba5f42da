/*
 * Owns one descriptor, with -1 for none, and makes the raw calls on it. Open files and names are
 * identified through one statx helper, so same_file() can compare the two. Reads return what a
 * single successful call gave, while writes go on until every byte is out or a call fails.
 */
#include "common/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel {

namespace {

std::optional<FileIdentity> identify_at(int dir_fd, const char* path, int flags) {
    struct statx sx {};
    if (::statx(dir_fd, path, flags, STATX_INO | STATX_SIZE | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    FileIdentity id;
    id.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.inode = sx.stx_ino;
    id.size = sx.stx_size;
    // Without a birth time born stays 0, and same_file() then rests on device and inode alone.
    if (sx.stx_mask & STATX_BTIME)
        id.born = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
    return id;
}

}  // namespace

std::optional<FileIdentity> identify(const File& file) {
    return identify_at(file.fd(), "", AT_EMPTY_PATH);
}

std::optional<FileIdentity> identify(const std::string& path) {
    return identify_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor it should keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void File::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool File::seek(std::uint64_t offset) {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::string File::read_some(std::size_t max) {
    std::string buffer(max, '\0');
    ssize_t got;
    do {
        got = ::read(fd_, buffer.data(), max);
    } while (got < 0 && errno == EINTR);
    // Failure and end of file both come back empty, which ends the loop in read_at_most().
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

std::string File::read_at(std::uint64_t offset, std::size_t max) {
    std::string buffer(max, '\0');
    ssize_t got;
    do {
        got = ::pread(fd_, buffer.data(), max, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

bool File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        // A short write of 4 bytes out of 10 leaves 6 for the next round; after a later failure
        // those 4 stay written.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace torvel
