/*
 * Picks the one stream a door's caller is on and words the reason for the log. gather_stream_facts
 * looks at the named descriptor, then at standard input, then at the ancestors in /proc, and stops
 * once the choice is settled. decide_caller_stream turns those facts and the --io mode into a
 * StreamChoice without a system call, so it can be tried with made-up facts. An explicit mode wins
 * over what standard input looks like.
 */
#include "host/door/caller_stream.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace torvel {
namespace {

// Bounds the walk up the process tree, which can change while it is read.
constexpr int kMaxAncestors = 64;

std::string on_socket(int fd) { return "caller on the socket (descriptor " + std::to_string(fd) + "): "; }
constexpr std::string_view kOnStdio = "caller on standard input and output: ";

// Only looks: a descriptor that is not ours to read is never read.
std::string socket_problem(int fd) {
    if (fd < 0) return "no socket is named";
    const std::string named = "descriptor " + std::to_string(fd) + " ";
    struct stat st {};
    if (::fstat(fd, &st) != 0) return named + "is not open";
    if (!S_ISSOCK(st.st_mode)) return named + "is not a socket";
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return named + "is not a stream socket";
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    // A listening or unconnected socket has no peer and fails here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return named + "is not a connected socket";
    return {};
}

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

StdinKind stdin_kind(int handle) {
    struct stat in {};
    if (::fstat(0, &in) != 0) return StdinKind::NotTheCaller;
    struct stat sock {};
    // Tested before the kinds below, since a socket on standard input would also pass as a Stream.
    if (handle >= 0 && ::fstat(handle, &sock) == 0 && same_object(in, sock)) return StdinKind::TheSocket;
    // /dev/null is a character device too; isatty keeps it out.
    if (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) || (S_ISCHR(in.st_mode) && ::isatty(0)))
        return StdinKind::Stream;
    return StdinKind::NotTheCaller;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from the last ")".
    std::size_t end = text.rfind(')');
    // In "7 (a b) S 42 7" the state letter is two past the ")" and the blank before the parent
    // three past it, so 42 is read. The 0 for a failure ends the caller's walk.
    if (end == std::string::npos || end + 4 > text.size()) return 0;
    std::size_t field = text.find(' ', end + 3);
    return field == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + field + 1));
}

bool holds_socket(pid_t pid, const std::string& link) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    // A process whose descriptors we may not list counts as not holding the socket.
    if (!fds) return false;
    bool found = false;
    char target[64];
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        ssize_t got = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the comparison goes by the length it returned.
        if (got > 0 && link.compare(0, std::string::npos, target, static_cast<std::size_t>(got)) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The BBS is the furthest one up: wrappers between it and us inherited the
// socket and our standard input alike.
pid_t furthest_holder(int handle) {
    struct stat sock {};
    if (::fstat(handle, &sock) != 0) return 0;
    // The text /proc shows as the link target of a socket's descriptor; the inode number
    // identifies the socket across processes.
    const std::string link = "socket:[" + std::to_string(sock.st_ino) + "]";
    pid_t holder = 0;
    pid_t pid = ::getppid();
    // Going on after a match lets a later, higher holder replace a nearer one. Process 1 is not
    // examined.
    for (int i = 0; i < kMaxAncestors && pid > 1; ++i, pid = parent_of(pid))
        if (holds_socket(pid, link)) holder = pid;
    return holder;
}

bool shares_stdin(pid_t pid) {
    struct stat theirs {}, ours {};
    // stat follows the /proc link to the open object itself, so device and inode can be compared
    // with ours.
    if (::stat(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), &theirs) != 0) return false;
    return ::fstat(0, &ours) == 0 && same_object(theirs, ours);
}

}  // namespace

StreamChoice decide_caller_stream(IoMode mode, const StreamFacts& facts) {
    const bool usable = facts.socket_problem.empty();
    if (mode == IoMode::Stdio) return {-1, std::string(kOnStdio) + "--io stdio", {}};
    if (mode == IoMode::Socket) {
        if (!usable) return {-1, {}, "--io socket: " + facts.socket_problem};
        return {facts.handle, on_socket(facts.handle) + "--io socket", {}};
    }
    if (!usable) return {-1, std::string(kOnStdio) + facts.socket_problem, {}};
    switch (facts.stdin_kind) {
    case StdinKind::TheSocket:
        return {facts.handle, on_socket(facts.handle) + "standard input is that socket", {}};
    case StdinKind::NotTheCaller:
        return {facts.handle, on_socket(facts.handle) + "standard input is no terminal, pipe or socket", {}};
    case StdinKind::Stream: break;
    }
    const std::string holder = "process " + std::to_string(facts.holder);
    // Tests whether the optional is set at all; its value is read further down. Unset means no
    // holder was found.
    if (!facts.holder_shares_stdin)
        return {-1,
                std::string(kOnStdio) + "no process that holds the socket can be seen, so standard input "
                                        "is taken (give --io socket if the caller is on the socket)",
                {}};
    if (*facts.holder_shares_stdin)
        return {facts.handle,
                on_socket(facts.handle) + "standard input is the own terminal of " + holder +
                    ", which handed the socket over",
                {}};
    return {-1,
            std::string(kOnStdio) + holder +
                " holds the socket and gave us another standard input, which it relays the caller into",
            {}};
}

StreamFacts gather_stream_facts(int named_handle) {
    StreamFacts facts;
    facts.handle = named_handle;
    facts.socket_problem = socket_problem(named_handle);
    // Each early return leaves the later facts at their defaults, which decide_caller_stream does
    // not consult in that case. A new rule there may need facts that are not gathered here.
    if (!facts.socket_problem.empty()) return facts;
    facts.stdin_kind = stdin_kind(named_handle);
    if (facts.stdin_kind != StdinKind::Stream) return facts;
    facts.holder = furthest_holder(named_handle);
    if (facts.holder > 0) facts.holder_shares_stdin = shares_stdin(facts.holder);
    return facts;
}

}  // namespace torvel
