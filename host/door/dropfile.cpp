/*
 * Turns a drop file into DropFileValues. read_drop_file settles which file is meant, read_file_at
 * loads it within a size limit, and parse_drop_file tells the format from the content and picks
 * values by line number. Small helpers map a line to a value or to nothing, so a short file still
 * yields what it holds. Failures come back as text in the result's error.
 */
#include "host/door/dropfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace torvel {
namespace {

// Drop files are a few hundred bytes; anything much larger is not one.
constexpr off_t kMaxDropFileSize = 64 * 1024;

// The result is a view into the given text and lives no longer than that text.
std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lines without their ends and surrounding blanks. A DOS end-of-file mark
// ends the file.
std::vector<std::string> lines_of(std::string_view content) {
    content = content.substr(0, content.find('\x1a'));
    std::vector<std::string> lines;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        // Blank lines are kept: dropping one would shift the numbers of those after it.
        lines.emplace_back(trimmed(content.substr(0, end)));
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return lines;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One leading sign is allowed, so "-1" passes; callers that want bare digits test the first
// character themselves.
bool is_integer(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number a line begins with ("38400 BAUD,N,8,1" gives 38400), saturated
// to the range of long long; nothing without digits.
std::optional<long long> leading_number(std::string_view s) {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        // Past (LLONG_MAX - 9) / 10 another digit might overflow, so the value jumps to LLONG_MAX
        // and stays there for further digits. Its negative still fits.
        value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// "COM1:", "COM0" (local) and the like.
bool is_com_port(std::string_view s) {
    std::string l = lower(s);
    if (l.rfind("com", 0) != 0) return false;
    std::string_view rest = std::string_view(l).substr(3);
    if (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    // is_integer refuses an empty rest, so front() is not reached for a bare "COM" or "COM:".
    return is_integer(rest) && rest.front() != '-' && rest.front() != '+';
}

class Lines {
public:
    explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    // Counted from 1, as the formats count them; "" past the end.
    std::string_view operator[](std::size_t number) const {
        // Views point into lines_, so they must not outlive this object.
        return number >= 1 && number <= lines_.size() ? std::string_view(lines_[number - 1])
                                                      : std::string_view();
    }
    std::size_t size() const { return lines_.size(); }

private:
    std::vector<std::string> lines_;
};

std::optional<int> node_from(std::string_view line) {
    auto n = leading_number(line);
    if (!n) return std::nullopt;
    // Clamped first, because a larger value would not survive the cast to int.
    return static_cast<int>(std::clamp<long long>(*n, INT_MIN, INT_MAX));
}

std::optional<std::uint32_t> speed_from(std::string_view line) {
    auto n = leading_number(line);
    // 0 is what a local session writes: no speed to speak of.
    if (!n || *n <= 0 || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Some BBS software writes seconds here, or a fixed large value.
std::optional<int> minutes_from(std::string_view line) {
    auto n = leading_number(line);
    if (!n) return std::nullopt;
    // 86400 becomes 1440 and -5 becomes 0.
    return static_cast<int>(std::clamp<long long>(*n, 0, kMaxDropFileMinutes));
}

std::optional<std::string> name_from(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    // Trimmed again, as the cut can fall just after a blank inside the name.
    return std::string(trimmed(text.substr(0, kMaxDropFileName)));
}

// DORINFO3.DEF is node 3; DORINFO.DEF and DORINFO1.DEF are node 1.
std::optional<int> dorinfo_node(std::string_view file_name) {
    std::size_t slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    std::string l = lower(file_name);
    if (l.size() < 11 || l.rfind("dorinfo", 0) != 0 || l.substr(l.size() - 4) != ".def")
        return std::nullopt;
    // The 11 is "dorinfo" (7) plus ".def" (4): "dorinfo3.def" has 12 characters and leaves "3".
    std::string digits = l.substr(7, l.size() - 11);
    if (digits.empty()) return 1;
    if (!is_integer(digits) || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    return node_from(digits);
}

std::string name_only(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

DropFileResult read_file_at(const std::string& path) {
    DropFileResult r;
    r.path = path;
    // Not blocking on a FIFO someone put in the file's place.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    struct stat st {};
    std::string content;
    // Checked on the open descriptor, so the answer is about the very file that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = path + " is not a regular file";
    } else if (st.st_size > kMaxDropFileSize) {
        r.error = path + " is too large for a drop file";
    } else {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            // The size was taken before reading; this stops a file that grows meanwhile.
            if (content.size() > static_cast<std::size_t>(kMaxDropFileSize)) break;
        }
        // Must come before the close, which could change errno.
        if (got < 0) r.error = "cannot read " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (!r.error.empty()) return r;
    DropFileResult parsed = parse_drop_file(content, name_only(path));
    parsed.path = path;
    if (!parsed.error.empty()) parsed.error = path + ": " + parsed.error;
    return parsed;
}

}  // namespace

DropFileResult parse_drop_file(std::string_view content, std::string_view file_name) {
    DropFileResult r;
    DropFileValues& v = r.values;
    Lines line(lines_of(content));
    if (is_com_port(line[1])) {
        v.kind = DropFileKind::DoorSys;
        v.speed = speed_from(line[2]);
        v.node = node_from(line[4]);
        v.name = name_from(line[36]);
        if (!v.name) v.name = name_from(line[10]);
        v.time_minutes = minutes_from(line[19]);
    } else if (line.size() >= 2 && is_integer(line[1]) && is_integer(line[2])) {
        v.kind = DropFileKind::Door32Sys;
        v.comm_type = node_from(line[1]).value_or(0);
        v.handle = node_from(line[2]).value_or(-1);
        v.speed = speed_from(line[3]);
        // The handle is the name the caller goes by; the real name stands in
        // for an empty one.
        v.name = name_from(line[7]);
        if (!v.name) v.name = name_from(line[6]);
        v.time_minutes = minutes_from(line[9]);
        v.node = node_from(line[11]);
    } else if (is_com_port(line[4]) || lower(line[5]).find("baud") != std::string::npos) {
        v.kind = DropFileKind::DorInfo;
        v.speed = speed_from(line[5]);
        std::string name(line[7]);
        if (!line[8].empty()) name += " " + std::string(line[8]);
        v.name = name_from(name);
        v.time_minutes = minutes_from(line[12]);
        v.node = dorinfo_node(file_name);
    } else {
        r.error = "not a DOOR32.SYS, DOOR.SYS or DORINFOn.DEF";
    }
    return r;
}

DropFileResult read_drop_file(const std::string& path, std::optional<int> node) {
    struct stat st {};
    // A path that does not exist also goes this way, so the error carries the reason open gave.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return read_file_at(path);

    DropFileResult r;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    std::string door32, doorsys, wanted_dorinfo;
    std::vector<std::string> dorinfos;
    while (dirent* entry = ::readdir(dir)) {
        // The spelling found is kept for opening, as file names may be case-sensitive; the lowered
        // copy serves for matching. Of two names differing only in case, the one listed last wins.
        std::string name = entry->d_name;
        std::string l = lower(name);
        if (l == "door32.sys")
            door32 = name;
        else if (l == "door.sys")
            doorsys = name;
        else if (auto n = dorinfo_node(l)) {
            dorinfos.push_back(name);
            if (node && *n == *node) wanted_dorinfo = name;
        }
    }
    ::closedir(dir);
    std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
    // wanted_dorinfo stays empty when no node was given or none matches it.
    std::string chosen = !door32.empty() ? door32 : !doorsys.empty() ? doorsys : wanted_dorinfo;
    // A lone DORINFOn.DEF is taken even if its number is not the wanted node: with node 2 and just
    // DORINFO1.DEF, that file is read.
    if (chosen.empty() && dorinfos.size() == 1) chosen = dorinfos.front();
    if (chosen.empty()) {
        r.path = path;
        r.error = dorinfos.empty()
                      ? "no DOOR32.SYS, DOOR.SYS or DORINFOn.DEF in " + path
                      : "several DORINFOn.DEF in " + path + ": name one, or give --node N";
        return r;
    }
    return read_file_at(folder + chosen);
}

}  // namespace torvel
