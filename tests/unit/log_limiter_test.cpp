// The log lines an outside party can cause: once, then counted and summed up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_limiter.h"

namespace torvel {
namespace {

// Each case plays timed steps against a fresh LogLimiter and compares the lines it wrote and the
// time its next summary is due. The limiter gets its clock and its output as callbacks, so the
// test moves time by setting a variable and never sleeps. A step is a log event, a tick or the
// final flush, and the order of the steps is what the cases are about, since a summary can come
// from any of the three.
struct Step {
    enum What { Log, Tick, Flush } what;
    std::int64_t at_ms;
    // The defaults let a Tick or Flush step be written with its kind and time alone.
    const char* event = "";
    const char* source = "";
    const char* line = "";
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;
    // -1 means no summary is pending, which also holds when keys are remembered but nothing was
    // counted for them.
    std::int64_t due_ms;  // next_due_ms() after the steps
};

// Small enough that a fourth key pushes one out. In the case past the bound, D evicts A and A's
// count is written before "D 1"; "A 3" then evicts B silently, as B had nothing counted.
constexpr std::size_t kKeys = 3;

Step log_at(std::int64_t at, const char* event, const char* source, const char* line) {
    return {Step::Log, at, event, source, line};
}

TEST(LogLimiter, OnceThenCountedAndSummedUp) {
    // Windows start where the last one ended: after the summary at 60'000 the next is due at
    // 120'000, although "flood 3" came at 60'010. An overdue summary starts its window at the
    // event that brought it out, so 90'000 + 60'000 gives 150'000.
    const Case cases[] = {
        {"the first is written, the next counted",
         {log_at(0, "flood", "board X", "flood 1"), log_at(10, "flood", "board X", "flood 2")},
         {"flood 1"},
         60'000},
        {"a minute later the count and the source",
         {log_at(0, "flood", "board X", "flood 1"),
          log_at(10, "flood", "board X", "flood 2"),
          log_at(20, "flood", "board X", "flood 3"),
          {Step::Tick, 59'999},
          {Step::Tick, 60'000}},
         {"flood 1", "dropped 2 more \"flood\" lines from board X in 60 s"},
         -1},
        {"a flood that goes on is one summary a minute",
         {log_at(0, "flood", "board X", "flood 1"),
          log_at(10, "flood", "board X", "flood 2"),
          {Step::Tick, 60'000},
          log_at(60'010, "flood", "board X", "flood 3"),
          {Step::Tick, 119'999},
          {Step::Tick, 120'000}},
         {"flood 1", "dropped 1 more \"flood\" line from board X in 60 s",
          "dropped 1 more \"flood\" line from board X in 60 s"},
         -1},
        {"after a quiet minute it is written again",
         {log_at(0, "flood", "board X", "flood 1"),
          {Step::Tick, 60'000},
          log_at(60'001, "flood", "board X", "flood 2")},
         {"flood 1", "flood 2"},
         -1},
        {"a summary overdue comes with the next event, which starts a new count",
         {log_at(0, "flood", "board X", "flood 1"), log_at(1, "flood", "board X", "flood 2"),
          log_at(90'000, "flood", "board X", "flood 3")},
         {"flood 1", "dropped 1 more \"flood\" line from board X in 90 s"},
         150'000},
        {"separate sources and separate events are separate",
         {log_at(0, "flood", "board A", "A flood"), log_at(1, "flood", "board B", "B flood"),
          log_at(2, "bad", "board A", "A bad")},
         {"A flood", "B flood", "A bad"},
         -1},
        {"past the bound the oldest is forgotten, its count said first",
         {log_at(0, "flood", "A", "A 1"), log_at(1, "flood", "A", "A 2"), log_at(2, "flood", "B", "B 1"),
          log_at(3, "flood", "C", "C 1"), log_at(4, "flood", "D", "D 1"), log_at(5, "flood", "A", "A 3")},
         {"A 1", "B 1", "C 1", "dropped 1 more \"flood\" line from A in 0 s", "D 1", "A 3"},
         -1},
        {"at the end what was counted is said",
         {log_at(0, "flood", "board X", "flood 1"),
          log_at(1, "flood", "board X", "flood 2"),
          {Step::Flush, 30'000}},
         {"flood 1", "dropped 1 more \"flood\" line from board X in 30 s"},
         -1},
    };
    for (const Case& c : cases) {
        // Both callbacks hold references to these two, so they are declared before the limiter and
        // outlive it.
        std::int64_t now = 0;
        std::vector<std::string> written;
        LogLimiter limiter([&](const std::string& line) { written.push_back(line); }, [&] { return now; },
                           LogLimiter::kWindowMs, kKeys);
        for (const Step& step : c.steps) {
            // Time moves before the call, so the limiter reads this step's time.
            now = step.at_ms;
            if (step.what == Step::Log)
                limiter.log(step.event, step.source, step.line);
            else if (step.what == Step::Tick)
                limiter.tick();
            else
                limiter.flush();
        }
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(limiter.next_due_ms(), c.due_ms) << c.name;
    }
}

}  // namespace
}  // namespace torvel
