// The sysop's ban list and the rate limits on what other boards send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/limits.h"

namespace torvel::link {
namespace {

// Among the refused words are one with a dot, an "@" without a board or without a caller, and a
// name of 33 characters. In "Evil,Anna@Nord,x*" two good words do not save the list from its bad
// third.
TEST(LinkBanList, WordsThatAreNoBanAreRefused) {
    for (const char* bad : {"no.board", "Anna@", "@Nord", "Anna@bad board", "Evil,Anna@Nord,x*",
                            "abcdefghijklmnopqrstuvwxyz0123456"}) {
        BanList bans;
        // A ban from an earlier good list, there to show that the refused one does not replace it.
        ASSERT_TRUE(BanList::parse("Kept", bans).empty());
        EXPECT_FALSE(BanList::parse(bad, bans).empty()) << bad;
        EXPECT_TRUE(bans.banned("Kept")) << bad << ": a refused list changes nothing";
    }
}

TEST(LinkBanList, EmptyWordsAreNoBans) {
    BanList bans;
    // parse returns the error text, so an empty string is success.
    EXPECT_EQ(BanList::parse(" , ,", bans), "");
    EXPECT_TRUE(bans.empty());
}

TEST(LinkBanList, BoardsAndCallersOnThem) {
    BanList bans;
    // A bare word bans a whole board, "name@board" one caller on it. Blanks around a word are
    // dropped, and the two inside "jörg  mÜller" count as one.
    ASSERT_EQ(BanList::parse("Evil, Anna@Nord ,  jörg  mÜller@Sued,J\x99rn@Sued", bans), "");
    struct Case {
        const char* board;
        const char* name;
        bool banned;
    };
    // Upper and lower case are the same, umlauts included: byte 0x99 is Ö in code page 437 and
    // matches "jörn". A ban on Anna@Nord leaves the board itself free, which is asked with an
    // empty name.
    const Case cases[] = {
        {"Evil", "", true},
        {"evil", "Anyone", true},
        {"Evil2", "", false},
        {"Nord", "Anna", true},
        {"Nord", "  ANNA ", true},
        {"NORD", "anna", true},
        {"Nord", "Anna B", false},
        {"Nord", "", false},
        {"Sued", "Anna", false},
        {"Sued", "JÖRG MüLLER", true},
        {"Sued", "Jörg Müllerin", false},
        {"Sued", "jörn", true},  // written in code page 437 in the config
    };
    for (const Case& c : cases) EXPECT_EQ(bans.banned(c.board, c.name), c.banned) << c.board << " " << c.name;
}

TEST(LinkRateLimit, ABucketRefillsAtItsRateUpToItsBurst) {
    // Two a second, at most three saved up. After three at 1000 the bucket is empty; 1250 brings
    // it to 0.5, too little, and 1500 to 1. The refused tries cost nothing.
    RateLimit limit(2, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow(1000)) << i;
    EXPECT_FALSE(limit.allow(1000));
    EXPECT_FALSE(limit.allow(1250));
    EXPECT_TRUE(limit.allow(1500));
    EXPECT_FALSE(limit.allow(1500));
    EXPECT_FALSE(limit.full(2000));
    // Empty since 1500, it needs 1.5 seconds for its three.
    EXPECT_TRUE(limit.full(3000));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow(60'000)) << i;
    EXPECT_FALSE(limit.allow(60'000));
    // A call can cost more than one: at 61'000 the bucket holds 2, at 61'250 the 2.5 asked for.
    EXPECT_FALSE(limit.allow(61'000, 2.5));
    EXPECT_TRUE(limit.allow(61'250, 2.5));
}

TEST(LinkFloodGuard, ACallersFloodIsToldOncePerStretch) {
    // The first pair is the board's rate and burst, the second each caller's. The board's is wide
    // here, so only the caller's limit of one a second, two at once, can bite.
    FloodGuard guard(100, 100, 1, 2);
    auto check = [&](const char* caller, std::int64_t t) {
        FloodGuard::Verdict v = guard.check("Nord", caller, t);
        return std::make_pair(v.allowed, v.first_drop);
    };
    EXPECT_EQ(check("a", 0), std::make_pair(true, false));
    EXPECT_EQ(check("a", 0), std::make_pair(true, false));
    EXPECT_EQ(check("a", 0), std::make_pair(false, true));
    EXPECT_EQ(check("a", 100), std::make_pair(false, false));
    EXPECT_EQ(check("b", 100), std::make_pair(true, false));  // the others are not held back
    // By now 1.1 has come back. The allowed line ends the stretch, so the next drop is told anew.
    EXPECT_EQ(check("a", 1100), std::make_pair(true, false));
    EXPECT_EQ(check("a", 1100), std::make_pair(false, true));
}

TEST(LinkFloodGuard, ABoardsFloodIsToldOncePerStretch) {
    FloodGuard guard(1, 2, 10, 10);
    auto check = [&](const char* board, const char* caller, std::int64_t t) {
        FloodGuard::Verdict v = guard.check(board, caller, t);
        return std::make_pair(v.allowed, v.first_drop);
    };
    EXPECT_EQ(check("Nord", "a", 0), std::make_pair(true, false));
    EXPECT_EQ(check("Nord", "b", 0), std::make_pair(true, false));
    EXPECT_EQ(check("Nord", "a", 0), std::make_pair(false, true));
    // The stretch belongs to the board: b's first drop is not told, because a's already was.
    EXPECT_EQ(check("Nord", "b", 0), std::make_pair(false, false));
    EXPECT_EQ(check("Sued", "a", 0), std::make_pair(true, false));
    EXPECT_EQ(check("Nord", "c", 1000), std::make_pair(true, false));
    EXPECT_EQ(check("Nord", "a", 1000), std::make_pair(false, true));
}

}  // namespace
}  // namespace torvel::link
