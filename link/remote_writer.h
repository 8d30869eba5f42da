// Network → room: what the other boards' callers did, as bytes for the
// bridge's own transcript, which every local node shows like any node's.
// A speaker header whenever the remote speaker changes; every message once,
// however often the engine brings it; nothing in remote text that could
// steer a terminal or pass for a header, a join line or a departure. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/language.h"
#include "link/wire.h"

namespace torvel::link {

// "Anna@Board", code page 437 ("?" for what it lacks), no control bytes.
std::string speaker_name(std::string_view name_utf8, std::string_view board);

class RemoteWriter {
public:
    explicit RemoteWriter(Language language);

    // Each returns the bytes to append to the own transcript (code page
    // 437), empty when there is nothing new to show.
    std::string keys(const WireMessage& keys);
    // A finished line: what of it keys have not shown yet, and its end.
    std::string line(const WireMessage& line);
    std::string action(const WireMessage& action);
    // Kept lines from before the bridge started: each as one whole line with
    // its time and speaker, between a start and an end mark.
    std::string history(const WireMessage& line);
    std::string end_of_history();

    std::string joined(std::string_view board, const RemoteCaller& caller);
    // Finishes the caller's unfinished line too; its kept line, when it
    // comes, is shown whole unless all of it was shown.
    std::string left(std::string_view board, std::string_view run, const RemoteCaller& caller);
    // The bridge's own word to the room, a line by itself: the network lost, back.
    std::string notice(std::string_view text_cp437);
    // A local caller typed: the local nodes now show their header, so the
    // next remote bytes need one again.
    void local_spoke() { speaker_.clear(); }
    // The line came whole already (by its keys): it would show nothing.
    bool shown_whole(const WireMessage& line) const;

private:
    // A caller is one run's: a bridge that starts again brings new callers.
    using CallerKey = std::tuple<std::string, std::string, std::string>;  // board, run, caller
    struct Caller {
        std::uint32_t done = 0;   // the last line shown whole
        std::uint32_t shown = 0;  // typed bytes of line done + 1 shown so far
        std::string typed;        // those bytes, cleaned, for the end-of-line checks
        std::string cut;          // line done + 1 as shown when a departure ended it
        std::uint64_t used = 0;   // when last written for, to forget the longest unused
    };
    struct Run {
        std::uint64_t keys_seq = 0, lines_seq = 0;
        std::uint64_t used = 0;
    };
    // A board names its runs and callers itself: what it makes up beyond
    // these is forgotten, the longest unused first.
    static constexpr std::size_t kCallersPerBoard = 64, kRunsPerBoard = 8;

    Caller& caller_of(const WireMessage& message);
    // The caller's next bytes, cleaned, and the line's end when `end`;
    // after a header when another spoke last.
    std::string speak(std::string_view speaker, Caller& caller, std::string_view text_cp437, bool end);
    // Ends the caller's line if any of it is shown.
    std::string finish(std::string_view speaker, Caller& caller);
    // A line of the writer's own: the next key gets a header again.
    std::string whole_line(std::string_view text);
    bool fresh(const WireMessage& message);

    Language language_;
    std::map<CallerKey, Caller> callers_;
    std::map<std::tuple<std::string, std::string>, Run> runs_;  // board, run
    std::uint64_t uses_ = 0;
    std::string speaker_;  // the speaker of the last header written; empty: none
    bool in_history_ = false;
};

}  // namespace torvel::link
