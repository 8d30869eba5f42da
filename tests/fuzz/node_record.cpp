// A node record ("torvel.nd" plus the node letter) as who-is-online lists,
// the sysop's commands and the chat read it: any bytes in the drop
// directory. What a parsed record says must come back the same when the
// record is written out and read again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/node/node_record.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool same_record(const torvel::NodeRecord& a, const torvel::NodeRecord& b) {
    return a.node == b.node && a.name == b.name && a.speed == b.speed && a.activity == b.activity &&
           a.pid == b.pid && a.since == b.since && a.process_start == b.process_start && a.door == b.door;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), std::min(size, torvel::kNodeRecordMax));
    auto record = torvel::parse_node_record(3, text);
    if (!record) return 0;
    FUZZ_CHECK(record->name.find('\n') == std::string::npos);
    FUZZ_CHECK(record->activity.find('\n') == std::string::npos);
    auto again = torvel::parse_node_record(3, torvel::format_node_record(*record));
    FUZZ_CHECK(again && same_record(*record, *again));
    return 0;
}
