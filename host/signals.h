// Hang-up and termination signals only set a flag and wake the host; the
// host raises event 7 at its next service call.
#pragma once

namespace torvel {

// SIGHUP, SIGTERM and SIGINT end the session; SIGPIPE is ignored.
void install_session_signals();
bool session_signal_pending();
// Readable once such a signal has come, so a wait can include it.
int session_signal_fd();

}  // namespace torvel
