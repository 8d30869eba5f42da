// The listener and supervisor: one child process per connection on the
// lowest free node, and the cleanup of a node whose process died without
// cleaning up itself.
#pragma once

#include "bbs/settings.h"

namespace torvel::bbs {

// Runs until SIGTERM, SIGINT or SIGHUP; 0 then, 2 when it cannot listen.
int run_server(const BbsSettings& settings);

}  // namespace torvel::bbs
