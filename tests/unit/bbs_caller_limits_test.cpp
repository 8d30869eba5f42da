// Who may call, by address: connections at once, and the back-off of an
// address whose calls keep failing; and the login's deadline. On clocks the
// test moves.
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "bbs/address_limits.h"
#include "bbs/login.h"
#include "bbs/settings.h"
#include "tests/support/fake_connection.h"

namespace torvel::bbs {
namespace {

using Why = Refusal::Why;

constexpr std::int64_t kSecond = 1000;
const std::string kCaller = "192.0.2.7";

// Fails `count` times a second apart from `from`; returns the last back-off started.
std::int64_t fail(AddressLimits& limits, int count, std::int64_t from, const std::string& address = kCaller) {
    std::int64_t started = 0;
    // Call i lands at from + i s, so five calls end at from + 4 s. A back-off begun by the fifth
    // therefore runs from there, and the tests below add those 4 seconds when they work out its
    // end.
    for (int i = 0; i < count; ++i)
        if (std::int64_t b = limits.failed(address, from + i * kSecond); b > 0) started = b;
    return started;
}

// Addresses that share a key are counted as one. Bits past the prefix become zero and the prefix
// length is appended. With 56 bits, the group ff is 00ff, and only its upper byte 00 is kept, so
// the key is 2001:db8:1::/56. At 128 bits nothing is cut and no suffix is added. IPv4 ignores the
// prefix, and an IPv4-mapped IPv6 address gets the same key as the plain IPv4 one.
TEST(AddressLimits, AnIpv6AddressCountsByItsPrefix) {
    struct Row {
        std::string address;
        int prefix;
        std::string key;
    } rows[] = {
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
        {"2001:db8:1:ff:3:4:5:6", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"192.0.2.7", 64, "192.0.2.7"},
    };
    for (const Row& row : rows) EXPECT_EQ(address_key(row.address, row.prefix), row.key) << row.address << "/" << row.prefix;
    // The first pair is spelled out because the list takes its element type from it; a bare braced
    // pair gives none. The port is cut off in both forms, and the brackets of IPv6 go with it.
    for (auto [peer, address] : {std::pair{"192.0.2.7:5555", "192.0.2.7"}, {"[2001:db8::1]:23", "2001:db8::1"}})
        EXPECT_EQ(address_of_peer(peer), address);
}

// A call is refused as soon as the connections already there reach per_address: with 3 allowed, 2
// let another in and 3 do not. Zero means no limit, so 12 connections still pass.
TEST(AddressLimits, ConnectionsAtOnceFromOneAddress) {
    struct Row {
        int per_address;
        int connected;
        Why why;
    } rows[] = {{3, 2, Why::None}, {3, 3, Why::TooMany}, {3, 7, Why::TooMany}, {1, 1, Why::TooMany},
                {0, 12, Why::None}};
    for (const Row& row : rows) {
        AddressPolicy policy;
        policy.per_address = row.per_address;
        AddressLimits limits(policy);
        EXPECT_EQ(limits.check(kCaller, row.connected, 0).why, row.why) << row.per_address << " " << row.connected;
    }
}

TEST(AddressLimits, FiveFailuresWithinAMinuteStartABackOff) {
    AddressLimits limits{AddressPolicy{}};
    const std::int64_t t = 1'000'000;
    // Four, then the fifth a minute after the first: never five within the window.
    EXPECT_EQ(fail(limits, 4, t), 0);
    // Exactly 60 seconds after the first failure, that one no longer counts. Those at t + 1, 2 and
    // 3 s and this one make four.
    EXPECT_EQ(limits.failed(kCaller, t + 60 * kSecond), 0);
    EXPECT_EQ(limits.check(kCaller, 0, t + 60 * kSecond).why, Why::None);
    // The second one's minute is not over yet.
    const std::int64_t u = t + 60 * kSecond + 500;
    // The failure at t + 1 s is now 59.5 seconds old and still counts, so this one is the fifth
    // and starts the shortest back-off.
    EXPECT_EQ(limits.failed(kCaller, u), 30 * kSecond);
    Refusal refusal = limits.check(kCaller, 0, u + 10 * kSecond);
    EXPECT_EQ(refusal.why, Why::BackedOff);
    EXPECT_EQ(refusal.left_ms, 20 * kSecond);
    EXPECT_EQ(limits.check("192.0.2.8", 0, u + 10 * kSecond).why, Why::None) << "another address";
    // Failures meanwhile neither count nor make it longer.
    EXPECT_EQ(fail(limits, 10, u + 11 * kSecond), 0);
    EXPECT_EQ(limits.check(kCaller, 0, u + 30 * kSecond - 1).why, Why::BackedOff);
    // The end is exclusive: one millisecond earlier the address is still refused, at u + 30 s it
    // is let in. The ten failures in between did not move that moment.
    EXPECT_EQ(limits.check(kCaller, 0, u + 30 * kSecond).why, Why::None);
}

// The length doubles from 30 seconds until 480 would become 960, which is cut to 900 and stays
// there.
TEST(AddressLimits, EachBackOffIsTwiceTheLastUpToFifteenMinutesAndAQuietAddressStartsAfresh) {
    AddressPolicy policy;
    AddressLimits limits(policy);
    std::int64_t t = 1'000'000;
    for (std::int64_t expected : {30, 60, 120, 240, 480, 900, 900}) {
        EXPECT_EQ(fail(limits, 5, t), expected * kSecond);
        // The back-off began with the fifth failure, at t + 4 s, so this puts t on the very
        // millisecond it ends. The next round of failures starts there, soon enough for the
        // address to be remembered.
        t += expected * kSecond + 4 * kSecond;
        EXPECT_EQ(limits.check(kCaller, 0, t).why, Why::None) << expected;
    }
    // Here t stands at the end of the last back-off, so the quiet time exceeds forget_ms whether
    // it is measured from there or from the last failure.
    t += policy.forget_ms + 10 * kSecond;
    EXPECT_EQ(fail(limits, 5, t), 30 * kSecond);
}

// The back-off lasts from t + 4 s to t + 34 s, so all rows fall inside it. The refusal at 5 is
// logged, those at 6, 7 and 14 are only counted, and the one at 15, ten seconds after the logged
// one, reports these 3. A note that is not to be logged carries 0, not the running count.
TEST(AddressLimits, DuringABackOffOneRefusalInTenSecondsIsLogged) {
    AddressLimits limits{AddressPolicy{}};
    const std::int64_t t = 1'000'000;
    ASSERT_EQ(fail(limits, 5, t), 30 * kSecond);
    struct Row {
        std::int64_t at;
        bool log;
        int unlogged;
    } rows[] = {{5, true, 0}, {6, false, 0}, {7, false, 0}, {14, false, 0}, {15, true, 3}, {16, false, 0}};
    for (const Row& row : rows) {
        RefusalNote note = limits.refused_while_backed_off(kCaller, t + row.at * kSecond);
        EXPECT_EQ(note.log, row.log) << row.at;
        EXPECT_EQ(note.unlogged, row.unlogged) << row.at;
    }
    // The next back-off's first refusal is logged again.
    const std::int64_t next = t + 40 * kSecond;
    ASSERT_EQ(fail(limits, 5, next), 60 * kSecond);
    EXPECT_TRUE(limits.refused_while_backed_off(kCaller, next + 5 * kSecond).log);
}

TEST(AddressLimits, TheLongestQuietAddressIsForgottenFirst) {
    AddressPolicy policy;
    policy.most_addresses = 2;
    AddressLimits limits(policy);
    const std::int64_t t = 1'000'000;
    // Each backed off once, so that the next back-off of a remembered one is longer.
    EXPECT_EQ(fail(limits, 5, t, "a"), 30 * kSecond);
    EXPECT_EQ(fail(limits, 5, t + 10 * kSecond, "b"), 30 * kSecond);
    EXPECT_EQ(fail(limits, 5, t + 20 * kSecond, "c"), 30 * kSecond);
    // By now the back-offs of all three are over, the last at t + 54 s, so new failures count
    // again.
    const std::int64_t later = t + 100 * kSecond;
    // The order of these two lines matters. Taking a in again pushes out b, last heard of at t +
    // 14 s, and leaves c, which failed until t + 24 s and so gets the doubled length.
    EXPECT_EQ(fail(limits, 5, later, "a"), 30 * kSecond) << "forgotten for c";
    EXPECT_EQ(fail(limits, 5, later, "c"), 60 * kSecond) << "remembered";
}

// The deadline owns the connection and reads the clock that keys_after moves. The clock is
// declared first so that it is destroyed last.
struct DeadlineRun {
    FakeClock clock;
    testing::FakeConnection* connection = nullptr;
    std::unique_ptr<LoginDeadline> deadline;

    explicit DeadlineRun(std::int64_t limit_ms) {
        auto owned = std::make_unique<testing::FakeConnection>();
        // The plain pointer has to be taken before ownership moves into the deadline; it is valid
        // as long as the deadline lives.
        connection = owned.get();
        deadline = std::make_unique<LoginDeadline>(std::move(owned), clock, limit_ms);
    }
    // What the caller's keys came to after `ms` more.
    std::optional<std::string> keys_after(std::int64_t ms, const std::string& keys) {
        // Time moves before the keys are put in, so receive meets them at the later moment. A
        // false return becomes nullopt, which keeps a refusal apart from an empty read.
        clock.advance_ms(ms);
        connection->input = keys;
        std::string got;
        if (!deadline->receive(got)) return std::nullopt;
        return got;
    }
};

TEST(LoginDeadline, PastItTheCallerIsToldOnceAndLateKeysAnswerNothing) {
    struct Row {
        const char* name;
        std::optional<Language> language;
        std::string told;
    } rows[] = {
        {"no language yet", std::nullopt,
         "\r\n*** Login not finished within 60 seconds: disconnected. ***\r\n"
         "*** Anmeldung nicht in 60 Sekunden beendet: Verbindung getrennt. ***\r\n"},
        {"English", Language::English, "\r\n*** Login not finished within 60 seconds: disconnected. ***\r\n"},
        {"German", Language::German, "\r\n*** Anmeldung nicht in 60 Sekunden beendet: Verbindung getrennt. ***\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeadlineRun run(60 * kSecond);
        if (row.language) run.deadline->set_language(*row.language);
        EXPECT_EQ(run.keys_after(60 * kSecond - 1, "e"), "e");
        EXPECT_TRUE(run.deadline->is_open());
        // The limit itself is already too late: at 59,999 ms the key came through, at 60,000 ms
        // the waiting keys are not handed over.
        EXPECT_EQ(run.keys_after(1, "Bob\r"), std::nullopt);
        EXPECT_TRUE(run.deadline->expired());
        EXPECT_FALSE(run.deadline->is_open());
        EXPECT_EQ(run.keys_after(1, "x"), std::nullopt);
        // Everything sent is compared, so a second notice from the later call would fail here.
        EXPECT_EQ(run.connection->sent, row.told) << "once";
    }
}

// Two ways to have no deadline: lift() after it was set, and a limit of 0 from the start. Both
// still deliver keys after a day.
TEST(LoginDeadline, NoneOnceLiftedNorWithNoLimit) {
    DeadlineRun lifted(2 * kSecond);
    lifted.deadline->lift();
    DeadlineRun unlimited(0);
    for (DeadlineRun* run : {&lifted, &unlimited}) {
        EXPECT_EQ(run->keys_after(24 * 3600 * kSecond, "5"), "5");
        EXPECT_TRUE(run->deadline->is_open());
        EXPECT_EQ(run->connection->sent, "");
    }
}

// Seconds on the command line become milliseconds in the settings, so 5 gives 5'000. A value may
// follow as its own word or after an equals sign.
TEST(CallerLimitOptions, AreReadAndChecked) {
    struct Row {
        std::vector<std::string> words;
        std::string error;
        int per_address;
        std::int64_t login_timeout_ms;
    } rows[] = {
        {{}, "", 3, 60'000},
        {{"--per-address", "0", "--login-timeout", "5"}, "", 0, 5'000},
        {{"--per-address=12", "--login-timeout=0"}, "", 12, 0},
        {{"--per-address", "13"}, "--per-address: from 0 to 12, not 13", 3, 60'000},
        {{"--login-timeout", "1m"}, "--login-timeout: seconds from 0 to 86400, not 1m", 3, 60'000},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {"torvel-bbs"};
        argv.insert(argv.end(), row.words.begin(), row.words.end());
        BbsCommand command = parse_bbs_command(argv);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no options");
        EXPECT_EQ(command.error, row.error);
        // After an error the settings are not looked at, so the numbers in the failing rows are
        // only fillers.
        if (!row.error.empty()) continue;
        EXPECT_EQ(command.settings.per_address, row.per_address);
        EXPECT_EQ(command.settings.login_timeout_ms, row.login_timeout_ms);
    }
}

}  // namespace
}  // namespace torvel::bbs
