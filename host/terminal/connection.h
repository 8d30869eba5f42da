// The caller's connection under the host: a terminal or pipe on standard
// input and output, or a telnet socket. Bytes in and out, nothing more;
// charset and keys are the host's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/terminal/window_size.h"

namespace torvel {

class Connection {
public:
    virtual ~Connection() = default;
    // The descriptor to wait on for input.
    virtual int input_fd() const = 0;
    // Appends what has arrived to `out` without waiting. Returns false once
    // the caller has hung up.
    virtual bool receive(std::string& out) = 0;
    virtual void send(std::string_view bytes) = 0;
    virtual bool is_open() const = 0;
    // When receive() must be called even with no input waiting (a limit on
    // silence, say), on the host's clock; -1 for never.
    virtual std::int64_t wake_at_ms() const { return -1; }
    // As the caller's side last told it; unknown by default.
    virtual WindowSize window_size() const { return {}; }
};

}  // namespace torvel
