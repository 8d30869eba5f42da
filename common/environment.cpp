/*
 * Settles how drop-directory changes are found: the environment variable wins, then the
 * configuration, then the default. The lookup and the start-up check share one parser, so they
 * agree on what is usable. The lookup passes over a bad value silently; environment_problem() is
 * what reports it.
 */
#include "common/environment.h"

#include <cstdlib>

#include "common/config.h"

namespace torvel {
namespace {

std::optional<long long> scan_ms_from_environment() {
    const char* value = std::getenv(kScanVariable);
    if (!value) return std::nullopt;
    return parse_scan_ms(value);
}

}  // namespace

std::optional<int> parse_scan_ms(const std::string& text) {
    if (text == "0") return 0;
    auto ms = parse_number(text, kScanMs);
    if (!ms) return std::nullopt;
    return static_cast<int>(*ms);
}

std::string scan_ms_refused(const std::string& text) {
    return "milliseconds: 0, or from " + range_text(kScanMs) + ", not " + text;
}

DropScan drop_scan_from_environment() {
    std::optional<long long> ms = scan_ms_from_environment();
    // An unusable variable falls through to the configuration just as an unset one does.
    if (!ms && configuration().scan_ms) ms = *configuration().scan_ms;
    if (!ms) return {};
    // 0 gives Local with 100 ms; 250 gives Shared with 250.
    if (*ms == 0) return {DropSharing::Local, kDefaultScanMs};
    return {DropSharing::Shared, static_cast<int>(*ms)};
}

std::string environment_problem() {
    if (const char* dir = std::getenv(kDropDirVariable); dir && !*dir)
        return std::string(kDropDirVariable) + ": empty; name a directory, or unset it for /tmp/";
    if (const char* ms = std::getenv(kScanVariable); ms && !scan_ms_from_environment())
        return std::string(kScanVariable) + ": " + scan_ms_refused(ms);
    return {};
}

}  // namespace torvel
