// A caller's connection made of two strings: what the test has queued as
// input, and what the host sent. The input descriptor is a pipe that never
// becomes readable; queued input, or the hang-up to come, makes the host
// call receive() at once instead.
#pragma once

#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "host/terminal/connection.h"

namespace torvel::testing {

class FakeConnection : public Connection {
public:
    FakeConnection() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
    }
    ~FakeConnection() override {
        if (pipe_[0] >= 0) ::close(pipe_[0]);
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    int input_fd() const override { return pipe_[0]; }
    bool receive(std::string& out) override {
        out += std::exchange(input, {});
        if (out.empty() && hang_up_when_empty) open = false;
        return open;
    }
    void send(std::string_view bytes) override { sent += bytes; }
    bool is_open() const override { return open; }
    std::int64_t wake_at_ms() const override { return input.empty() && open && !hang_up_when_empty ? -1 : 0; }

    std::string input;
    std::string sent;
    bool open = true;
    // Hangs up once everything queued has been read.
    bool hang_up_when_empty = false;

private:
    int pipe_[2];
};

}  // namespace torvel::testing
