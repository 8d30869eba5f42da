// A file descriptor that closes itself; the few byte-level calls the
// programs need on drop-directory files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace torvel {

class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    bool is_open() const { return fd_ >= 0; }
    explicit operator bool() const { return is_open(); }
    int fd() const { return fd_; }
    void close();

    bool seek(std::uint64_t offset);
    // Up to `max` bytes from the current position; empty at end of file.
    std::string read_some(std::size_t max);
    std::string read_all();
    bool write(std::string_view bytes);

private:
    int fd_ = -1;
};

}  // namespace torvel
