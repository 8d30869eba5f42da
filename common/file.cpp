#include "common/file.h"

#include <cerrno>
#include <unistd.h>

namespace torvel {

File& File::operator=(File&& other) noexcept {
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
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

std::string File::read_all() {
    std::string all;
    for (;;) {
        std::string part = read_some(4096);
        if (part.empty()) return all;
        all += part;
    }
}

bool File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace torvel
