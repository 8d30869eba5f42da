// Which stream a door's caller is on. BBS software hands a door standard
// input and output, a socket named in DOOR32.SYS, or both; some relay the
// socket into a terminal or pipe they made for the door and still name the
// socket. Reading both would split the caller's keys between two readers,
// so exactly one is chosen and the other is never touched.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "host/options.h"

namespace torvel {

// What standard input is, as far as the choice goes.
enum class StdinKind {
    NotTheCaller,  // closed, /dev/null, a file: nobody types there
    TheSocket,     // the named socket itself (inetd style)
    Stream,        // a terminal, pipe or other socket: maybe the caller
};

// What the choice is made from.
struct StreamFacts {
    int handle = -1;             // the descriptor the drop file names, or -1
    std::string socket_problem;  // why it is no usable socket; empty when it is one
    StdinKind stdin_kind = StdinKind::Stream;
    // The furthest ancestor that holds the socket (the BBS that handed it
    // over), and whether its standard input is ours: then ours is the BBS's
    // own terminal, not one made for the door. Unset when none can be seen.
    pid_t holder = 0;
    std::optional<bool> holder_shares_stdin;
};

struct StreamChoice {
    int socket_fd = -1;  // speak telnet on it; -1: standard input and output
    std::string reason;  // for the host's log
    std::string error;   // --io socket without a usable socket
};

StreamChoice decide_caller_stream(IoMode mode, const StreamFacts& facts);

// Looks at the descriptors and the processes above this one.
StreamFacts gather_stream_facts(int named_handle);

}  // namespace torvel
