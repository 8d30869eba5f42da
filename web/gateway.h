// The browser terminal's gateway: one process, forked by the server at its
// start, that serves the terminal page and relays each WebSocket to a node.
// The server accepts the HTTP connections and hands them over the control
// socket; for each WebSocket that opens, the gateway hands back one end of a
// fresh stream socket, and the server starts a node on it as for any caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace torvel::web {

struct WebSettings {
    std::string page_dir;  // index.html, terminal.js, terminal.css (packaged_web_dir() by default)
    std::string xterm_dir = "/usr/share/javascript/xterm";  // xterm.css
    // Debian's libjs-xterm 3.8 ships a broken xterm.js bundle; node-xterm's
    // CommonJS modules are put together into one script at the start.
    std::string xterm_lib_dir = "/usr/share/nodejs/xterm/lib";
    std::string font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    int max_connections = 64;  // HTTP and WebSocket connections at once; more are closed
    // The names a request may give as its Host, with any port; others get 403.
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    // A line for the server's log; a flood of refusals from one address is one a minute.
    std::function<void(const std::string&)> log;
};

// <exe dir>/web if it is there, else <exe dir>/../share/torvel/web.
std::string packaged_web_dir();

// The gateway process's whole life: runs until `control_fd` (a SOCK_SEQPACKET
// socket, closed at the end) is closed by the other end or SIGTERM comes.
// Returns the process's exit status.
int run_web_gateway(int control_fd, const WebSettings& settings);

}  // namespace torvel::web
