// A file descriptor that closes itself; the few byte-level calls the
// programs need on drop-directory files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvel {

// Which file a name stood for. Inode numbers are reused at once on many
// file systems, so the birth time tells a file from the one that replaced it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born = 0;  // nanoseconds; 0 where the file system keeps none
    std::uint64_t size = 0;
    bool same_file(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && born == other.born;
    }
};

class File;
std::optional<FileIdentity> identify(const File& file);
// The name itself, a link not followed.
std::optional<FileIdentity> identify(const std::string& path);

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
    // The same at `offset`, leaving the position as it is.
    std::string read_at(std::uint64_t offset, std::size_t max);
    bool write(std::string_view bytes);

private:
    int fd_ = -1;
};

}  // namespace torvel
