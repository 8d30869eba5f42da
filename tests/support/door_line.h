// The BBS's side of a door's caller, and the DOOR32.SYS that hands the caller over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace torvel::testing {

using namespace std::chrono_literals;

// Our end of the caller's line, as the BBS would hold it: one socket, or
// the two ends of the pipes to and from the door.
class Line {
public:
    Line(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    ~Line() { close(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void write(std::string_view bytes);
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s);
    // False at the end of the line or when nothing came within the time.
    bool read_some(int timeout_ms);
    const std::string& output() const { return output_; }
    void close_writing();
    void close();

private:
    int read_fd_;
    int write_fd_;
    std::string output_;
};

std::string door32(int comm_type, int handle, const std::string& name, int node);

}  // namespace torvel::testing
