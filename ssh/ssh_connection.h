// The caller on an SSH connection: key exchange, password login and one
// interactive session with a terminal; everything else a client may ask for
// (commands, sftp, forwarding, agents, X11, more sessions) is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/terminal/connection.h"
#include "ssh/host_key.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_message_struct;
struct ssh_server_callbacks_struct;
struct ssh_channel_callbacks_struct;

namespace torvel::ssh {

struct SshLoginRules {
    // The accounts' verdict on the user name and password as the client
    // sent them (UTF-8).
    std::function<bool(const std::string& user, const std::string& password)> check_password;
    // Told of each failed attempt (never the password), for the log.
    std::function<void(const std::string& user, const std::string& why)> on_failure;
    int max_attempts = 3;          // then the connection ends
    std::int64_t deadline_ms = 0;  // SteadyClock ms by which the shell must run; 0 none
};

enum class SshSetup { Ready, AuthFailed, TimedOut, Gone };

class SshConnection;

// Takes over `socket_fd` (closed on every outcome) and sets up the session
// on it: key exchange, password or keyboard-interactive login, a "session"
// channel with a pty-req and a shell request. Returns the connection when
// Ready, else nullptr with `outcome` set, the client told why.
std::unique_ptr<SshConnection> accept_ssh(int socket_fd, const HostKey& key, const SshLoginRules& rules,
                                          SshSetup& outcome);

class SshConnection : public Connection {
public:
    // Ends the shell, closes the channel and says goodbye with
    // SSH_MSG_DISCONNECT.
    ~SshConnection() override;
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // The socket; -1 once it is closed.
    int input_fd() const override;
    // Never waits. Window changes count even with no data; an end of file or
    // a closed channel is a hang-up. Late requests are refused in here.
    bool receive(std::string& out) override;
    // All of it, waiting for room; gives up (and the connection is closed)
    // when a caller takes nothing for 30 s, or 1 s once a hang-up or
    // termination signal has come.
    void send(std::string_view bytes) override;
    bool is_open() const override { return open_; }
    // At once (time 0) when libssh took in something outside receive(),
    // while sending: data, a window change, the hang-up. The socket will not
    // show it again.
    std::int64_t wake_at_ms() const override { return news_ ? 0 : -1; }

    // The user name that logged in, as the client sent it.
    const std::string& user() const { return user_; }
    // From the pty-req ("xterm-256color"), printable ASCII only.
    const std::string& terminal_type() const { return terminal_type_; }
    // Columns and rows, from the pty-req and each window-change.
    int window_width() const { return width_; }
    int window_height() const { return height_; }
    WindowSize window_size() const override { return {width_, height_}; }

private:
    friend std::unique_ptr<SshConnection> accept_ssh(int, const HostKey&, const SshLoginRules&, SshSetup&);
    explicit SshConnection(int socket_fd);

    SshSetup set_up(const HostKey& key, const SshLoginRules& rules);
    bool take_socket(const HostKey& key);
    void install_callbacks();
    SshSetup exchange_keys(std::int64_t deadline_ms);
    SshSetup wait_for_shell(const SshLoginRules& rules);
    bool attempt_login(const std::string& user, const std::string& password, const char* method);
    int keyboard_interactive(ssh_message_struct* message);
    ssh_channel_struct* open_session_channel();
    void retire_channel();
    bool read_channel(std::string& out);
    bool drain_output(std::int64_t since_ms, std::int64_t limit_ms);
    bool wait_for_window(std::int64_t since_ms);
    void lost();
    void close_channel();
    void say_goodbye();
    bool session_alive() const;

    // libssh's callbacks; `self` is the connection.
    static int on_password(ssh_session_struct*, const char* user, const char* password, void* self);
    static ssh_channel_struct* on_session_channel(ssh_session_struct*, void* self);
    static int on_message(ssh_session_struct*, ssh_message_struct* message, void* self);
    static int on_pty(ssh_session_struct*, ssh_channel_struct*, const char* term, int width, int height, int,
                      int, void* self);
    static int on_shell(ssh_session_struct*, ssh_channel_struct*, void* self);
    static int on_window_change(ssh_session_struct*, ssh_channel_struct*, int width, int height, int, int,
                                void* self);
    static int on_data(ssh_session_struct*, ssh_channel_struct*, void*, std::uint32_t, int, void* self);
    static void on_eof(ssh_session_struct*, ssh_channel_struct*, void* self);
    static void on_close(ssh_session_struct*, ssh_channel_struct*, void* self);

    int fd_;
    bool fd_taken_ = false;  // libssh closes it from then on
    ssh_session_struct* session_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    std::unique_ptr<ssh_server_callbacks_struct> server_callbacks_;
    std::unique_ptr<ssh_channel_callbacks_struct> channel_callbacks_;
    const SshLoginRules* rules_ = nullptr;  // during set_up() only
    int failures_ = 0;
    bool authenticated_ = false;
    bool pty_ = false;
    bool shell_ = false;
    bool open_ = false;
    bool news_ = false;
    bool closed_by_client_ = false;
    bool channel_refused_ = false;  // a request on it; the client closes it
    std::string goodbye_ = "Goodbye";
    std::string kbdint_user_;
    std::string user_;
    std::string terminal_type_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace torvel::ssh
