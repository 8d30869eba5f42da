// Gives up the processor until something can happen: input on the caller's
// connection, a signal, a change in a drop file somebody asked about, or a
// deadline. Where the drop directory cannot be watched it is looked at on a
// timer instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_watch.h"
#include "common/environment.h"

namespace torvel {

class IdleWait {
public:
    struct Woken {
        bool input = false;
        bool signal = false;
        bool change = false;  // in a file asked about, or in the directory
        bool timed_out = false;
    };

    // `log` is told when the drop directory goes away and when it is back;
    // `directory_back` then puts back what the host keeps there.
    IdleWait(const std::string& drop_dir, DropScan scan, std::function<void(std::string_view)> log = {},
             std::function<void()> directory_back = {});

    // Waits at most `timeout_ms` (-1: as long as it takes, 0: only looks).
    // `input_fd` -1 leaves input out.
    Woken wait(int input_fd, int timeout_ms);
    FileChange take_change(std::string_view name) { return changes_.take_change(name); }
    // The directory's own going and coming back, for the extension.
    std::vector<DropWatch::DirectoryEvent> take_directory_events();
    bool watching() const { return changes_.watching(); }

private:
    void report_directory_events();

    std::string drop_dir_;
    DropWatch changes_;
    int scan_interval_ms_;
    std::vector<DropWatch::DirectoryEvent> for_extension_;
    std::function<void(std::string_view)> log_;
    std::function<void()> directory_back_;
};

}  // namespace torvel
