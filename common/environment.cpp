#include "common/environment.h"

#include <cstdlib>

namespace torvel {

std::optional<int> idle_slice_from_environment() {
    const char* value = std::getenv(kIdleSliceVariable);
    if (!value) return std::nullopt;
    auto ms = parse_number(value, kIdleSliceMs);
    if (!ms) return std::nullopt;
    return static_cast<int>(*ms);
}

std::string environment_problem() {
    if (const char* dir = std::getenv(kDropDirVariable); dir && !*dir)
        return std::string(kDropDirVariable) + ": empty; name a directory, or unset it for /tmp/";
    if (const char* ms = std::getenv(kIdleSliceVariable); ms && !idle_slice_from_environment())
        return std::string(kIdleSliceVariable) + ": " + number_refused("milliseconds", kIdleSliceMs, ms);
    return {};
}

}  // namespace torvel
