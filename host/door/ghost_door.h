// Under a drop file the BBS gives a node to one caller at a time, so a
// process that still holds our node is a door whose caller has gone and
// that never noticed: it would keep the node busy for good.
#pragma once

#include <string>

namespace torvel {

class DropDir;

// Asks the process named by `node`'s record to leave (SIGHUP, then
// SIGTERM) and waits up to about 2 s for it to end. Only a process of our
// own user that started when its record says is signalled, so a reused
// process id never is. Returns what happened, for the log; empty when no
// other live process holds the node.
std::string end_ghost_on_node(const DropDir& drop, int node);

}  // namespace torvel
