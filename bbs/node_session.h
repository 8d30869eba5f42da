// One caller on one node, in the node's own process: the connection is
// the node's terminal, from login to the end of the session.
#pragma once

#include <string>

#include "bbs/settings.h"

namespace torvel::bbs {

// Returns the process's exit status. Every file of the node is gone by then.
int run_node_session(int socket_fd, int node, const std::string& peer, const BbsSettings& settings);

}  // namespace torvel::bbs
