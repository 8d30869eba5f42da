/*
 * Turns heartbeats into joins and leaves by comparing each with what the board said before.
 * heard() refuses heartbeats that are old by run or number, sets the board's deadline anew and
 * reports the differences, leaves before joins. expire() removes the boards whose deadline has
 * passed, and next_expiry_ms() tells when that is next due. The remaining public methods only read
 * the same map.
 */
#include "link/roster.h"

#include <algorithm>

#include "link/remote_writer.h"

namespace torvel::link {
namespace {

// A board that restarts now and then need not be told from more runs back.
constexpr std::size_t kOldRunsKept = 8;

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<RosterChange> Roster::heard(const WireMessage& presence, std::int64_t now_ms) {
    std::vector<RosterChange> out;
    auto [it, added] = boards_.try_emplace(presence.board);
    Board& board = it->second;
    if (!added && presence.run != board.run) {
        if (std::find(board.old_runs.begin(), board.old_runs.end(), presence.run) != board.old_runs.end())
            return out;
        // The board's bridge started again: whoever the old run had is gone.
        all_leave(presence.board, board, out);
        // all_leave() has just reported the callers under the old run, so `run` may change only
        // after it.
        board.old_runs.push_back(board.run);
        if (board.old_runs.size() > kOldRunsKept) board.old_runs.erase(board.old_runs.begin());
        board.seq = 0;
        // Without this, the new run's second heartbeat would be refused below because of the old
        // run's goodbye.
        board.ended = false;
    } else if (!added && (presence.seq <= board.seq || board.ended)) {
        return out;
    }
    board.run = presence.run;
    board.seq = presence.seq;
    // Heard at 100000 with an interval of 5000 ms, the board is gone at 115000 unless another
    // heartbeat comes.
    board.gone_at_ms = now_ms + std::int64_t{kMissedBeatsGone} * presence.interval_ms;
    if (presence.leaving) {
        all_leave(presence.board, board, out);
        // The entry stays until its deadline, so a late heartbeat of the same run finds `ended`
        // set and is ignored.
        board.ended = true;
        return out;
    }
    take_callers(presence.board, board, presence, out);
    return out;
}

std::vector<RosterChange> Roster::expire(std::int64_t now_ms) {
    std::vector<RosterChange> out;
    for (auto it = boards_.begin(); it != boards_.end();) {
        if (it->second.gone_at_ms > now_ms) {
            ++it;
            continue;
        }
        all_leave(it->first, it->second, out);
        it = boards_.erase(it);
    }
    return out;
}

std::int64_t Roster::next_expiry_ms() const {
    std::int64_t next = -1;
    for (const auto& [name, board] : boards_)
        if (next < 0 || board.gone_at_ms < next) next = board.gone_at_ms;
    return next;
}

std::string Roster::presence_text() const {
    std::size_t callers = 0, boards = 0;
    for (const auto& [name, board] : boards_) {
        callers += board.callers.size();
        // Boards without callers do not count: 3, 2 and 0 callers read "5 callers on 2 boards".
        boards += !board.callers.empty();
    }
    if (callers == 0) return "Network: no callers";
    return "Network: " + counted(callers, "caller", "callers") + " on " + counted(boards, "board", "boards");
}

std::vector<std::string> Roster::speakers() const {
    std::vector<std::string> all;
    for (const auto& [name, board] : boards_) {
        const std::size_t first = all.size();
        for (const auto& [id, caller] : board.callers) all.push_back(speaker_name(caller.name, name));
        // The map holds callers by id, so each board's own stretch is sorted by name here; the
        // boards are in order already.
        std::sort(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    }
    return all;
}

bool Roster::knows(std::string_view board, std::string_view caller_id) const {
    auto it = boards_.find(board);
    return it != boards_.end() && it->second.callers.contains(std::string(caller_id));
}

void Roster::all_leave(const std::string& name, Board& board, std::vector<RosterChange>& out) {
    for (auto& [id, caller] : board.callers) out.push_back({false, name, board.run, std::move(caller)});
    board.callers.clear();
}

// Who is new and who is no longer there; a caller whose name changed left
// under the old one.
void Roster::take_callers(const std::string& name, Board& board, const WireMessage& presence,
                          std::vector<RosterChange>& out) {
    std::map<std::string, RemoteCaller> now;
    // If an id comes twice in one heartbeat, its first entry is kept.
    for (const RemoteCaller& caller : presence.callers) now.try_emplace(caller.id, caller);
    // Id 7 renamed from Anna to Anne gives Anna leaving here and Anne joining in the next loop.
    for (const auto& [id, caller] : board.callers)
        if (auto found = now.find(id); found == now.end() || found->second.name != caller.name)
            out.push_back({false, name, board.run, caller});
    for (const auto& [id, caller] : now)
        if (auto found = board.callers.find(id);
            found == board.callers.end() || found->second.name != caller.name)
            out.push_back({true, name, presence.run, caller});
    board.callers = std::move(now);
}

}  // namespace torvel::link
