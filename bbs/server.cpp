#include "bbs/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "accounts/account_store.h"
#include "bbs/address_limits.h"
#include "bbs/drop_lock.h"
#include "bbs/history.h"
#include "bbs/log.h"
#include "bbs/node_session.h"
#include "bbs/run_file.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/drop_watch.h"
#include "common/log_limiter.h"
#include "common/environment.h"
#include "common/node.h"
#include "host/terminal/charset.h"
#include "host/node/node_record.h"
#include "host/door/session_files.h"
#include "ssh/host_key.h"
#include "syscmd/syscmd.h"
#include "web/gateway.h"
#include "web/handoff.h"

namespace torvel::bbs {
namespace {

constexpr std::string_view kBusy =
    "\r\nAll lines are busy, please call again later.\r\n"
    "Alle Leitungen sind belegt, bitte ruf nachher wieder an.\r\n";
constexpr std::string_view kTooMany =
    "\r\nToo many connections from your address.\r\n"
    "Zu viele Verbindungen von deiner Adresse.\r\n";
// How long the nodes get to leave as by event 7 before they are killed.
constexpr int kStopGraceMs = 5000;
// A refused caller's socket is kept until the caller has read the notice.
constexpr int kLingerMs = 2000;
// Out of descriptors: how long the listener rests before it tries again.
constexpr int kAcceptPauseMs = 100;
// More than this many refused callers at once are closed at once.
constexpr std::size_t kMaxLingering = 32;
// Where the drop directory cannot be watched, how often it is looked at.
constexpr int kUnwatchedLookMs = 1000;
// A web terminal process that died is started again after a pause that
// doubles with each death, so that one dying at once does not spin; one
// that stayed up a while starts from the first pause again.
constexpr std::int64_t kGatewayFirstPauseMs = 1000;
constexpr std::int64_t kGatewayLongestPauseMs = 60'000;
constexpr std::int64_t kGatewaySteadyLifeMs = 60'000;
// While another process holds one of our nodes, how often we look whether
// it is gone: its death changes no file.
constexpr int kGoneLookMs = 1000;

int signal_pipe[2] = {-1, -1};

// The pauses before the web terminal's process is started again.
class RestartPause {
public:
    // After a process that was up `lived_ms`.
    std::int64_t after_death(std::int64_t lived_ms) {
        if (lived_ms >= kGatewaySteadyLifeMs) next_ = kGatewayFirstPauseMs;
        return take();
    }
    std::int64_t take() {
        const std::int64_t pause = next_;
        next_ = std::min(next_ * 2, kGatewayLongestPauseMs);
        return pause;
    }

private:
    std::int64_t next_ = kGatewayFirstPauseMs;
};

extern "C" void on_server_signal(int sig) {
    int saved = errno;
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &b, 1);
    errno = saved;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "127.0.0.1:2323", "[::1]:2323"; with `with_port` false the address alone.
std::string address_text(const sockaddr* address, socklen_t length, bool with_port = true) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string h = host;
    if (!with_port) return h;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
}

AddressPolicy address_policy(const BbsSettings& settings) {
    AddressPolicy policy;
    policy.per_address = settings.per_address;
    return policy;
}

// The signals the server handles through its pipe. Blocked around fork()
// so that none lands in the child before it has handlers of its own.
sigset_t server_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return {};
}

class Server {
public:
    Server(const BbsSettings& settings, DropDir drop)
        : settings_(settings),
          drop_(std::move(drop)),
          watch_(drop_.path(), drop_scan_from_environment().sharing),
          slots_(static_cast<std::size_t>(settings.nodes)),
          limits_(address_policy(settings)),
          log_limits_([](const std::string& line) { log_event(LogLevel::Warning, {}, line); }) {}

    int run();

private:
    struct Slot {
        pid_t pid = 0;
        std::string peer;
        std::string address;  // the peer without its port
        std::string name;  // the caller's, code page 437, once the node told it
        std::time_t connected = 0;
        int told = -1;  // what the node tells us (NodeTold)
    };
    struct Closing {
        int fd;
        std::int64_t until;
    };
    // For LineKind::Web the browser's HTTP connections, which the web
    // terminal's process takes.
    struct Listener {
        int fd;
        LineKind kind;
    };

    bool open_listeners();
    bool open_kind(const std::vector<ListenAddress>& addresses, LineKind kind, std::vector<std::string>& where);
    int open_listener(const ListenAddress& address);
    bool load_host_key();
    bool create_accounts() const;
    bool start_gateway();
    void gateway_ended(int status);
    void start_gateway_after(std::int64_t pause_ms, const std::string& why);
    void restart_gateway_when_due();
    void take_web_caller();
    void take_caller(const CallerLine& line, const std::string& address);
    void close_in_child() const;
    bool claim_drop_dir();
    bool served_by_another() const;
    void announce() const;
    void accept_caller(const Listener& listener);
    void refuse(int fd, std::string_view notice, const std::string& why);
    bool refused_by_address(int fd, const std::string& peer, const std::string& address);
    int connections_from(const std::string& address) const;
    void call_failed(const std::string& address);
    int free_node() const;
    bool held_elsewhere(int node) const;
    void prepare_node(int node);
    bool sweep_unless_held(int node, bool without_record);
    void look_for_gone_nodes(bool without_record);
    void start_node(int node, const CallerLine& line, const std::string& address);
    void reap();
    void node_ended(int node, int status);
    void record_history(const Slot& slot, const LogSource& source, std::string_view ended);
    bool held_by_other(int node, pid_t pid) const;
    bool remove_node_files(int node, pid_t pid);
    bool running(int node) const;
    void drop_messages_for_empty_nodes();
    int poll_timeout() const;
    void serve_closing(const std::vector<pollfd>& fds, std::size_t first);
    void stop();

    BbsSettings settings_;
    DropDir drop_;
    DropWatch watch_;
    std::vector<Slot> slots_;  // node n at index n - 1
    std::vector<Closing> closing_;
    AddressLimits limits_;
    LogLimiter log_limits_;  // what callers cause, by address
    std::int64_t next_gone_look_ = 0;  // 0: no node held elsewhere
    std::vector<Listener> listeners_;
    std::optional<ssh::HostKey> host_key_;
    pid_t gateway_pid_ = 0;
    int gateway_fd_ = -1;  // the web terminal's process: HTTP connections to it, callers from it
    std::int64_t gateway_started_ = 0;
    RestartPause gateway_pause_;
    std::int64_t gateway_restart_at_ = 0;  // 0: none due
    std::string listen_where_;  // "127.0.0.1:2323 [::1]:2323"
    std::string connect_hint_;  // "127.0.0.1 2323", the first
    bool warn_not_loopback_ = false;
    std::int64_t accept_paused_until_ = 0;  // 0: not paused
    bool stopping_ = false;
};

// Every address given, or none: a sysop who asked for two wants both.
bool Server::open_listeners() {
    std::vector<std::string> where, ssh_where, web_where;
    if (!open_kind(settings_.listen, LineKind::Telnet, where) ||
        !open_kind(settings_.ssh_listen, LineKind::Ssh, ssh_where) ||
        !open_kind(settings_.web_listen, LineKind::Web, web_where)) {
        for (const Listener& open : listeners_) ::close(open.fd);
        listeners_.clear();
        return false;
    }
    for (const std::string& w : where) listen_where_ += (listen_where_.empty() ? "" : " ") + w;
    std::string port = where.front().substr(where.front().rfind(':') + 1);
    std::string host = where.front().substr(0, where.front().rfind(':'));
    if (host == "0.0.0.0" || host == "[::]") host = "localhost";
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    connect_hint_ = host + " " + port;
    log_line("listening on " + listen_where_ + " with " + std::to_string(settings_.nodes) +
             (settings_.nodes == 1 ? " node" : " nodes"));
    for (const std::string& w : ssh_where) log_line("SSH on " + w);
    for (const std::string& w : web_where) log_line("web terminal on http://" + w + "/");
    return true;
}

bool Server::open_kind(const std::vector<ListenAddress>& addresses, LineKind kind, std::vector<std::string>& where) {
    for (const ListenAddress& address : addresses) {
        int fd = open_listener(address);
        if (fd < 0) return false;
        listeners_.push_back({fd, kind});
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        where.push_back(address_text(reinterpret_cast<sockaddr*>(&bound), length));
        // SSH is encrypted, the others are not.
        if (kind != LineKind::Ssh && !is_loopback_address(reinterpret_cast<sockaddr*>(&bound)))
            warn_not_loopback_ = true;
    }
    return true;
}

// Made before the first caller, so that a state directory the server cannot
// write is said at start, not to each caller.
bool Server::create_accounts() const {
    std::string problem;
    if (accounts::AccountStore::open(accounts_path(settings_), problem)) {
        log_line("accounts in " + accounts_path(settings_));
        return true;
    }
    std::fprintf(stderr, "torvel-bbs: the accounts: %s\n", problem.c_str());
    return false;
}

bool Server::load_host_key() {
    if (settings_.ssh_listen.empty()) return true;
    std::string problem;
    host_key_ = ssh::load_or_create_host_key(state_dir_of(settings_), problem);
    if (!host_key_) {
        std::fprintf(stderr, "torvel-bbs: the SSH host key: %s\n", problem.c_str());
        return false;
    }
    log_line("SSH host key " + host_key_->fingerprint + " (" + host_key_->path + ")");
    return true;
}

// What a forked process must not keep of the server's.
void Server::close_in_child() const {
    for (const Listener& listening : listeners_) ::close(listening.fd);
    for (const Closing& c : closing_) ::close(c.fd);
    if (gateway_fd_ >= 0) ::close(gateway_fd_);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    // A node has a watch of its own; this one would only fill up.
    if (watch_.fd() >= 0) ::close(watch_.fd());
    for (const Slot& slot : slots_)
        if (slot.told >= 0) ::close(slot.told);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
}

// The browsers' HTTP and WebSocket traffic, in a process of its own: a
// fault there cannot take the server or a caller's node with it.
bool Server::start_gateway() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const sigset_t blocked = server_signals();
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        close_in_child();
        ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        web::WebSettings web;
        web.page_dir = web::packaged_web_dir();
        web.hosts = web_hosts_of(settings_);
        web.log = [](const std::string& line) { log_event(LogLevel::Warning, {}, line); };
        ::_exit(web::run_web_gateway(pair[1], web));
    }
    ::close(pair[1]);
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    gateway_pid_ = pid;
    gateway_fd_ = pair[0];
    gateway_started_ = now_ms();
    return true;
}

void Server::gateway_ended(int status) {
    if (gateway_fd_ >= 0) ::close(gateway_fd_);
    gateway_fd_ = -1;
    gateway_pid_ = 0;
    if (stopping_) return;
    start_gateway_after(gateway_pause_.after_death(now_ms() - gateway_started_),
                        "the web terminal's process ended (" + describe_exit(status) + ")");
}

// Meanwhile the browsers' connections wait in the listen queue.
void Server::start_gateway_after(std::int64_t pause_ms, const std::string& why) {
    gateway_restart_at_ = now_ms() + pause_ms;
    log_event(LogLevel::Warning, {},
              why + "; starting it again in " + std::to_string(pause_ms / 1000) + " s");
}

void Server::restart_gateway_when_due() {
    if (gateway_restart_at_ == 0 || now_ms() < gateway_restart_at_) return;
    gateway_restart_at_ = 0;
    if (start_gateway())
        log_event(LogLevel::Info, {}, "the web terminal's process started again");
    else
        start_gateway_after(gateway_pause_.take(),
                            std::string("the web terminal's process cannot start: ") + std::strerror(errno));
}

// A listening socket on `address`, or -1 once the reason is told.
int Server::open_listener(const ListenAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "torvel-bbs: %s: %s\n", address.host.c_str(), ::gai_strerror(rc));
        return -1;
    }
    int error = 0;
    int listening = -1;
    for (addrinfo* a = found; a && listening < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            listening = fd;
            break;
        }
        error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listening < 0)
        std::fprintf(stderr, "torvel-bbs: cannot listen on %s:%s: %s\n", address.host.c_str(),
                     address.port.c_str(), std::strerror(error));
    return listening;
}

// One server to a drop directory: a second would hand out the first one's
// nodes and sweep its callers' messages. The run file tells the sysop's
// commands that this directory is served.
bool Server::served_by_another() const {
    auto other = live_server_run(drop_);
    if (!other || other->pid == ::getpid()) return false;
    std::fprintf(stderr, "torvel-bbs: another torvel-bbs (process %d, listening on %s) uses drop directory %s\n",
                 static_cast<int>(other->pid), other->listen.c_str(), drop_.path().c_str());
    return true;
}

bool Server::claim_drop_dir() {
    DropLock lock(drop_);
    if (served_by_another()) return false;
    log_line("drop directory " + drop_.path());
    // Another user's file of that name in a shared /tmp, say: the callers
    // are served all the same, only the sysop's commands cannot tell.
    if (!publish_server_run(drop_, {::getpid(), process_start_ticks(::getpid()), listen_where_}))
        log_event(LogLevel::Warning, {},
                  "cannot write " + drop_.file(kRunFileName) +
                      ": the sysop's commands will say that no torvel-bbs runs here");
    return true;
}

void Server::announce() const {
    if (warn_not_loopback_)
        log_event(LogLevel::Warning, {},
                  listen_where_ + " is not a loopback address: anyone who reaches it can call, "
                                  "and telnet is not encrypted");
    log_line("connect with: telnet " + connect_hint_);
}

bool Server::held_elsewhere(int node) const {
    auto record = read_node_record(drop_, node);
    return record && !record->stale;
}

int Server::free_node() const {
    for (int node = 1; node <= settings_.nodes; ++node)
        if (slots_[static_cast<std::size_t>(node - 1)].pid == 0 && !held_elsewhere(node)) return node;
    return 0;
}

// Some other process has a caller on the node: its files are that caller's.
bool Server::held_by_other(int node, pid_t pid) const {
    auto record = read_node_record(drop_, node);
    return record && !record->stale && record->pid != pid;
}

bool Server::remove_node_files(int node, pid_t pid) {
    if (held_by_other(node, pid)) return false;
    bool any = false;
    for (DropFile kind : {DropFile::Transcript, DropFile::Presence, DropFile::NodeRecord}) {
        if (drop_.remove(drop_file_path(drop_, kind, node))) any = true;
    }
    return any;
}

void Server::prepare_node(int node) {
    remove_node_files(node, 0);
    // A sysop's command and messages meant for the caller who has left.
    drop_.remove(command_file_path(drop_, node));
    remove_messages_for_node(drop_, node);
}

// Returns whether another live process holds the node; sweeps it when the
// process on its record is gone, and with `without_record` a node without
// a record too.
bool Server::sweep_unless_held(int node, bool without_record) {
    auto record = read_node_record(drop_, node);
    if (record && !record->stale) return true;
    if (!record && !without_record) return false;
    prepare_node(node);
    if (record)
        log_event(LogLevel::Warning, {node, cp437_to_utf8(record->name)},
                  "process " + std::to_string(record->pid) + " is gone; its files removed");
    return false;
}

// Nodes another process holds (our last run's, left running when it was
// killed, or a door's) are looked at until that process is gone.
void Server::look_for_gone_nodes(bool without_record) {
    bool held = false;
    for (int node = 1; node <= settings_.nodes; ++node)
        if (!running(node) && sweep_unless_held(node, without_record)) held = true;
    next_gone_look_ = held ? now_ms() + kGoneLookMs : 0;
}

// `why` is logged unless empty.
void Server::refuse(int fd, std::string_view notice, const std::string& why) {
    if (!why.empty()) log_line(why);
    ::send(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (closing_.size() >= kMaxLingering)
        ::close(fd);
    else
        closing_.push_back({fd, now_ms() + kLingerMs});
}

int Server::connections_from(const std::string& address) const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.pid != 0 && s.address == address; }));
}

void Server::call_failed(const std::string& address) {
    if (std::int64_t backoff = limits_.failed(address, now_ms()); backoff > 0)
        log_event(LogLevel::Warning, {},
                  address + ": " + std::to_string(address_policy(settings_).failures) + " failed calls within " +
                      std::to_string(address_policy(settings_).window_ms / 1000) + " s; refused for " +
                      std::to_string(backoff / 1000) + " s");
}

// One address must not take every line, nor keep trying when its calls
// keep failing.
bool Server::refused_by_address(int fd, const std::string& peer, const std::string& address) {
    Refusal refusal = limits_.check(address, connections_from(address), now_ms());
    switch (refusal.why) {
    case Refusal::Why::None:
        return false;
    case Refusal::Why::BackedOff: {
        RefusalNote note = limits_.refused_while_backed_off(address, now_ms());
        std::string why;
        if (note.log)
            why = "connect from " + peer + ": refused, " + address + " is backed off for " +
                  std::to_string((refusal.left_ms + 999) / 1000) + " s more" +
                  (note.unlogged > 0 ? " (" + std::to_string(note.unlogged) + " more refused since)" : "");
        refuse(fd, kTooMany, why);
        return true;
    }
    case Refusal::Why::TooMany:
        log_limits_.log("too many connections", address,
                        "connect from " + peer + ": refused, already " + std::to_string(settings_.per_address) +
                            " connections from " + address);
        refuse(fd, kTooMany, {});
        call_failed(address);
        return true;
    }
    return false;
}

void Server::start_node(int node, const CallerLine& line, const std::string& address) {
    const int fd = line.fd;
    const std::string& peer = line.peer;
    prepare_node(node);
    // Without one the node runs all the same; our lines may then lack its caller's name.
    int told[2] = {-1, -1};
    if (::pipe2(told, O_CLOEXEC | O_NONBLOCK) != 0) told[0] = told[1] = -1;
    const sigset_t blocked = server_signals();
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        log_event(LogLevel::Error, {node, {}}, "connect from " + peer + ": cannot start a node: " + std::strerror(error));
        ::close(fd);
        for (int end : told)
            if (end >= 0) ::close(end);
        return;
    }
    if (pid == 0) {
        close_in_child();
        if (told[0] >= 0) ::close(told[0]);
        // Off the sysop's terminal: its Ctrl-C and hang-up are the server's
        // to pass on, and only the connection is the caller's input. The
        // log (standard output) stays shared with the server.
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            if (null != 0) ::close(null);
        }
        // run_node_session unblocks the signals once its handlers are in.
        int status = 1;
        try {
            status = run_node_session(line, node, settings_, host_key_ ? &*host_key_ : nullptr, told[1]);
        } catch (...) {
        }
        ::_exit(status);
    }
    ::close(fd);
    if (told[1] >= 0) ::close(told[1]);
    slots_[static_cast<std::size_t>(node - 1)] = {pid, peer, address, {}, std::time(nullptr), told[0]};
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    log_event(LogLevel::Info, {node, {}}, "connect from " + peer);
}

void Server::accept_caller(const Listener& listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // The caller stays queued and the listener readable: without a
        // pause the loop would spin until a descriptor comes free.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (accept_paused_until_ == 0)
                log_event(LogLevel::Error, {}, std::string("cannot take a connection: ") + std::strerror(errno) +
                                                   "; pausing");
            accept_paused_until_ = now_ms() + kAcceptPauseMs;
        }
        return;
    }
    accept_paused_until_ = 0;
    std::string peer = address_text(reinterpret_cast<sockaddr*>(&address), length);
    std::string from = address_key(address_text(reinterpret_cast<sockaddr*>(&address), length, false),
                                   settings_.ipv6_prefix);
    // Echoes are single bytes: without this, Nagle and the caller's delayed
    // acknowledgements hold some of them back for 40 ms.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (listener.kind == LineKind::Web) {
        // A page or a file is nobody's call yet; a WebSocket comes back as one.
        // An address whose calls keep failing gets not even the page.
        if (limits_.check(from, 0, now_ms()).why == Refusal::Why::BackedOff) {
            ::close(fd);
            return;
        }
        if (!web::send_socket(gateway_fd_, fd, peer))
            log_limits_.log("not taken by the web terminal", from,
                            "connect from " + peer + ": the web terminal's process does not take it");
        ::close(fd);
        return;
    }
    take_caller({listener.kind, fd, peer}, from);
}

void Server::take_caller(const CallerLine& line, const std::string& address) {
    if (refused_by_address(line.fd, line.peer, address)) return;
    int node = free_node();
    if (node == 0) {
        log_limits_.log("all lines busy", address, "connect from " + line.peer + ": all lines busy");
        refuse(line.fd, kBusy, {});
    } else {
        start_node(node, line, address);
    }
}

// The peer comes as the gateway saw it: "127.0.0.1:5555", "[::1]:5555".
void Server::take_web_caller() {
    web::Received received = web::receive_socket(gateway_fd_);
    if (received.gone) {
        // The process is going: its end is seen when it is reaped.
        ::close(gateway_fd_);
        gateway_fd_ = -1;
        return;
    }
    if (!received.handed) return;
    const web::Handed& handed = *received.handed;
    const std::string address = address_key(address_of_peer(handed.peer), settings_.ipv6_prefix);
    take_caller({LineKind::Web, handed.fd, handed.peer}, address);
}



// The session owned what was sent to its node; the next caller never reads
// it. A command file stays until the next session starts: a sysop's command
// still waiting for it sees that it was not taken.
void Server::node_ended(int node, int status) {
    Slot& slot = slots_[static_cast<std::size_t>(node - 1)];
    const NodeTold told = read_node_told(slot.told);
    if (slot.told >= 0) ::close(slot.told);
    slot.name = told.name;
    // A killed node's record is still there to name its caller.
    if (auto record = read_node_record(drop_, node); slot.name.empty() && record && record->pid == slot.pid)
        slot.name = record->name;
    bool left_files = remove_node_files(node, slot.pid);
    std::size_t unread = held_by_other(node, slot.pid) ? 0 : remove_messages_for_node(drop_, node).size();
    const std::optional<CallEnd> end = WIFEXITED(status) ? call_end_from_status(WEXITSTATUS(status)) : std::nullopt;
    const bool login_failed = end && before_login(*end);
    const std::string ended = end ? std::string(call_end_text(*end)) : describe_exit(status);
    std::string how = ended;
    if (left_files) how += std::string(how.empty() ? "" : "; ") + "its files removed";
    if (unread > 0)
        how += std::string(how.empty() ? "" : "; ") + std::to_string(unread) +
               (unread == 1 ? " unread message" : " unread messages") + " dropped";
    const LogSource source{node, cp437_to_utf8(slot.name)};
    // Before the line that says the call is over.
    if (!login_failed && !slot.name.empty() && !told.call_kept)
        record_history(slot, source, ended.empty() ? how : ended);
    log_event(end ? LogLevel::Info : LogLevel::Warning, source,
              "disconnect (" + slot.peer + ")" + (how.empty() ? "" : ", " + how));
    if (login_failed) call_failed(slot.address);
    slot = Slot{};
}

void Server::record_history(const Slot& slot, const LogSource& source, std::string_view ended) {
    const std::time_t now = std::time(nullptr);
    Call call{slot.connected, source.node, source.name, std::max<std::int64_t>(0, (now - slot.connected) / 60),
              std::string(ended)};
    if (!record_call(drop_, call))
        log_event(LogLevel::Warning, source, "cannot add the call to " + drop_file_path(drop_, DropFile::History));
}

bool Server::running(int node) const {
    return node <= settings_.nodes && slots_[static_cast<std::size_t>(node - 1)].pid != 0;
}

// A message for a node that nobody is on would be read by whoever calls
// next. A door's node beyond our lines is left alone between its runs: its
// next run tells whether the same caller came back.
void Server::drop_messages_for_empty_nodes() {
    for (int node : nodes_with_messages(drop_)) {
        if (running(node) || held_by_other(node, 0)) continue;
        if (node > settings_.nodes && last_caller(drop_, node)) continue;
        for (const std::string& path : remove_messages_for_node(drop_, node)) {
            int sender = static_cast<unsigned char>(path[path.size() - 2]) - node_letter(0);
            log_event(LogLevel::Info, {node, {}},
                      "message from node " + std::to_string(sender) + " dropped: nobody is on node " +
                          std::to_string(node));
        }
    }
}

int Server::poll_timeout() const {
    int timeout = closing_.empty() ? -1 : 200;
    auto at_most = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (watch_.fd() < 0) at_most(kUnwatchedLookMs);
    if (next_gone_look_ != 0) at_most(static_cast<int>(std::max<std::int64_t>(0, next_gone_look_ - now_ms())));
    if (gateway_restart_at_ != 0)
        at_most(static_cast<int>(std::max<std::int64_t>(0, gateway_restart_at_ - now_ms())));
    if (std::int64_t due = log_limits_.next_due_ms(); due >= 0)
        at_most(static_cast<int>(std::max<std::int64_t>(0, due - now_ms())));
    return timeout;
}

void Server::reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == gateway_pid_) gateway_ended(status);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].pid == pid) node_ended(static_cast<int>(i + 1), status);
    }
}

void Server::serve_closing(const std::vector<pollfd>& fds, std::size_t first) {
    std::int64_t now = now_ms();
    std::vector<Closing> kept;
    for (std::size_t i = 0; i < closing_.size(); ++i) {
        bool done = now >= closing_[i].until;
        if (!done && fds[first + i].revents) {
            char buffer[512];
            ssize_t got = ::recv(closing_[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done)
            ::close(closing_[i].fd);
        else
            kept.push_back(closing_[i]);
    }
    closing_ = std::move(kept);
}

void Server::stop() {
    for (const Listener& listening : listeners_) ::close(listening.fd);
    // Its control socket closed, the web terminal's process ends by itself.
    if (gateway_pid_ > 0) {
        if (gateway_fd_ >= 0) ::close(gateway_fd_);
        gateway_fd_ = -1;
        ::kill(gateway_pid_, SIGTERM);
    }
    int running = 0;
    for (const Slot& slot : slots_)
        if (slot.pid > 0) {
            ::kill(slot.pid, SIGTERM);
            ++running;
        }
    log_line("stopping: ending " + std::to_string(running) + " node(s)");
    std::int64_t deadline = now_ms() + kStopGraceMs;
    auto any_running = [this] {
        for (const Slot& slot : slots_)
            if (slot.pid > 0) return true;
        return false;
    };
    while (any_running() && now_ms() < deadline) {
        reap();
        if (any_running()) ::usleep(10'000);
    }
    for (const Slot& slot : slots_)
        if (slot.pid > 0) ::kill(slot.pid, SIGKILL);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].pid <= 0) continue;
        int status = 0;
        ::waitpid(slots_[i].pid, &status, 0);
        node_ended(static_cast<int>(i + 1), status);
    }
    for (const Closing& c : closing_) ::close(c.fd);
    closing_.clear();
    if (gateway_pid_ > 0) ::waitpid(gateway_pid_, nullptr, 0);
    remove_server_run(drop_, ::getpid());
    log_limits_.flush();
    log_line("stopped");
}

int Server::run() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_server_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Another server here: refused, also before its port is found taken;
    // cannot listen: a failure at run time. The claim checks again under
    // the lock, for two servers starting at once.
    if (served_by_another()) return 2;
    if (!create_accounts() || !load_host_key()) return 1;
    if (!open_listeners()) return 1;
    if (!claim_drop_dir()) return 2;
    if (!settings_.web_listen.empty() && !start_gateway()) {
        std::fprintf(stderr, "torvel-bbs: cannot start the web terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // Nobody must see a ghost of a node from an earlier run.
    look_for_gone_nodes(true);
    drop_messages_for_empty_nodes();
    announce();

    while (!stopping_) {
        int timeout = poll_timeout();
        short listen_events = POLLIN;
        if (accept_paused_until_ != 0) {
            std::int64_t left = accept_paused_until_ - now_ms();
            if (left > 0) {
                listen_events = 0;
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
        }
        // The signals, the watch and the web terminal, the listeners, the refused callers.
        std::vector<pollfd> fds = {{signal_pipe[0], POLLIN, 0}, {watch_.fd(), POLLIN, 0}, {gateway_fd_, POLLIN, 0}};
        const std::vector<Listener> polled = listeners_;
        // Web callers are not taken while their process is down.
        for (const Listener& listening : polled) {
            const bool waiting = listening.kind == LineKind::Web && gateway_fd_ < 0;
            fds.push_back({listening.fd, waiting ? short{0} : listen_events, 0});
        }
        const std::size_t first_closing = fds.size();
        for (const Closing& c : closing_) fds.push_back({c.fd, POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        const bool changed = watch_.take_changes();
        if (fds[0].revents) {
            char signals[64];
            ssize_t got;
            while ((got = ::read(signal_pipe[0], signals, sizeof signals)) > 0)
                for (ssize_t i = 0; i < got; ++i)
                    if (signals[i] != SIGCHLD) stopping_ = true;
            reap();
        }
        if (stopping_) break;
        log_limits_.tick();
        restart_gateway_when_due();
        if (changed) drop_messages_for_empty_nodes();
        // A record that came, of a process not ours, or the time to look again.
        if ((changed && next_gone_look_ == 0) || (next_gone_look_ != 0 && now_ms() >= next_gone_look_))
            look_for_gone_nodes(false);
        if (!closing_.empty()) serve_closing(fds, first_closing);
        if (gateway_fd_ >= 0 && fds[2].revents) take_web_caller();
        for (std::size_t i = 0; i < polled.size(); ++i)
            if ((fds[3 + i].revents & POLLIN) && (polled[i].kind != LineKind::Web || gateway_fd_ >= 0))
                accept_caller(polled[i]);
    }
    stop();
    return 0;
}

}  // namespace

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

int run_server(const BbsSettings& settings) {
    DropDir drop = DropDir::from_environment();
    if (std::string problem = drop.problem(); !problem.empty()) {
        std::fprintf(stderr, "torvel-bbs: %s\n", problem.c_str());
        return 2;
    }
    set_log_level(settings.log_level);
    if (!settings.log_file.empty()) open_log_file(settings.log_file);
    Server server(settings, std::move(drop));
    return server.run();
}

}  // namespace torvel::bbs
