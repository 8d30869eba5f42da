// The caller's window in character cells, as the terminal or client told it.
#pragma once

namespace torvel {

struct WindowSize {
    int columns = 0;
    int rows = 0;
    // Not every client tells: a pipe, a telnet client without NAWS.
    bool known() const { return columns > 0 && rows > 0; }
};

}  // namespace torvel
