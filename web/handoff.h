// Sockets passed between the server and the web terminal's process over
// their SOCK_SEQPACKET control socket: one message per socket, the socket
// as SCM_RIGHTS and the peer's address as text.
#pragma once

#include <optional>
#include <string>

namespace torvel::web {

// Sends a duplicate of `fd`: the sender still closes its own. Never waits,
// so that neither process can hold up the other: false when the other end
// is gone or has no room now.
bool send_socket(int control_fd, int fd, const std::string& peer);

struct Handed {
    int fd;            // close-on-exec, the receiver's to close
    std::string peer;  // "127.0.0.1:5555", "[::1]:5555"
};
struct Received {
    std::optional<Handed> handed;  // nothing: no whole message with one socket was there
    bool gone = false;             // the other end closed, or the socket failed
};
// The next socket, without waiting.
Received receive_socket(int control_fd);

}  // namespace torvel::web
