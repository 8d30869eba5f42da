// The caller on a telnet socket: our own front end's connections, and the
// socket that BBS software hands to a door in DOOR32.SYS. Only the caller's
// data bytes pass; negotiation and commands stay in here.
#pragma once

#include <string>

#include "host/terminal/connection.h"

struct telnet_t;
union telnet_event_t;

namespace torvel {

class TelnetConnection : public Connection {
public:
    // `negotiate` sends the opening options (we echo, no go-ahead, binary
    // both ways, window size and terminal type asked for). A door leaves
    // it off: the BBS negotiated the session and goes on with it after us.
    explicit TelnetConnection(int socket_fd, bool negotiate = true);
    // Closes the socket (never shuts it down: in a door the BBS holds it too).
    ~TelnetConnection() override;
    TelnetConnection(const TelnetConnection&) = delete;
    TelnetConnection& operator=(const TelnetConnection&) = delete;

    int input_fd() const override { return fd_; }
    bool receive(std::string& out) override;
    void send(std::string_view bytes) override;
    bool is_open() const override { return open_; }

    // What the client reported; empty or 0 until it has.
    const std::string& terminal_type() const { return terminal_type_; }
    int window_width() const { return width_; }
    int window_height() const { return height_; }
    // From the latest NAWS: a client tells again when its window changes.
    WindowSize window_size() const override { return {width_, height_}; }

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void handle(const telnet_event_t& event);
    void write_socket(const char* data, std::size_t size);

    int fd_;
    telnet_t* telnet_ = nullptr;
    bool open_ = true;
    std::string* inbox_ = nullptr;  // where data goes during receive()
    std::string terminal_type_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace torvel
