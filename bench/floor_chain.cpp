// The floor under the chat's cost: the chat's work and nothing else. Each
// node is a process of its own, as each chat node is, with one TCP caller:
// a key from the caller is appended to the node's own file in a shared
// directory and echoed; every node has one inotify watch on the directory
// and sends the new bytes of the other nodes' files to its caller.
//
// Prints "port P" once it listens, then "node K pid P" as the K-th caller
// gets its node; the node's watch is in place by then. A node ends when its
// caller hangs up, the program when all its nodes have ended.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/command_line.h"

namespace {

struct Options {
    int nodes = 2;
    std::string dir;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_floor_chain: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::string file_of(const Options& options, int node) { return options.dir + "/" + std::to_string(node); }

bool send_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

class Node {
public:
    Node(const Options& options, int self, int caller, int watch) : self_(self), caller_(caller), watch_(watch) {
        for (int k = 1; k <= options.nodes; ++k)
            files_.push_back(::open(file_of(options, k).c_str(), O_RDONLY | O_CLOEXEC));
        own_ = ::open(file_of(options, self).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        offsets_.assign(files_.size(), 0);
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{caller_, POLLIN, 0}, {watch_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents && !take_keys()) return;
            if (fds[1].revents) show_changes();
        }
    }

private:
    // False once the caller has hung up.
    bool take_keys() {
        char keys[16384];
        ssize_t got = ::recv(caller_, keys, sizeof keys, 0);
        if (got < 0) return errno == EINTR;
        if (got == 0) return false;
        auto size = static_cast<std::size_t>(got);
        return ::write(own_, keys, size) == got && send_all(caller_, keys, size);
    }

    void show_changes() {
        alignas(inotify_event) char events[8192];
        ssize_t got = ::read(watch_, events, sizeof events);
        std::vector<bool> changed(files_.size(), false);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            int node = event->len > 0 ? std::atoi(event->name) : 0;
            if (node >= 1 && node <= static_cast<int>(files_.size()) && node != self_)
                changed[static_cast<std::size_t>(node - 1)] = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        for (std::size_t k = 0; k < changed.size(); ++k)
            if (changed[k]) show_new_bytes(k);
    }

    void show_new_bytes(std::size_t node) {
        char bytes[16384];
        for (;;) {
            ssize_t got = ::pread(files_[node], bytes, sizeof bytes, offsets_[node]);
            if (got <= 0) return;
            offsets_[node] += got;
            send_all(caller_, bytes, static_cast<std::size_t>(got));
        }
    }

    int self_, caller_, watch_;
    int own_ = -1;
    std::vector<int> files_;
    std::vector<off_t> offsets_;
};

int listen_on_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        fail("listen");
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return fd;
}

void start_node(const Options& options, int self, int listener) {
    int caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0) fail("accept");
    int on = 1;
    ::setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Watching before the node is announced: nothing written after can be missed.
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, options.dir.c_str(), IN_MODIFY) < 0) fail("inotify");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(listener);
        Node(options, self, caller, watch).run();
        ::_exit(0);
    }
    ::close(caller);
    ::close(watch);
    std::printf("node %d pid %d\n", self, static_cast<int>(pid));
    std::fflush(stdout);
}

Options parse(int argc, char** argv) {
    Options o;
    torvel::CommandLine cli("bench_floor_chain", "The chat's key exchange between nodes and nothing else.",
                            "--dir DIR [--nodes N]");
    cli.add_value("--dir", "DIR", "the shared directory for the nodes' files (needed)", torvel::store_in(o.dir));
    cli.add_number("--nodes", "N", {1, 64}, "", "nodes, one per caller (default 2)",
                   [&o](long long n) { o.nodes = static_cast<int>(n); });
    torvel::ParsedCommandLine parsed = cli.parse({argv, argv + argc});
    if (parsed.kind != torvel::ParsedCommandLine::Kind::Run) std::exit(torvel::finish(cli.program(), parsed));
    // Checked here, not by the parser, so that a mistyped option is named first.
    if (o.dir.empty()) {
        std::fprintf(stderr, "bench_floor_chain: give --dir DIR (see --help)\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    for (int k = 1; k <= options.nodes; ++k) {
        int fd = ::open(file_of(options, k).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("create " + file_of(options, k));
        ::close(fd);
    }
    int listener = listen_on_loopback();
    for (int k = 1; k <= options.nodes; ++k) start_node(options, k, listener);
    ::close(listener);
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    return 0;
}
