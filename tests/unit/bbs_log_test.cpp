// The server's log lines and the caller history, without a server.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bbs/history.h"
#include "bbs/log.h"
#include "common/drop_dir.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {
namespace {

using bbs::Call;
using bbs::LogLevel;
using bbs::LogSource;

// The stamp is handed in as text, so neither the clock nor the time zone plays a part here.
TEST(BbsLogLine, SaysTimeLevelSourceAndWhatHappened) {
    const struct {
        const char* name;
        LogLevel level;
        // An empty source is the server. A node without a name is "node 3", and with a name it is
        // "Anna on node 1". The level before it is filled up to seven letters, the length of
        // "warning", so that the sources line up.
        LogSource source;
        // Text from outside may not break the line or steer the terminal it is read on. A line
        // break or carriage return becomes a blank, other control codes become "?". A C1 code is
        // two bytes in UTF-8 and gives one "?", while the two bytes of a real letter such as
        // \xC3\xBC stay as they are.
        const char* what;
        const char* line;
    } rows[] = {
        {"the server", LogLevel::Info, {}, "listening on 127.0.0.1:2323 with 12 nodes",
         "2024-05-01T14:03:59+02:00 info    server: listening on 127.0.0.1:2323 with 12 nodes"},
        {"a node before the login", LogLevel::Info, {3, ""}, "connect from 127.0.0.1:40000",
         "2024-05-01T14:03:59+02:00 info    node 3: connect from 127.0.0.1:40000"},
        {"a caller, UTF-8 name", LogLevel::Warning, {12, "J\xC3\xBCrgen"}, "disconnect (x), killed by signal 9",
         "2024-05-01T14:03:59+02:00 warning J\xC3\xBCrgen on node 12: disconnect (x), killed by signal 9"},
        {"a line break in the text stays on one line", LogLevel::Error, {1, "Anna"}, "one\ntwo\r",
         "2024-05-01T14:03:59+02:00 error   Anna on node 1: one two "},
        {"a client's escape sequence is defused, C1 ones in UTF-8 too", LogLevel::Warning, {1, ""},
         "SSH login as \x1b]0;owned\x07x\x7f\xC2\x9B" "2J \xC3\xBC refused",
         "2024-05-01T14:03:59+02:00 warning node 1: SSH login as ?]0;owned?x??2J \xC3\xBC refused"},
        {"debug", LogLevel::Debug, {2, ""}, "message dropped",
         "2024-05-01T14:03:59+02:00 debug   node 2: message dropped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bbs::format_log_line("2024-05-01T14:03:59+02:00", row.level, row.source, row.what), row.line);
    }
    // A line has an upper bound: 30000 letters of text come out cut to less than 1100 bytes, stamp
    // and source included.
    const std::string huge(30000, 'x');
    EXPECT_LT(bbs::format_log_line("2024-05-01T14:03:59+02:00", LogLevel::Info, {}, huge).size(), 1100u);
}

TEST(BbsLogLine, TimeIsIso8601WithTheOffset) {
    const char* old = std::getenv("TZ");
    // Copied, because the setenv calls below may leave the pointer from getenv stale. After this
    // `old` only tells whether TZ was set at all, which an empty copy could not.
    const std::string saved = old ? old : "";
    // POSIX zones count westwards, so "CET-1" is an hour ahead of UTC and two in summer:
    // 1714564800 is noon UTC and 14:00 there. The last zone has half an hour in its offset and
    // takes the time back over the turn of the year.
    const struct {
        const char* zone;
        std::time_t when;
        const char* stamp;
    } rows[] = {
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1714564800, "2024-05-01T14:00:00+02:00"},
        {"<-0330>3:30", 1704067200, "2023-12-31T20:30:00-03:30"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        ::setenv("TZ", row.zone, 1);
        ::tzset();
        // EXPECT and not ASSERT: a failure must not leave the test before TZ is put back, or later
        // tests in this process would run in the wrong zone.
        EXPECT_EQ(bbs::log_time(row.when), row.stamp);
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(BbsLogLevel, NamesAndWhichLevelsAThresholdLetThrough) {
    for (const char* name : {"error", "warning", "info", "debug"}) {
        auto level = bbs::log_level_named(name);
        // ASSERT, as the next line reads the value.
        ASSERT_TRUE(level) << name;
        EXPECT_EQ(bbs::log_level_name(*level), name);
    }
    EXPECT_FALSE(bbs::log_level_named("verbose"));
    // Names match in lower case only.
    EXPECT_FALSE(bbs::log_level_named("Info"));
    const struct {
        LogLevel threshold;
        // The place in this list is the level's number, and the loop below casts 0 to 3 back to
        // levels. It therefore leans on the enum running from Error at 0 to Debug at 3; a level
        // put in between would need a new column here.
        std::vector<bool> wanted;  // error, warning, info, debug
    } rows[] = {
        {LogLevel::Error, {true, false, false, false}},
        {LogLevel::Warning, {true, true, false, false}},
        {LogLevel::Info, {true, true, true, false}},
        {LogLevel::Debug, {true, true, true, true}},
    };
    for (const auto& row : rows)
        for (int level = 0; level < 4; ++level)
            EXPECT_EQ(bbs::log_wanted(static_cast<LogLevel>(level), row.threshold),
                      row.wanted[static_cast<std::size_t>(level)])
                << bbs::log_level_name(row.threshold) << " " << level;
}

// The real path: what is below the level never reaches the log file.
TEST(BbsLogLevel, LinesBelowTheLevelAreNotWritten) {
    TempDir dir;
    bbs::open_log_file(dir.file("bbs.log"));
    // Level and log file belong to the whole process, not to this test.
    bbs::set_log_level(LogLevel::Warning);
    bbs::log_event(LogLevel::Info, {1, "Anna"}, "an info line");
    bbs::log_event(LogLevel::Debug, {1, "Anna"}, "a debug line");
    bbs::log_event(LogLevel::Warning, {1, "Anna"}, "a warning line");
    bbs::log_event(LogLevel::Error, {}, "an error line");
    // Only after the four events, so that the looser level cannot let the info line through.
    bbs::set_log_level(LogLevel::Info);
    // Turns the log away from the temporary directory, which goes when the test ends.
    bbs::open_log_file("/nonexistent-dir/bbs.log");
    const std::string log = read_file(dir.file("bbs.log"));
    EXPECT_EQ(log.find("info line"), std::string::npos) << log;
    EXPECT_EQ(log.find("debug line"), std::string::npos) << log;
    // Matched with its source and line end, so the line must be whole and not just contain the
    // words.
    EXPECT_NE(log.find(" warning Anna on node 1: a warning line\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" error   server: an error line\n"), std::string::npos) << log;
    // The file that could not be opened is said, and nothing more goes here.
    EXPECT_EQ(log.find("cannot open"), std::string::npos) << log;
}

TEST(BbsHistory, LinesReadBackAndForeignLinesAreSkipped) {
    const Call anna{1714564800, 3, "J\xC3\xBCrgen", 12, "logged off"};
    auto back = bbs::parse_history_line(bbs::history_line(anna));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->started, anna.started);
    EXPECT_EQ(back->node, 3);
    EXPECT_EQ(back->name, anna.name);
    EXPECT_EQ(back->minutes, 12);
    EXPECT_EQ(back->ended, "logged off");
    // A tab in a name cannot make a field of its own.
    EXPECT_EQ(bbs::parse_history_line(bbs::history_line({1, 1, "a\tb", 0, "idle"}))->name, "a?b");
    // The fields are start, node, minutes, ending and name, with tabs between. Each line here
    // breaks one rule: empty, a field short, a start that is no number, node 0, minutes below
    // zero, a field too many.
    for (const char* bad : {"", "1\t2\t3\tidle", "x\t1\t0\tidle\tAnna", "1\t0\t0\tidle\tAnna", "1\t1\t-2\tidle\tAnna",
                            "1\t1\t0\tidle\tAnna\textra"})
        EXPECT_FALSE(bbs::parse_history_line(bad)) << bad;
}

TEST(BbsHistory, EndingsGoThroughTheExitStatus) {
    using bbs::CallEnd;
    // An ending is turned into an exit status and read back, so no two of these may share a
    // number.
    for (CallEnd end : {CallEnd::HungUp, CallEnd::LoggedOff, CallEnd::Idle, CallEnd::TimeUp, CallEnd::SysopLogoff,
                        CallEnd::LoginTimeout, CallEnd::LeftAtLogin, CallEnd::Stopping}) {
        auto back = bbs::call_end_from_status(bbs::call_end_status(end));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, end);
    }
    // Statuses that stand for no ending must give nothing, among them the 0 and 1 that programs
    // commonly exit with.
    for (int status : {0, 1, 3, 255}) EXPECT_FALSE(bbs::call_end_from_status(status)) << status;
}

TEST(BbsHistory, LastListsNewestFirstInColumns) {
    // Oldest first, the order in which calls are recorded; the listing turns it round.
    std::vector<Call> calls = {{1714564800, 1, "Anna", 5, "logged off"},
                               {1714564900, 12, "J\xC3\xBCrgen", 125, "idle"},
                               {1714565000, 2, "Bob", 0, "hung up"}};
    // At most two calls, written in UTF-8. With false as the last argument, further down, a letter
    // outside ASCII becomes a single "?".
    const std::string listing = bbs::last_listing(calls, 2, true);
    const std::size_t bob = listing.find("Bob"), juergen = listing.find("J\xC3\xBCrgen");
    ASSERT_NE(bob, std::string::npos) << listing;
    ASSERT_NE(juergen, std::string::npos) << listing;
    EXPECT_LT(bob, juergen) << listing;
    EXPECT_EQ(listing.find("Anna"), std::string::npos) << "only the newest 2\n" << listing;
    // The columns line up in letters, whatever the bytes.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(listing.substr(at, end - at));
    // The headings and two calls.
    ASSERT_EQ(lines.size(), 3u) << listing;
    auto column = [](const std::string& line, const std::string& word) {
        std::size_t letters = 0;
        // Counts the bytes that begin a letter. UTF-8 continuation bytes have 10 as their top
        // bits, so \xC3\xBC counts once: \xC3 is counted and \xBC is not. In bytes, "idle" after
        // the umlaut would seem one column too far right.
        for (std::size_t i = 0; i < line.find(word); ++i) letters += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return letters;
    };
    EXPECT_EQ(column(lines[1], "hung up"), column(lines[0], "Ended"));
    EXPECT_EQ(column(lines[2], "idle"), column(lines[0], "Ended"));
    EXPECT_EQ(column(lines[2], "J\xC3\xBCrgen"), column(lines[0], "Name"));
    EXPECT_NE(lines[2].find("  125  "), std::string::npos) << lines[2];
    EXPECT_NE(bbs::last_listing(calls, 1, false).find("Bob"), std::string::npos);
    EXPECT_NE(bbs::last_listing({calls[1]}, 1, false).find("J?rgen "), std::string::npos);
    EXPECT_EQ(bbs::last_listing({}, 20, true), "No calls yet.\n");
}

TEST(BbsHistory, FileIsCutBackToTheNewestCallsOnceItPassesItsBound) {
    TempDir dir;
    DropDir drop(dir.path());
    // Each name carries its number, so the names that are left show which calls were dropped.
    for (std::size_t i = 1; i <= bbs::kHistoryMaxLines; ++i)
        ASSERT_TRUE(bbs::record_call(drop, {static_cast<std::int64_t>(i), 1, "C" + std::to_string(i), 1, "idle"}));
    // Exactly at the bound nothing is cut yet; one more call does it.
    EXPECT_EQ(bbs::read_history(drop).size(), bbs::kHistoryMaxLines);
    ASSERT_TRUE(bbs::record_call(drop, {999999, 2, "Last", 3, "hung up"}));
    std::vector<Call> kept = bbs::read_history(drop);
    ASSERT_EQ(kept.size(), bbs::kHistoryKeptLines);
    EXPECT_EQ(kept.back().name, "Last");
    // "Last" is call number max + 1 and takes one of the kept places, so the oldest one left is
    // max + 2 - kept. With a bound of 10 and 4 kept, C8, C9, C10 and "Last" would stay, and 10 + 2
    // - 4 is 8.
    EXPECT_EQ(kept.front().name, "C" + std::to_string(bbs::kHistoryMaxLines + 2 - bbs::kHistoryKeptLines));
}

}  // namespace
}  // namespace torvel::testing
