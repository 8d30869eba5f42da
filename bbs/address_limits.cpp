/*
 * Counts failed calls per address string and turns too many within the window into a back-off,
 * each twice as long as the last up to a limit. Times are handed in as milliseconds; no clock is
 * read here. failed() creates, prunes and changes the records, check() only reads them, and
 * refused_while_backed_off() only decides about log lines. All three look up the string as given,
 * so callers must use the same form of an address for each.
 */
#include "bbs/address_limits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <utility>

namespace torvel::bbs {

std::string address_key(const std::string& address, int ipv6_prefix) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6) && ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text)) return text;
    const int prefix = std::clamp(ipv6_prefix, 0, 128);
    // Clears every bit after the prefix, high bit of a byte first: with 64, from the top bit of
    // byte 8 on.
    for (int bit = prefix; bit < 128; ++bit)
        v6.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
    return prefix == 128 ? std::string(text) : std::string(text) + "/" + std::to_string(prefix);
}

std::string address_of_peer(const std::string& peer) {
    if (peer.starts_with('[')) return peer.substr(1, peer.find(']') - 1);
    const std::size_t colon = peer.rfind(':');
    // Several colons without brackets are a bare IPv6 address, which has no port to cut off.
    if (colon == std::string::npos || peer.find(':') != colon) return peer;
    return peer.substr(0, colon);
}

Refusal AddressLimits::check(const std::string& address, int connected, std::int64_t now_ms) const {
    if (auto it = records_.find(address); it != records_.end() && it->second.backed_off_until_ms > now_ms)
        return {Refusal::Why::BackedOff, it->second.backed_off_until_ms - now_ms};
    if (policy_.per_address > 0 && connected >= policy_.per_address) return {Refusal::Why::TooMany, 0};
    return {};
}

std::int64_t AddressLimits::next_backoff(const Record& record) const {
    if (record.last_backoff_ms == 0) return policy_.first_backoff_ms;
    // With the default policy: 30, 60, 120, 240, 480, then 900 seconds each time.
    return std::min(record.last_backoff_ms * 2, policy_.longest_backoff_ms);
}

std::int64_t AddressLimits::failed(const std::string& address, std::int64_t now_ms) {
    forget_quiet(now_ms);
    auto known = records_.find(address);
    if (known == records_.end()) {
        make_room();
        known = records_.emplace(address, Record{}).first;
    }
    Record& record = known->second;
    record.last_failure_ms = now_ms;
    // A failure during a back-off neither counts nor lengthens it, but the time noted above keeps
    // the record from being forgotten.
    if (record.backed_off_until_ms > now_ms) return 0;
    record.failures.push_back(now_ms);
    while (now_ms - record.failures.front() >= policy_.window_ms) record.failures.pop_front();
    if (static_cast<int>(record.failures.size()) < policy_.failures) return 0;
    record.failures.clear();
    record.last_backoff_ms = next_backoff(record);
    record.backed_off_until_ms = now_ms + record.last_backoff_ms;
    // Zero lets the first refusal of the new back-off be logged at once.
    record.refusal_logged_ms = 0;
    record.unlogged = 0;
    return record.last_backoff_ms;
}

RefusalNote AddressLimits::refused_while_backed_off(const std::string& address, std::int64_t now_ms) {
    auto known = records_.find(address);
    if (known == records_.end()) return {true, 0};
    Record& record = known->second;
    if (record.refusal_logged_ms != 0 && now_ms - record.refusal_logged_ms < policy_.log_refusal_ms) {
        ++record.unlogged;
        return {};
    }
    record.refusal_logged_ms = now_ms;
    return {true, std::exchange(record.unlogged, 0)};
}

void AddressLimits::forget_quiet(std::int64_t now_ms) {
    std::erase_if(records_, [&](const auto& entry) {
        const Record& r = entry.second;
        return r.backed_off_until_ms <= now_ms && now_ms - r.last_failure_ms >= policy_.forget_ms;
    });
}

void AddressLimits::make_room() {
    while (!records_.empty() && records_.size() >= policy_.most_addresses) {
        auto quietest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
            return a.second.last_failure_ms < b.second.last_failure_ms;
        });
        records_.erase(quietest);
    }
}

}  // namespace torvel::bbs
