// The listener and supervisor: one child process per connection on the
// lowest free node, and the cleanup of a node whose process died without
// cleaning up itself.
#pragma once

#include <sys/socket.h>

#include "bbs/settings.h"

namespace torvel::bbs {

// Runs until SIGTERM, SIGINT or SIGHUP; 0 then, 2 when it cannot listen.
int run_server(const BbsSettings& settings);

// 127.0.0.0/8, ::1, or 127.x as an IPv4-mapped IPv6 address: a listener
// on anything else is reachable from other machines, and is warned about.
bool is_loopback_address(const sockaddr* address);

}  // namespace torvel::bbs
