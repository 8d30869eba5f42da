#include "syscmd/syscmd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/decimal.h"
#include "common/drop_files.h"

namespace torvel {
namespace {

// adjust_time takes a signed 16-bit amount; symmetric, so that "-" can negate it.
constexpr int kAmountLimit = 32767;

// Never over a file at the new name, which may be another user's; file
// systems without RENAME_NOREPLACE only have the plain rename.
bool move_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    return errno == EINVAL && ::access(to.c_str(), F_OK) != 0 && ::rename(from.c_str(), to.c_str()) == 0;
}

// Takes the command away under its name before it is applied, so that a
// sysop who withdraws it at the same moment either gets it back or finds it
// gone, never both; removed before it is applied, since logging off ends
// this extension. False when it is not ours to take.
bool claim(const File& file, const std::string& path) {
    auto opened = identify(file);
    const std::string taken = path + "." + std::to_string(::getpid());
    if (!opened || !move_without_replacing(path, taken)) return false;
    auto moved = identify(taken);
    if (!moved || !moved->same_file(*opened)) {
        // Another file took its place between the open and the rename.
        ::rename(taken.c_str(), path.c_str());
        return false;
    }
    ::unlink(taken.c_str());
    return true;
}

}  // namespace

std::string command_file_path(const DropDir& drop, int node) {
    return drop_file_path(drop, DropFile::Command, node);
}

std::vector<std::string> command_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    while (lines.size() < 2 && !bytes.empty()) {
        std::size_t take = std::min(bytes.size(), kCommandLineMax);
        if (std::size_t end = bytes.substr(0, take).find('\n'); end != std::string_view::npos)
            take = end + 1;
        lines.emplace_back(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    return lines;
}

void apply_command_file(Host& host) {
    const DropDir& drop = host.drop_dir();
    const std::string path = command_file_path(drop, host.node_number());
    File file = drop.open_for_reading(path);
    if (!file || !claim(file, path)) return;
    // Two reads of at most 59 characters never need more than this.
    std::string head;
    while (head.size() < 2 * kCommandLineMax) {
        std::string part = file.read_some(2 * kCommandLineMax - head.size());
        if (part.empty()) break;
        head += part;
    }
    file.close();

    std::vector<std::string> lines = command_lines(head);
    if (lines.empty() || lines[0].empty()) return;
    const char command = lines[0][0];
    if (command == 'l') {
        host.host_action_136();
        return;
    }
    // Without a second line there is no amount to apply.
    if ((command != '+' && command != '-') || lines.size() < 2) return;
    int amount = std::clamp(decimal_value(lines[1]), -kAmountLimit, kAmountLimit);
    host.adjust_time(command == '+' ? amount : -amount);
}

}  // namespace torvel
