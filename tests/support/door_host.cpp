// door_host: stands in for BBS software running a door, so the tests can
// check each way a BBS hands its caller over with no BBS installed.
//
//   door_host MODE WORKDIR -- PROGRAM ARGS...
//
// The caller's socket is our descriptor 3. We write WORKDIR/door32.sys (the
// caller is Bert on node 2), run PROGRAM as our child, relay where MODE
// says and end with its exit status (128 + signal when it was killed).
//
//   socket-null             stdin and stdout /dev/null, the socket named
//                           (Magicka with stdio = false)
//   socket-own-terminal     our own stdin and stdout, the socket named (a
//                           BBS started from the sysop's terminal)
//   pty-relay-socket-named  a pseudo-terminal relayed to the socket, which
//                           stays open and named (Magicka with stdio = true)
//   pty-cooked-sighup       a cooked pseudo-terminal, handle -1, the socket
//                           not passed on; a hang-up is one SIGHUP with the
//                           terminal kept open (ENiGMA½ with io: stdio)
//   pipes                   pipes relayed to the socket, comm type 0
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSocket = 3;

enum class Relay { None, Pty, Pipes };
enum class HangUp { Close, Sighup };

struct Mode {
    const char* name;
    Relay relay;
    bool null_stdio;     // else our own, when not relayed
    bool passes_socket;  // inherited and named in door32.sys
    int comm_type;
    HangUp hang_up;
};

const Mode kModes[] = {
    {"socket-null", Relay::None, true, true, 2, HangUp::Close},
    {"socket-own-terminal", Relay::None, false, true, 2, HangUp::Close},
    {"pty-relay-socket-named", Relay::Pty, false, true, 2, HangUp::Close},
    {"pty-cooked-sighup", Relay::Pty, false, false, 2, HangUp::Sighup},
    {"pipes", Relay::Pipes, false, false, 0, HangUp::Close},
};

const Mode* find_mode(const char* name) {
    for (const Mode& m : kModes)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

bool write_door32(const std::string& dir, const Mode& mode) {
    std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "door32.sys";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "%d\r\n%d\r\n38400\r\nDoor Host\r\n7\r\nBert Real\r\nBert\r\n20\r\n60\r\n1\r\n2\r\n",
                 mode.comm_type, mode.passes_socket ? kSocket : -1);
    return std::fclose(f) == 0;
}

// In the child: nothing of ours goes along but the socket when it is named.
[[noreturn]] void exec_door(const Mode& mode, char** argv) {
    for (int fd = 3; fd < 1024; ++fd)
        if (!(mode.passes_socket && fd == kSocket)) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // the other side is gone: drop the rest
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

// False at the end of `from` (for a pseudo-terminal: EIO once the door is gone).
bool copy(int from, int to) {
    char buffer[4096];
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    write_all(to, buffer, static_cast<std::size_t>(got));
    return true;
}

// Until the door's output ends, or the caller hangs up and we close the door's side.
void relay(const Mode& mode, pid_t door, int to_door, int from_door) {
    bool caller_there = true;
    for (;;) {
        pollfd p[2] = {{from_door, POLLIN, 0}, {caller_there ? kSocket : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents && !copy(from_door, kSocket)) return;
        if (!p[1].revents || copy(kSocket, to_door)) continue;
        caller_there = false;
        if (mode.hang_up == HangUp::Sighup) {
            ::kill(door, SIGHUP);
            continue;
        }
        ::close(to_door);
        if (to_door == from_door) return;
    }
}

// Each starts the door and relays until it is done with its side; the door's pid.
pid_t run_on_stdio(const Mode& mode, char** argv) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (mode.null_stdio) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
    }
    exec_door(mode, argv);
}

pid_t run_on_pty(const Mode& mode, char** argv) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) exec_door(mode, argv);
    if (pid > 0) relay(mode, pid, master, master);
    return pid;
}

pid_t run_on_pipes(const Mode& mode, char** argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        exec_door(mode, argv);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid > 0) relay(mode, pid, in[1], out[0]);
    return pid;
}

int exit_status_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const Mode* mode = argc > 4 ? find_mode(argv[1]) : nullptr;
    if (!mode || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: door_host MODE WORKDIR -- PROGRAM ARGS...\n");
        return 2;
    }
    if (!write_door32(argv[2], *mode)) {
        std::perror(argv[2]);
        return 2;
    }
    // A caller gone while we relay is a hang-up to pass on, not our end.
    ::signal(SIGPIPE, SIG_IGN);
    char** door_argv = argv + 4;
    pid_t door = mode->relay == Relay::Pty     ? run_on_pty(*mode, door_argv)
                 : mode->relay == Relay::Pipes ? run_on_pipes(*mode, door_argv)
                                               : run_on_stdio(*mode, door_argv);
    if (door < 0) {
        std::perror("door_host");
        return 2;
    }
    return exit_status_of(door);
}
