/*
 * Decides what may come in from other boards, by name and by amount. BanList turns the sysop's
 * text into folded keys once, and folds each board and name asked about the same way, so a plain
 * set lookup is enough. FloodGuard keeps one RateLimit per board and one per caller, made on first
 * use, and remembers who is in a stretch of drops so that only the first one is reported. Time
 * comes in from outside, so the caller chooses the clock.
 */
#include "link/limits.h"

#include <algorithm>
#include <utility>

#include "host/terminal/charset.h"
#include "link/wire.h"

namespace torvel::link {
namespace {

// Buckets left alone this long are full again: forgotten now and then.
constexpr std::size_t kChecksBetweenSweeps = 1024;

// 0xFF is the no-break space of code page 437; it never occurs in valid UTF-8, so either encoding
// can be trimmed.
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == 0xFF; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// As the accounts fold names, less their trailing punctuation: case and
// blanks at the ends do not count, a run of blanks is one. A sysop's
// config may be in code page 437 rather than UTF-8; both are taken.
std::string name_key(std::string_view name) {
    // Text that is not valid UTF-8 is taken to be code page 437 already. "  Ann   Lee " becomes
    // "ann lee".
    const std::string cp437 = is_valid_utf8(name) ? utf8_to_cp437(name, '?') : std::string(name);
    std::string key;
    bool blank_pending = false;
    for (unsigned char c : trimmed(cp437)) {
        if (blank(c)) {
            blank_pending = true;
            continue;
        }
        if (std::exchange(blank_pending, false)) key += ' ';
        key += static_cast<char>(cp437_lower(c));
    }
    return key;
}

// Board names are subject tokens: "EvilBBS" and "evilbbs" are one to a sysop.
std::string board_key(std::string_view board) {
    std::string key;
    for (unsigned char c : board) key += static_cast<char>(cp437_lower(c));
    return key;
}

}  // namespace

// Replaces out only when every word is good; on an error the old list stays in force.
std::string BanList::parse(std::string_view text, BanList& out) {
    BanList bans;
    while (!text.empty()) {
        const std::size_t comma = std::min(text.find(','), text.size());
        const std::string_view word = trimmed(text.substr(0, comma));
        // The last word has no comma after it, and the min keeps the cut within the text.
        text.remove_prefix(std::min(comma + 1, text.size()));
        if (word.empty()) continue;
        // The last @ counts, so a name may contain one: "a@b@Hub" bans "a@b" on Hub.
        const std::size_t at = word.rfind('@');
        const std::string_view board = at == std::string_view::npos ? word : trimmed(word.substr(at + 1));
        if (!valid_board_name(board))
            return "\"" + std::string(word) + "\": a board's name is 1 to 32 of A-Z, a-z, 0-9, _ and -";
        if (at == std::string_view::npos) {
            bans.boards_.insert(board_key(board));
            continue;
        }
        std::string name = name_key(word.substr(0, at));
        if (name.empty()) return "\"" + std::string(word) + "\": no name before the @";
        bans.callers_.emplace(board_key(board), std::move(name));
    }
    out = std::move(bans);
    return {};
}

// A banned board covers everyone on it. Without a name, only the board is asked about.
bool BanList::banned(std::string_view board, std::string_view name_utf8) const {
    const std::string key = board_key(board);
    if (boards_.contains(key)) return true;
    return !name_utf8.empty() && callers_.contains({key, name_key(name_utf8)});
}

RateLimit::RateLimit(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

// Time running backwards counts as none. At 3 a second and a burst of 20, 5 tokens become 11 after
// 2 seconds, and 20 after 10.
double RateLimit::tokens_at(std::int64_t now_ms) const {
    const double elapsed_s = static_cast<double>(std::max<std::int64_t>(0, now_ms - last_ms_)) / 1000.0;
    return std::min(burst_, tokens_ + elapsed_s * rate_);
}

bool RateLimit::allow(std::int64_t now_ms, double cost) {
    tokens_ = tokens_at(now_ms);
    // Never moves back, or an older time would let the same seconds be credited twice.
    last_ms_ = std::max(last_ms_, now_ms);
    // A refusal takes no tokens. A cost above the burst can never pass.
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
}

bool RateLimit::full(std::int64_t now_ms) const { return tokens_at(now_ms) >= burst_; }

FloodGuard::FloodGuard(double board_rate, double board_burst, double caller_rate, double caller_burst)
    : board_rate_(board_rate),
      board_burst_(board_burst),
      caller_rate_(caller_rate),
      caller_burst_(caller_burst) {}

// The caller's limit is asked first, so that one caller's flood does not
// use up what the board's others may send.
FloodGuard::Verdict FloodGuard::check(std::string_view board, std::string_view caller_id, std::int64_t board_ms,
                                      std::int64_t caller_ms, double cost) {
    if (++checks_ % kChecksBetweenSweeps == 0) forget_idle(board_ms);
    std::tuple<std::string, std::string> caller_key{std::string(board), std::string(caller_id)};
    std::tuple<std::string, std::string> board_key{std::string(board), std::string()};
    auto& caller = callers_.try_emplace(caller_key, caller_rate_, caller_burst_).first->second;
    bool caller_ok = caller.allow(caller_ms, cost);
    // The board's bucket is not touched when the caller is already over the limit.
    bool board_ok =
        caller_ok &&
        boards_.try_emplace(std::string(board), board_rate_, board_burst_).first->second.allow(board_ms, cost);
    if (caller_ok && board_ok) {
        // One allowed message ends the stretch for caller and board, so the next drop is reported
        // again.
        dropping_.erase(caller_key);
        dropping_.erase(board_key);
        return {};
    }
    // Recorded under whichever limit refused; insert succeeds only for the first drop of the
    // stretch.
    const bool first = dropping_.insert(caller_ok ? board_key : caller_key).second;
    return {false, first};
}

// A full bucket acts just like a new one, so forgetting it changes nothing. Those in a stretch of
// drops are kept.
void FloodGuard::forget_idle(std::int64_t now_ms) {
    std::erase_if(boards_, [&](const auto& entry) {
        return entry.second.full(now_ms) && !dropping_.contains({entry.first, std::string()});
    });
    std::erase_if(callers_, [&](const auto& entry) {
        return entry.second.full(now_ms) && !dropping_.contains(entry.first);
    });
}

}  // namespace torvel::link
