// Who is in the chat on the other boards, from their heartbeats: a board
// is there while its presence keeps coming, and gone with all its callers
// when none came for three of its intervals (15 s at the default). Pure:
// the time is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "link/wire.h"

namespace torvel::link {

inline constexpr std::uint32_t kDefaultHeartbeatMs = 5000;
inline constexpr int kMissedBeatsGone = 3;

struct RosterChange {
    bool joined = false;  // else left
    std::string board;
    std::string run;  // the run of the board's bridge the caller was on
    RemoteCaller caller;
};

class Roster {
public:
    // A presence message (already checked and not banned): who came and went.
    std::vector<RosterChange> heard(const WireMessage& presence, std::int64_t now_ms);
    // Boards silent too long: their callers leave.
    std::vector<RosterChange> expire(std::int64_t now_ms);
    // When expire() next has something to do; -1 never.
    std::int64_t next_expiry_ms() const;

    // "Network: 5 callers on 3 boards" (code page 437).
    std::string presence_text() const;
    // Every remote caller as "Anna@Board", code page 437, sorted by board.
    std::vector<std::string> speakers() const;
    bool knows(std::string_view board, std::string_view caller_id) const;

private:
    struct Board {
        std::string run;
        std::uint64_t seq = 0;
        std::int64_t gone_at_ms = 0;
        bool ended = false;  // the run said it was leaving
        // Runs this one replaced: a late heartbeat of theirs is no news.
        std::vector<std::string> old_runs;
        std::map<std::string, RemoteCaller> callers;  // by id
    };
    static void all_leave(const std::string& name, Board& board, std::vector<RosterChange>& out);
    static void take_callers(const std::string& name, Board& board, const WireMessage& presence,
                             std::vector<RosterChange>& out);
    std::map<std::string, Board, std::less<>> boards_;
};

}  // namespace torvel::link
