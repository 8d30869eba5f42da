#include "bbs/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel::bbs {
namespace {

// How a line gets to standard output without waiting for its reader.
enum class Way {
    Direct,       // a file: writes do not wait on anyone
    OwnNonBlock,  // a non-blocking description of our own on the same pipe or terminal
    Socket,       // sent with MSG_DONTWAIT
    Polled,       // looked at with poll() first, then one write of at most PIPE_BUF
};

// Shared by the server and the nodes it forks, so that whichever process
// next gets a line out reports every line dropped so far, a node's too
// after it has ended.
struct Dropped {
    std::atomic<std::uint64_t> lines{0};
    std::atomic<bool> mid_line{false};  // a line was cut short: the next one starts afresh
};

struct LogOutput {
    bool set_up = false;
    int fd = 1;
    Way way = Way::Direct;
    Dropped* dropped = nullptr;
    LogLevel level = LogLevel::Info;
    int file_fd = -1;
};

LogOutput output;
Dropped unshared;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Standard output's own flags are shared with whoever else holds it (the
// sysop's shell, a pipeline): O_NONBLOCK goes on a fresh open of it instead.
// A new open of a file would start at its own offset, so files are written
// as they are.
void choose_way() {
    struct stat out {};
    if (::fstat(1, &out) != 0 || S_ISREG(out.st_mode)) return;
    if (S_ISSOCK(out.st_mode)) {
        output.way = Way::Socket;
        return;
    }
    output.way = Way::Polled;
    if (!S_ISFIFO(out.st_mode) && !S_ISCHR(out.st_mode)) return;
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && same_file(out, opened)) {
        output.fd = fd;
        output.way = Way::OwnNonBlock;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

Dropped* shared_count() {
    void* memory = ::mmap(nullptr, sizeof(Dropped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return &unshared;
    return new (memory) Dropped;
}

// Once, in the server before it forks: the nodes inherit all of it.
void set_up() {
    if (output.set_up) return;
    output.set_up = true;
    output.dropped = shared_count();
    choose_way();
}

ssize_t write_once(std::string_view bytes) {
    for (;;) {
        ssize_t put = -1;
        switch (output.way) {
        case Way::Socket:
            put = ::send(output.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::Polled: {
            pollfd p{output.fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return -1;
            put = ::write(output.fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
            break;
        }
        case Way::Direct:
        case Way::OwnNonBlock:
            put = ::write(output.fd, bytes.data(), bytes.size());
            break;
        }
        if (put < 0 && errno == EINTR) continue;
        return put;
    }
}

// What got out of `bytes`: all of it for a file, one write's worth otherwise.
std::size_t put_out(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write_once(bytes.substr(done));
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
        if (output.way != Way::Direct) break;
    }
    return done;
}

std::string dropped_notice(const std::string& when, std::uint64_t lines, bool mid_line) {
    if (lines == 0) return mid_line ? "\n" : "";
    return std::string(mid_line ? "\n" : "") +
           format_log_line(when, LogLevel::Warning, {},
                           "(" + std::to_string(lines) + (lines == 1 ? " log line dropped)" : " log lines dropped)")) +
           "\n";
}

// A regular file's append is one write that does not wait on a reader; a
// line that does not fit is not tried again.
void append_to_file(std::string_view line) {
    if (output.file_fd < 0) return;
    for (;;) {
        ssize_t put = ::write(output.file_fd, line.data(), line.size());
        if (put >= 0 || errno != EINTR) return;
    }
}

void write_line(const std::string& line) {
    set_up();
    Dropped& dropped = *output.dropped;
    const std::string when = log_time(std::time(nullptr));
    // Taken, so that no other process reports the same lines meanwhile.
    const std::uint64_t earlier = dropped.lines.exchange(0);
    const bool mid_line = dropped.mid_line.exchange(false);
    const std::string notice = dropped_notice(when, earlier, mid_line);
    append_to_file(line);
    const std::string out = notice + line;
    const std::size_t put = put_out(out);
    if (put == out.size()) return;
    if (put > 0 || mid_line) dropped.mid_line = true;
    // The notice is said again with the next line unless all of it got out.
    dropped.lines += (put < notice.size() ? earlier : 0) + 1;
}

constexpr std::string_view kLevelNames[] = {"error", "warning", "info", "debug"};

}  // namespace

std::optional<LogLevel> log_level_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

bool log_wanted(LogLevel level, LogLevel threshold) { return level <= threshold; }

std::string log_time(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string stamp(text, length);
    // strftime gives +0200; the extended form beside the rest of it is +02:00.
    if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
    return stamp;
}

// A line of the log says what happened; a client's 30 KB user name is no part of that.
constexpr std::size_t kMaxLoggedText = 1000;

std::string format_log_line(std::string_view time, LogLevel level, const LogSource& source, std::string_view what) {
    std::string line(time);
    line += ' ';
    std::string_view name = log_level_name(level);
    line += name;
    // The sources line up: as wide as the widest level.
    line += std::string(8 - name.size(), ' ');
    if (source.node == 0) {
        line += "server";
    } else {
        if (!source.name.empty()) line += source.name + " on ";
        line += "node " + std::to_string(source.node);
    }
    line += ": ";
    // What callers and clients sent (a terminal type, an SSH user name) may
    // hold control codes, C1 ones in UTF-8 too: none reaches the sysop's
    // terminal or splits a line.
    what = what.substr(0, kMaxLoggedText);
    for (std::size_t i = 0; i < what.size(); ++i) {
        const auto byte = static_cast<unsigned char>(what[i]);
        const bool c1 = byte == 0xC2 && i + 1 < what.size() && static_cast<unsigned char>(what[i + 1]) < 0xA0;
        if (c1) ++i;
        line += (byte == '\n' || byte == '\r') ? ' ' : (byte < 0x20 || byte == 0x7F || c1) ? '?' : what[i];
    }
    return line;
}

void set_log_level(LogLevel level) { output.level = level; }

void open_log_file(const std::string& path) {
    if (output.file_fd >= 0) ::close(output.file_fd);
    output.file_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (output.file_fd < 0)
        log_event(LogLevel::Warning, {}, "cannot open the log file " + path + ": " + std::strerror(errno) +
                                             "; logging to standard output only");
}

void log_event(LogLevel level, const LogSource& source, std::string_view what) {
    if (!log_wanted(level, output.level)) return;
    write_line(format_log_line(log_time(std::time(nullptr)), level, source, what) + "\n");
}

void log_line(std::string_view what) { log_event(LogLevel::Info, {}, what); }

}  // namespace torvel::bbs
