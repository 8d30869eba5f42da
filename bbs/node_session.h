// One caller on one node, in the node's own process: the connection is
// the node's terminal, from login to the end of the session.
#pragma once

#include <string>

#include "bbs/settings.h"

namespace torvel::ssh {
struct HostKey;
}

namespace torvel::bbs {

// How the caller came: the same session follows on each.
enum class LineKind { Telnet, Ssh, Web };

struct CallerLine {
    LineKind kind = LineKind::Telnet;
    int fd = -1;       // the caller's socket (for the web, the gateway's stream)
    std::string peer;  // "127.0.0.1:5555"
};

// Where the accounts are kept.
std::string accounts_path(const BbsSettings& settings);

// What a node tells the server on `tell_fd`: the name its caller claimed
// (a node's record can come and go before the server looks), and that it
// kept the call in the history itself.
struct NodeTold {
    std::string name;  // code page 437; the last one claimed
    bool call_kept = false;
};
// Reads all that was told; the node has ended, so nothing more comes.
NodeTold read_node_told(int fd);

// Returns the process's exit status. Every file of the node is gone by then.
// `host_key` is needed for SSH lines only; `tell_fd` may be -1.
int run_node_session(const CallerLine& line, int node, const BbsSettings& settings, const ssh::HostKey* host_key,
                     int tell_fd);

}  // namespace torvel::bbs
