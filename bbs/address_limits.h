// Who may call now, by the caller's address: at most so many connections
// at once from one address, and an address whose calls keep failing
// (refused, or hung up or out of time before the login was done) is turned
// away for a while, longer each time it starts again. Refusals during a
// back-off do not count: the back-off ends on time whatever the caller does;
// nor do they each fill a line of the log.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace torvel::bbs {

inline constexpr int kDefaultIpv6Prefix = 64;

// What the limits count as one address: an IPv6 address by its first
// `ipv6_prefix` bits ("2001:db8:1:2::/64"), as one holder gets a whole
// network of them; an IPv4 one (also one mapped into IPv6) as it is.
std::string address_key(const std::string& address, int ipv6_prefix = kDefaultIpv6Prefix);
// The address of "127.0.0.1:5555" or "[::1]:5555".
std::string address_of_peer(const std::string& peer);

struct AddressPolicy {
    int per_address = 3;  // 0: no limit
    // This many failed calls within the window start a back-off.
    int failures = 5;
    std::int64_t window_ms = 60'000;
    std::int64_t first_backoff_ms = 30'000;
    std::int64_t longest_backoff_ms = 15 * 60'000;
    // An address without a failed call for this long starts afresh.
    std::int64_t forget_ms = 30 * 60'000;
    // Addresses remembered at most; the longest quiet one goes first.
    std::size_t most_addresses = 4096;
    // During a back-off, one refusal in this long is logged.
    std::int64_t log_refusal_ms = 10'000;
};

struct Refusal {
    enum class Why { None, TooMany, BackedOff } why = Why::None;
    std::int64_t left_ms = 0;  // of the back-off
};

struct RefusalNote {
    bool log = false;
    int unlogged = 0;  // refused since the last one logged
};

class AddressLimits {
public:
    explicit AddressLimits(AddressPolicy policy) : policy_(policy) {}

    // Whether a new connection from `address`, which has `connected` now, is refused.
    Refusal check(const std::string& address, int connected, std::int64_t now_ms) const;
    // A call from `address` failed; returns the back-off this starts, or 0.
    std::int64_t failed(const std::string& address, std::int64_t now_ms);
    // A call refused during the address's back-off: whether to log it.
    RefusalNote refused_while_backed_off(const std::string& address, std::int64_t now_ms);

private:
    struct Record {
        std::deque<std::int64_t> failures;  // within the window
        std::int64_t last_failure_ms = 0;
        std::int64_t backed_off_until_ms = 0;
        std::int64_t last_backoff_ms = 0;    // 0: none yet
        std::int64_t refusal_logged_ms = 0;  // 0: none in this back-off
        int unlogged = 0;
    };
    void forget_quiet(std::int64_t now_ms);
    void make_room();
    std::int64_t next_backoff(const Record& record) const;

    AddressPolicy policy_;
    std::map<std::string, Record> records_;
};

}  // namespace torvel::bbs
