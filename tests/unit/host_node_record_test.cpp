// Node records: written and read back whole, and told stale when their
// process is gone, also when its process id now belongs to another program.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/drop_dir.h"
#include "host/node/node_record.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

// Writes a record for each case, reads it back and checks both its values and whether it counts as
// stale. Staleness is worked out on reading, from the process id and the start time: each record
// is written with stale as false, and three still come back stale. All cases use node 3, so each
// one replaces the record before it.
TEST(NodeRecord, StaleWhenTheProcessIsGoneOrItsIdWasReused) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    const std::uint64_t ours = process_start_ticks(::getpid());
    // 0 stands for an unknown start time, so with it the cases below would no longer test a
    // comparison.
    ASSERT_NE(ours, 0u);
    struct Case {
        const char* name;
        pid_t pid;
        std::uint64_t started;
        bool stale;
    };
    // One tick less than our own start gives an id that is alive but belongs to a different
    // process. 999'999'999 is above the largest process id Linux gives out, and 0 is no process id
    // at all, so neither can be alive.
    const Case cases[] = {
        {"this very process", ::getpid(), ours, false},
        {"live process, start unknown", ::getpid(), 0, false},
        {"id reused by a later process", ::getpid(), ours - 1, true},
        {"no such process", 999'999'999, 0, true},
        {"no process id", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRecord written{3, "J\x81rgen", 115200, "chat", c.pid, 1'800'000'000, false, c.started};
        ASSERT_TRUE(publish_node_record(drop, written));
        auto read = read_node_record(drop, 3);
        // ASSERT, because the lines below look into the record and there may be none.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->name, written.name);
        EXPECT_EQ(read->speed, 115200u);
        EXPECT_EQ(read->activity, "chat");
        EXPECT_EQ(read->since, 1'800'000'000);
        EXPECT_EQ(read->stale, c.stale);
    }
    remove_node_record(drop, 3);
    EXPECT_FALSE(read_node_record(drop, 3));
}

}  // namespace
}  // namespace torvel
