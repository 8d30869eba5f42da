// DOOR32.SYS, DOOR.SYS and DORINFOn.DEF as BBS software hands them over.
// The first byte picks the file's name, which DORINFOn.DEF takes its node
// from; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/door/dropfile.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Checks what parse_drop_file() promises for arbitrary content under ten names, among them lower
// case, a path and node numbers that are missing, negative or very long. A value need not be
// found, but one that is must lie within its limits.
constexpr std::string_view kNames[] = {"DOOR32.SYS",   "DOOR.SYS",      "DORINFO1.DEF",
                                       "dorinfo7.def", "DORINFO.DEF",   "DORINFO12.DEF",
                                       "DORINFOA.DEF", "DORINFO-3.DEF", "x/DORINFO99999999999.DEF",
                                       "door.sys"};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The remainder keeps the index in range: byte 23 gives 23 % 10 = 3, which is dorinfo7.def.
    std::string_view name = kNames[data[0] % std::size(kNames)];
    std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    torvel::DropFileResult result = torvel::parse_drop_file(content, name);
    const torvel::DropFileValues& v = result.values;
    if (v.name) {
        FUZZ_CHECK(!v.name->empty() && v.name->size() <= torvel::kMaxDropFileName);
        FUZZ_CHECK(!blank(v.name->front()) && !blank(v.name->back()));
        FUZZ_CHECK(v.name->find('\n') == std::string::npos && v.name->find('\x1a') == std::string::npos);
    }
    if (v.time_minutes) FUZZ_CHECK(*v.time_minutes >= 0 && *v.time_minutes <= torvel::kMaxDropFileMinutes);
    if (v.speed) FUZZ_CHECK(*v.speed > 0);
    // An error excludes these values: a file is taken or refused, not half of each.
    FUZZ_CHECK(result.error.empty() || (!v.name && !v.node && !v.speed && !v.time_minutes));
    return 0;
}
