#include "ssh/ssh_connection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/signals.h"

namespace torvel::ssh {
namespace {

constexpr std::int64_t kStallLimitMs = 30'000;
constexpr std::int64_t kStallLimitWhileEndingMs = 1'000;
// What may wait in libssh's buffer before it must have reached the socket:
// a caller who stopped reading cannot make it grow without end.
constexpr std::size_t kSendChunk = 16 * 1024;
constexpr int kWaitSliceMs = 100;
// Reads per receive(), so a flood cannot keep the host in there.
constexpr int kReadsPerReceive = 16;
constexpr std::int64_t kLingerMs = 1'000;

std::int64_t now_ms() { return SteadyClock().now_ms(); }

// Milliseconds to the deadline: -1 for none, 0 once it has passed.
int time_left_ms(std::int64_t deadline_ms) {
    if (deadline_ms == 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(deadline_ms - now_ms(), 0, INT_MAX));
}

std::int64_t stall_limit_ms() {
    return session_signal_pending() ? kStallLimitWhileEndingMs : kStallLimitMs;
}

// Terminal types end up in logs: printable ASCII only, and not much of it.
std::string sanitized_terminal_type(const char* name) {
    std::string out;
    for (const char* p = name; p && *p && out.size() < 40; ++p)
        if (*p > ' ' && *p < 127) out += *p;
    return out;
}

int window_dimension(int value) { return std::clamp(value, 0, 9999); }

// Data of the client's that we never read would make the kernel answer our
// close with a reset, and a reset can throw away what we sent last (the
// goodbye, the disconnect). So: our end first, then what still comes is
// read and dropped until the client closes too, for a moment at most.
void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    const std::int64_t until = now_ms() + kLingerMs;
    char buffer[4096];
    for (int left; (left = time_left_ms(until)) > 0;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    ::close(fd);
}

SshConnection& self_of(void* self) { return *static_cast<SshConnection*>(self); }

struct BindFree {
    void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};

}  // namespace

std::unique_ptr<SshConnection> accept_ssh(int socket_fd, const HostKey& key, const SshLoginRules& rules,
                                          SshSetup& outcome) {
    std::unique_ptr<SshConnection> connection(new SshConnection(socket_fd));
    outcome = connection->set_up(key, rules);
    if (outcome != SshSetup::Ready) return nullptr;
    return connection;
}

SshConnection::SshConnection(int socket_fd) : fd_(socket_fd) {}

SshConnection::~SshConnection() {
    say_goodbye();
    if (event_) ssh_event_free(event_);
    if (session_) ssh_free(session_);
    if (!fd_taken_ && fd_ >= 0) ::close(fd_);
}

SshSetup SshConnection::set_up(const HostKey& key, const SshLoginRules& rules) {
    // libssh writes only once poll says there is room, but then all it has:
    // on a blocking socket that would wait on a caller who stopped reading.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return SshSetup::Gone;
    session_ = ssh_new();
    if (!session_ || !take_socket(key)) return SshSetup::Gone;
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
    install_callbacks();
    ssh_set_blocking(session_, 0);
    rules_ = &rules;
    SshSetup outcome = exchange_keys(rules.deadline_ms);
    if (outcome == SshSetup::Ready) outcome = wait_for_shell(rules);
    rules_ = nullptr;
    if (outcome == SshSetup::AuthFailed) goodbye_ = "Too many failed logins";
    if (outcome == SshSetup::TimedOut) goodbye_ = "Login took too long";
    open_ = outcome == SshSetup::Ready;
    // What came behind the shell request already waits inside libssh.
    news_ = open_;
    return outcome;
}

bool SshConnection::take_socket(const HostKey& key) {
    ssh_key host_key = nullptr;
    if (ssh_pki_import_privkey_file(key.path.c_str(), nullptr, nullptr, nullptr, &host_key) != SSH_OK)
        return false;
    std::unique_ptr<ssh_bind_struct, BindFree> bind(ssh_bind_new());
    // The system's libssh server config is not this server's.
    bool system_config = false;
    if (!bind || ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &system_config) != SSH_OK ||
        ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
        ssh_key_free(host_key);
        return false;
    }
    int rc = ssh_bind_accept_fd(bind.get(), session_, fd_);
    fd_taken_ = ssh_get_fd(session_) == fd_;
    return rc == SSH_OK;
}

void SshConnection::install_callbacks() {
    server_callbacks_ = std::make_unique<ssh_server_callbacks_struct>();
    *server_callbacks_ = {};
    server_callbacks_->userdata = this;
    server_callbacks_->auth_password_function = &SshConnection::on_password;
    server_callbacks_->channel_open_request_session_function = &SshConnection::on_session_channel;
    ssh_callbacks_init(server_callbacks_.get());
    ssh_set_server_callbacks(session_, server_callbacks_.get());
    // Keyboard-interactive has no callback of its own; everything else that
    // lands here gets libssh's default answer, a refusal.
    ssh_set_message_callback(session_, &SshConnection::on_message, this);

    channel_callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
    *channel_callbacks_ = {};
    channel_callbacks_->userdata = this;
    channel_callbacks_->channel_pty_request_function = &SshConnection::on_pty;
    channel_callbacks_->channel_shell_request_function = &SshConnection::on_shell;
    channel_callbacks_->channel_pty_window_change_function = &SshConnection::on_window_change;
    channel_callbacks_->channel_data_function = &SshConnection::on_data;
    channel_callbacks_->channel_eof_function = &SshConnection::on_eof;
    channel_callbacks_->channel_close_function = &SshConnection::on_close;
    ssh_callbacks_init(channel_callbacks_.get());
}

SshSetup SshConnection::exchange_keys(std::int64_t deadline_ms) {
    // The first call sends our banner and makes the poll context that the
    // event loop takes over.
    int rc = ssh_handle_key_exchange(session_);
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) return SshSetup::Gone;
    while (rc == SSH_AGAIN) {
        int left = time_left_ms(deadline_ms);
        if (left == 0) return SshSetup::TimedOut;
        if (ssh_event_dopoll(event_, left) == SSH_ERROR) return SshSetup::Gone;
        rc = ssh_handle_key_exchange(session_);
    }
    return rc == SSH_OK ? SshSetup::Ready : SshSetup::Gone;
}

SshSetup SshConnection::wait_for_shell(const SshLoginRules& rules) {
    const int max_attempts = std::max(1, rules.max_attempts);
    while (!shell_) {
        if (failures_ >= max_attempts) return SshSetup::AuthFailed;
        if (!session_alive()) return SshSetup::Gone;
        int left = time_left_ms(rules.deadline_ms);
        if (left == 0) return SshSetup::TimedOut;
        if (ssh_event_dopoll(event_, left) == SSH_ERROR)
            return failures_ >= max_attempts ? SshSetup::AuthFailed : SshSetup::Gone;
    }
    // The answer to the shell request goes out before the host waits on the caller.
    return drain_output(now_ms(), kStallLimitWhileEndingMs) ? SshSetup::Ready : SshSetup::Gone;
}

bool SshConnection::attempt_login(const std::string& user, const std::string& password, const char* method) {
    // Attempts the client sent in one go past the last one allowed are not tried.
    if (authenticated_ || !rules_ || failures_ >= std::max(1, rules_->max_attempts)) return false;
    if (rules_->check_password && rules_->check_password(user, password)) {
        authenticated_ = true;
        user_ = user;
        return true;
    }
    ++failures_;
    if (rules_->on_failure) rules_->on_failure(user, std::string("wrong password (") + method + ")");
    return false;
}

int SshConnection::on_password(ssh_session_struct*, const char* user, const char* password, void* self) {
    bool in = self_of(self).attempt_login(user ? user : "", password ? password : "", "password");
    return in ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
}

int SshConnection::on_message(ssh_session_struct*, ssh_message_struct* message, void* self) {
    SshConnection& c = self_of(self);
    const int type = ssh_message_type(message);
    const int subtype = ssh_message_subtype(message);
    if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_INTERACTIVE) return c.keyboard_interactive(message);
    if (type == SSH_REQUEST_CHANNEL && ssh_message_channel_request_channel(message) == c.channel_ &&
        (subtype == SSH_CHANNEL_REQUEST_EXEC || subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM ||
         subtype == SSH_CHANNEL_REQUEST_X11))
        c.channel_refused_ = true;
    return 1;
}

// One prompt for the password, for clients that offer nothing else.
int SshConnection::keyboard_interactive(ssh_message_struct* message) {
    if (authenticated_) return 1;
    if (!ssh_message_auth_kbdint_is_response(message)) {
        const char* user = ssh_message_auth_user(message);
        kbdint_user_ = user ? user : "";
        const char* prompts[] = {"Password: "};
        char echo[] = {0};
        ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
        return 0;
    }
    const char* answer =
        ssh_userauth_kbdint_getnanswers(session_) == 1 ? ssh_userauth_kbdint_getanswer(session_, 0) : nullptr;
    if (!attempt_login(kbdint_user_, answer ? answer : "", "keyboard-interactive")) return 1;
    ssh_message_auth_reply_success(message, 0);
    return 0;
}

ssh_channel_struct* SshConnection::on_session_channel(ssh_session_struct*, void* self) {
    return self_of(self).open_session_channel();
}

// One session per connection; a client whose first channel was refused
// what it asked for may open another for the shell. It closes the refused
// one, but may send the open first (paramiko does, under load), so that one
// is closed from here too.
ssh_channel_struct* SshConnection::open_session_channel() {
    if (!authenticated_ || shell_) return nullptr;
    if (channel_) {
        if (!ssh_channel_is_closed(channel_) && !channel_refused_) return nullptr;
        retire_channel();
    }
    channel_ = ssh_channel_new(session_);
    closed_by_client_ = false;
    if (channel_) ssh_set_channel_callbacks(channel_, channel_callbacks_.get());
    return channel_;
}

// libssh frees it once the client's close has come; until then what comes
// on it gets the default answer, a refusal.
void SshConnection::retire_channel() {
    ssh_remove_channel_callbacks(channel_, channel_callbacks_.get());
    ssh_channel_free(channel_);
    channel_ = nullptr;
    pty_ = false;
    channel_refused_ = false;
}

int SshConnection::on_pty(ssh_session_struct*, ssh_channel_struct*, const char* term, int width, int height, int,
                          int, void* self) {
    SshConnection& c = self_of(self);
    if (c.shell_) return -1;
    c.terminal_type_ = sanitized_terminal_type(term);
    c.width_ = window_dimension(width);
    c.height_ = window_dimension(height);
    c.pty_ = true;
    return 0;
}

// Without a terminal there is no BBS to show.
int SshConnection::on_shell(ssh_session_struct*, ssh_channel_struct*, void* self) {
    SshConnection& c = self_of(self);
    if (!c.pty_ || c.shell_) {
        c.channel_refused_ = true;
        return -1;
    }
    c.shell_ = true;
    return 0;
}

int SshConnection::on_window_change(ssh_session_struct*, ssh_channel_struct*, int width, int height, int, int,
                                    void* self) {
    SshConnection& c = self_of(self);
    c.width_ = window_dimension(width);
    c.height_ = window_dimension(height);
    c.news_ = true;
    return 0;
}

// The data stays in libssh's buffer, which holds no more than the window
// we give: receive() takes it from there.
int SshConnection::on_data(ssh_session_struct*, ssh_channel_struct*, void*, std::uint32_t, int, void* self) {
    self_of(self).news_ = true;
    return 0;
}

void SshConnection::on_eof(ssh_session_struct*, ssh_channel_struct*, void* self) { self_of(self).news_ = true; }

void SshConnection::on_close(ssh_session_struct*, ssh_channel_struct*, void* self) {
    SshConnection& c = self_of(self);
    c.news_ = true;
    c.closed_by_client_ = true;
}

int SshConnection::input_fd() const { return session_ ? ssh_get_fd(session_) : fd_; }

bool SshConnection::receive(std::string& out) {
    news_ = false;
    if (!open_) return false;
    // Replies to what came while sending (a refusal, a window adjust) are
    // owed first; what the flush takes in is read just below.
    ssh_blocking_flush(session_, 0);
    news_ = !read_channel(out);
    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) open_ = false;
    ssh_blocking_flush(session_, 0);
    return open_;
}

// False when there may be more than it read.
bool SshConnection::read_channel(std::string& out) {
    char buffer[4096];
    for (int read = 0; read < kReadsPerReceive; ++read) {
        int got = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 0);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0) open_ = false;
        return true;
    }
    return false;
}

void SshConnection::send(std::string_view bytes) {
    if (!open_) return;
    std::int64_t stalled_since = now_ms();
    while (!bytes.empty()) {
        auto size = static_cast<std::uint32_t>(std::min(bytes.size(), kSendChunk));
        int put = ssh_channel_write(channel_, bytes.data(), size);
        if (put < 0) return lost();
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            stalled_since = now_ms();
        }
        if (!drain_output(stalled_since, stall_limit_ms())) return lost();
        if (put == 0 && !wait_for_window(stalled_since)) return lost();
    }
}

// Until libssh's buffer is on the socket. Input that comes meanwhile is
// taken in by libssh, and makes news for the host.
bool SshConnection::drain_output(std::int64_t since_ms, std::int64_t limit_ms) {
    for (;;) {
        int rc = ssh_blocking_flush(session_, kWaitSliceMs);
        if (rc == SSH_ERROR || !session_alive()) return false;
        if (rc == SSH_OK) return true;
        if (now_ms() - since_ms >= limit_ms) return false;
    }
}

// The client's window is full: its adjustment comes as input, and the next
// write takes it in.
bool SshConnection::wait_for_window(std::int64_t since_ms) {
    if (now_ms() - since_ms >= stall_limit_ms()) return false;
    pollfd p{input_fd(), POLLIN, 0};
    ::poll(&p, 1, kWaitSliceMs);
    return true;
}

void SshConnection::lost() {
    open_ = false;
    news_ = true;
}

bool SshConnection::session_alive() const {
    return ssh_is_connected(session_) && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

// The shell's end as a client expects it: exit status, end of file and
// close, and the client's close in answer, for a moment at most; a client
// told to disconnect before that reports an error.
void SshConnection::close_channel() {
    if (shell_ && !ssh_channel_is_closed(channel_)) ssh_channel_request_send_exit_status(channel_, 0);
    ssh_channel_close(channel_);
    const std::int64_t until = now_ms() + kStallLimitWhileEndingMs;
    for (int left; !closed_by_client_ && session_alive() && (left = time_left_ms(until)) > 0;)
        if (ssh_event_dopoll(event_, left) == SSH_ERROR) break;
    ssh_channel_free(channel_);
    channel_ = nullptr;
}

void SshConnection::say_goodbye() {
    if (!session_) return;
    if (session_alive() && event_) {
        if (channel_) close_channel();
        if (session_alive() && drain_output(now_ms(), kStallLimitWhileEndingMs)) {
            // libssh writes a packet at once only after a poll that found
            // room; otherwise the disconnect would wait in its buffer, and
            // ssh_disconnect() closes the socket right behind it.
            ssh_event_dopoll(event_, 0);
        }
    }
    if (event_) ssh_event_remove_session(event_, session_);
    // Closing the socket is ours when libssh has not done it already.
    bool close_here = fd_taken_ && ssh_get_fd(session_) == fd_;
    if (close_here) ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_session_set_disconnect_message(session_, goodbye_.c_str());
    ssh_disconnect(session_);
    if (close_here) close_gracefully(fd_);
    if (fd_taken_) fd_ = -1;
}

}  // namespace torvel::ssh
