// The sysop's say over what comes in: a ban list of boards and of callers
// on a board, and rate limits per board and per caller, so one flooding
// board or caller cannot fill the room.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace torvel::link {

// "Board" bans the board, "name@Board" one caller there (names compared as
// the accounts compare them: case and blanks at the ends do not count).
class BanList {
public:
    // Words separated by commas; an empty result when one is not a ban.
    static std::string parse(std::string_view text, BanList& out);
    bool banned(std::string_view board, std::string_view name_utf8 = {}) const;
    bool empty() const { return boards_.empty() && callers_.empty(); }

private:
    std::set<std::string, std::less<>> boards_;
    std::set<std::tuple<std::string, std::string>> callers_;  // board, name key
};

// A token bucket: `rate` a second, `burst` at once.
class RateLimit {
public:
    RateLimit(double rate, double burst);
    bool allow(std::int64_t now_ms, double cost = 1);
    // As if never used: nothing to remember of it.
    bool full(std::int64_t now_ms) const;

private:
    double tokens_at(std::int64_t now_ms) const;

    double rate_, burst_, tokens_;
    std::int64_t last_ms_ = 0;
};

// Per board and per caller on it; what is over either is dropped, and the
// first drop of a stretch is told so the room can say it once.
class FloodGuard {
public:
    struct Verdict {
        bool allowed = true;
        bool first_drop = false;  // the first dropped since the last allowed
    };
    FloodGuard(double board_rate, double board_burst, double caller_rate, double caller_burst);
    Verdict check(std::string_view board, std::string_view caller_id, std::int64_t now_ms, double cost = 1) {
        return check(board, caller_id, now_ms, now_ms, cost);
    }
    // The board's limit on `board_ms`, the caller's on `caller_ms`: for kept
    // lines the hub's time and the time the sender says it sent them.
    Verdict check(std::string_view board, std::string_view caller_id, std::int64_t board_ms, std::int64_t caller_ms,
                  double cost);

private:
    void forget_idle(std::int64_t now_ms);

    double board_rate_, board_burst_, caller_rate_, caller_burst_;
    std::map<std::string, RateLimit, std::less<>> boards_;
    std::map<std::tuple<std::string, std::string>, RateLimit> callers_;
    // Board and caller ("" for the board's own limit) in a stretch of drops.
    std::set<std::tuple<std::string, std::string>> dropping_;
    std::size_t checks_ = 0;
};

}  // namespace torvel::link
