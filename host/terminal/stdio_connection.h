// The caller on standard input and output: a terminal (switched to raw mode
// and restored on every way out), or a pipe or pseudo-terminal handed over
// by BBS software.
#pragma once

#include <termios.h>

#include "host/terminal/connection.h"

namespace torvel {

class StdioConnection : public Connection {
public:
    StdioConnection(int in_fd = 0, int out_fd = 1);
    ~StdioConnection() override;
    StdioConnection(const StdioConnection&) = delete;
    StdioConnection& operator=(const StdioConnection&) = delete;

    int input_fd() const override { return in_fd_; }
    bool receive(std::string& out) override;
    void send(std::string_view bytes) override;
    bool is_open() const override { return open_; }
    // At once after the window changed (SIGWINCH), so the host looks again.
    std::int64_t wake_at_ms() const override;
    // The terminal's own size; unknown on a pipe.
    WindowSize window_size() const override;

private:
    int in_fd_;
    int out_fd_;
    bool open_ = true;
};

// Puts back the terminal settings that StdioConnection changed; safe to call
// more than once and from an exit handler.
void restore_terminal();

}  // namespace torvel
