// The caller from the browser terminal: the node's end of the byte stream
// that the web terminal's process relays to and from the WebSocket. UTF-8
// text both ways, nothing to negotiate.
#pragma once

#include <string>

#include "host/terminal/connection.h"

namespace torvel::web {

class StreamConnection : public Connection {
public:
    // Takes `socket_fd`, a connected stream socket, and closes it at the end.
    explicit StreamConnection(int socket_fd);
    ~StreamConnection() override;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    int input_fd() const override { return fd_; }
    bool receive(std::string& out) override;
    void send(std::string_view bytes) override;
    bool is_open() const override { return open_; }
    // The page's terminal has a fixed size.
    WindowSize window_size() const override { return {80, 25}; }

private:
    int fd_;
    bool open_ = true;
};

}  // namespace torvel::web
