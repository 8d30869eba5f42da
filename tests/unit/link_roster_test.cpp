// Who is on the other boards, from their heartbeats alone: the time is
// given, so expiry is tested to the millisecond.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/roster.h"

namespace torvel::link {
namespace {

// One heartbeat: the full list of a board's callers, not a change to it. The interval tells the
// listener how long to wait for the next one.
WireMessage presence(std::string board, std::string run, std::uint64_t seq, std::vector<RemoteCaller> callers,
                     std::uint32_t interval_ms = kDefaultHeartbeatMs, bool leaving = false) {
    WireMessage m;
    m.kind = WireMessage::Kind::Presence;
    m.board = std::move(board);
    m.run = std::move(run);
    m.seq = seq;
    m.callers = std::move(callers);
    m.interval_ms = interval_ms;
    m.leaving = leaving;
    return m;
}

// "+Anna@Nord" joined, "-Anna@Nord" left, in the order told.
std::vector<std::string> told(const std::vector<RosterChange>& changes) {
    // The order is kept as reported, since the tests also check that leaves come before joins.
    std::vector<std::string> out;
    for (const RosterChange& c : changes)
        out.push_back((c.joined ? "+" : "-") + c.caller.name + "@" + c.board);
    return out;
}

using Told = std::vector<std::string>;

const RemoteCaller kAnna{"n1-1", "Anna"}, kBert{"n2-1", "Bert"}, kCarla{"n3-1", "Carla"};

// Each heartbeat is compared with the one before. In the second, Anna is missing and Carla is new,
// while Bert is in both and goes unmentioned.
TEST(LinkRoster, SuccessivePresencesTellWhoCameAndWent) {
    Roster r;
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 1, {kAnna, kBert}), 0)),
              (Told{"+Anna@Nord", "+Bert@Nord"}));
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 2, {kBert, kCarla}), 5000)),
              (Told{"-Anna@Nord", "+Carla@Nord"}));
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 3, {kBert, kCarla}), 10000)), Told{});
    // Brought twice or late: no news.
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 3, {}), 10000)), Told{});
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 1, {kAnna}), 10000)), Told{});
    EXPECT_TRUE(r.knows("Nord", "n3-1"));
    EXPECT_FALSE(r.knows("Nord", "n1-1"));
    // A caller's id counts only together with its board.
    EXPECT_FALSE(r.knows("Sued", "n3-1"));
}

// The id n1-1 stays, but callers are told of by name, so a changed name has to take the old one
// off before the new one comes.
TEST(LinkRoster, ANewNameForACallerIsALeaveAndAJoin) {
    Roster r;
    r.heard(presence("Nord", "r1", 1, {kAnna}), 0);
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 2, {{"n1-1", "Anne"}}), 1)),
              (Told{"-Anna@Nord", "+Anne@Nord"}));
}

// A board's end is its last heartbeat plus three times the interval it gave. Sued: 1000 + 3 * 2000
// = 7000. Nord, heard again at 11000 with the default 5000: 26000. The board is gone at that very
// millisecond, not one before.
TEST(LinkRoster, ABoardSilentForThreeOfItsIntervalsIsGone) {
    Roster r;
    // -1 means that no board is waiting to expire.
    EXPECT_EQ(r.next_expiry_ms(), -1);
    r.heard(presence("Nord", "r1", 1, {kAnna, kBert}), 1000);
    r.heard(presence("Sued", "r7", 1, {kCarla}, 2000), 1000);
    EXPECT_EQ(r.next_expiry_ms(), 7000);
    EXPECT_EQ(told(r.expire(6999)), Told{});
    EXPECT_EQ(told(r.expire(7000)), (Told{"-Carla@Sued"}));
    r.heard(presence("Nord", "r1", 2, {kAnna, kBert}), 11000);
    EXPECT_EQ(r.next_expiry_ms(), 26000);
    EXPECT_EQ(told(r.expire(25999)), Told{});
    EXPECT_EQ(told(r.expire(26000)), (Told{"-Anna@Nord", "-Bert@Nord"}));
    EXPECT_EQ(r.next_expiry_ms(), -1);
    EXPECT_EQ(r.presence_text(), "Network: no callers");
}

// The leaving flag outweighs the list: Anna is still named in that message and leaves all the
// same. Her departure is told once, so the later expiry has nothing to add, and a new run brings
// her back.
TEST(LinkRoster, ALeavingBoardsCallersLeaveAtOnce) {
    Roster r;
    r.heard(presence("Nord", "r1", 1, {kAnna}), 0);
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 2, {kAnna}, kDefaultHeartbeatMs, true), 100)),
              (Told{"-Anna@Nord"}));
    // What the stopped run still had on the way is no news.
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 3, {kAnna}), 200)), Told{});
    EXPECT_EQ(told(r.expire(60'000)), Told{});
    EXPECT_EQ(told(r.heard(presence("Nord", "r2", 1, {kAnna}), 70'000)), (Told{"+Anna@Nord"}));
}

// Seq numbers are compared within a run, so r2 may begin at 1 after r1 had reached 5. Once r2 is
// heard, r1 is over, and even its higher seq 6 is ignored.
TEST(LinkRoster, ANewRunOfABoardReplacesItsCallers) {
    Roster r;
    r.heard(presence("Nord", "r1", 5, {kAnna}), 0);
    // The new run numbers its callers afresh: the same id is another caller.
    EXPECT_EQ(told(r.heard(presence("Nord", "r2", 1, {{"n1-1", "Anna"}, kBert}), 1000)),
              (Told{"-Anna@Nord", "+Anna@Nord", "+Bert@Nord"}));
    EXPECT_EQ(told(r.heard(presence("Nord", "r1", 6, {kAnna}), 1500)), Told{});
    EXPECT_EQ(told(r.heard(presence("Nord", "r2", 2, {kBert}), 2000)), (Told{"-Anna@Nord"}));
}

// Leer is heard from but has no callers, so it does not count as a board. One caller and one board
// take the singular.
TEST(LinkRoster, PresenceTextCountsCallersAndTheBoardsTheyAreOn) {
    Roster r;
    EXPECT_EQ(r.presence_text(), "Network: no callers");
    r.heard(presence("Nord", "r1", 1, {kAnna}), 0);
    EXPECT_EQ(r.presence_text(), "Network: 1 caller on 1 board");
    r.heard(presence("Leer", "r3", 1, {}), 0);
    EXPECT_EQ(r.presence_text(), "Network: 1 caller on 1 board");
    r.heard(presence("Nord", "r1", 2, {kAnna, kBert}), 0);
    EXPECT_EQ(r.presence_text(), "Network: 2 callers on 1 board");
    r.heard(presence("Sued", "r2", 1, {kCarla}), 0);
    EXPECT_EQ(r.presence_text(), "Network: 3 callers on 2 boards");
}

// Neither the order of arrival nor the ids decide: Alpha is heard last and comes first, and Anna
// with id 2 stands before Zoë with id 1. The names come back in CP437, hence \x89.
TEST(LinkRoster, SpeakersAreSortedByBoardThenName) {
    Roster r;
    r.heard(presence("Zeta", "r1", 1, {{"1", "Zoë"}, {"2", "Anna"}}), 0);
    r.heard(presence("Alpha", "r2", 1, {{"9", "Bob"}, {"3", "Anna"}}), 0);
    EXPECT_EQ(r.speakers(),
              (std::vector<std::string>{"Anna@Alpha", "Bob@Alpha", "Anna@Zeta", "Zo\x89@Zeta"}));
}

}  // namespace
}  // namespace torvel::link
