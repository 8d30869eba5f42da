// The inactivity limit between the host and the caller's connection.
#include <gtest/gtest.h>

#include "host/terminal/idle_limit.h"
#include "tests/support/fake_connection.h"

namespace torvel {
namespace {

using torvel::testing::FakeConnection;

// Steps an idle limit of 600'000 ms through time on a fake clock and checks what the caller gets
// to see. Nothing happens by itself: a test moves the clock and then calls pump(), whose receive()
// is where the warning or the hang-up shows. The wrapper writes to the fake connection it owns,
// and the tests read that text through inner.
class IdleLimit : public ::testing::Test {
protected:
    IdleLimit() {
        auto fake = std::make_unique<FakeConnection>();
        // The raw pointer has to be taken before the move, which leaves fake null.
        inner = fake.get();
        idle = std::make_unique<IdleLimitConnection>(std::move(fake), clock, 600'000);
    }
    bool pump() {
        std::string got;
        return idle->receive(got);
    }
    FakeClock clock;
    FakeConnection* inner;
    std::unique_ptr<IdleLimitConnection> idle;
};

TEST_F(IdleLimit, WarnsAMinuteBeforeThenHangsUp) {
    // One second short of the warning point at 540'000 ms, so nothing may be sent yet.
    clock.advance_ms(539'000);
    EXPECT_TRUE(pump());
    EXPECT_EQ(inner->sent, "");
    clock.advance_ms(1'000);
    EXPECT_TRUE(pump());
    EXPECT_NE(inner->sent.find("Keine Eingabe: in 60 Sekunden wird die Verbindung getrennt."),
              std::string::npos);
    inner->sent.clear();
    clock.advance_ms(59'000);
    EXPECT_TRUE(pump());
    EXPECT_EQ(inner->sent, "") << "warned once";
    clock.advance_ms(1'000);
    EXPECT_FALSE(pump());
    EXPECT_FALSE(idle->is_open());
    EXPECT_TRUE(idle->expired());
    EXPECT_NE(inner->sent.find("Zu lange keine Eingabe"), std::string::npos);
}

TEST_F(IdleLimit, AKeyStartsTheCountAfresh) {
    idle->set_language(Language::English);
    clock.advance_ms(550'000);
    pump();
    // The warning names the time truly left, not a fixed minute: looked at only after 550 of 600
    // seconds, it says 50.
    EXPECT_NE(inner->sent.find("you will be logged off in 50 seconds"), std::string::npos) << inner->sent;
    inner->input = "x";
    EXPECT_TRUE(pump());
    // 650'000 ms since the start would be past the limit, but only 100'000 have gone by since the
    // key.
    clock.advance_ms(100'000);
    EXPECT_TRUE(pump());
    EXPECT_TRUE(idle->is_open());
}


// The later of the two points wins. For 121'000 a minute before is 61'000, just past the half at
// 60'500; for 4'000 a minute before would be negative, so the half, 2'000, counts.
TEST(IdleLimitWarning, ComesAMinuteBeforeOrHalfwayForShortLimits) {
    EXPECT_EQ(idle_warning_ms(600'000), 540'000);
    EXPECT_EQ(idle_warning_ms(121'000), 61'000);
    EXPECT_EQ(idle_warning_ms(4'000), 2'000);
}

}  // namespace
}  // namespace torvel
