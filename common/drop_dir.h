// The drop directory: the only thing the nodes share. Every file in it is
// opened without following links, and in a world-writable directory only
// files of our own user count, since anyone could have put the others there.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"

namespace torvel {

// For a reader that names no bound of its own; no drop file needs more.
inline constexpr std::size_t kReadFileDefaultMax = 4096;

class DropDir {
public:
    // `path` may or may not end in "/".
    explicit DropDir(std::string path);
    // TORVEL_DROP_DIR, else the config file's, else "/tmp/".
    static DropDir from_environment();

    // The directory with its trailing "/": file names are this plus a base
    // name plus node letters.
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + std::string(name); }

    // Empty when the directory can be used, else why not.
    std::string problem() const;
    bool world_writable() const { return world_writable_; }

    // A file that passes the rules, or a closed File when it is absent,
    // is a link, is not a regular file or is not ours where that matters.
    // Nothing planted under our name blocks or is read: a FIFO, a socket.
    // `transient` is set when the open failed for another reason (too many
    // open files, an I/O error): the file may well still be there.
    File open_for_reading(const std::string& path, bool* transient = nullptr) const;
    // Opens for appending, creating the file when it is missing ("ab").
    File open_for_append(const std::string& path) const;
    // Creates or empties the file ("wb").
    File create(const std::string& path) const;
    // At most `max` bytes from the start of the file: anyone may leave a
    // file of any size under our names, and what lies past the bound its
    // format allows is never looked at.
    std::optional<std::string> read_file(const std::string& path, std::size_t max = kReadFileDefaultMax) const;
    // Deletes the file if it passes the rules; never deletes anything else.
    bool remove(const std::string& path) const;
    // Writes to a temporary name beside `path` and renames it over `path`,
    // so a reader sees the old file or the whole new one. A file at `path`
    // that remove() would leave is left as well: then nothing is published.
    bool publish(const std::string& path, std::string_view content) const;

    int file_mode() const { return world_writable_ ? 0600 : 0660; }

private:
    bool replaceable(const std::string& path, bool* absent) const;
    bool rename_into_place(const std::string& temp, const std::string& path) const;
    bool trusted(const std::string& path, int fd) const;
    bool trusted(const std::string& path, const struct stat& st) const;
    File open_checked(const std::string& path, int flags, bool* transient = nullptr) const;

    std::string path_;
    bool world_writable_ = false;
};

// Where a name taken by something other than a file (a FIFO, a socket, a
// directory, a link) is told, once per name in the process; unset, nowhere.
void set_drop_dir_log(std::function<void(std::string_view)> log);

// Up to `max` bytes from the file's position, fewer only at its end.
std::string read_at_most(File& file, std::size_t max);

// Splits text into lines, each keeping its line end, as a line read does.
std::vector<std::string> split_lines_keeping_ends(std::string_view text);

}  // namespace torvel
