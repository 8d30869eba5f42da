// The board's own callers as the bridge reads them: transcripts told
// apart into joins, typed keys, line ends and macros, and nodes coming and
// going in a real drop directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/drop_files.h"
#include "link/local_reader.h"
#include "tests/support/temp_dir.h"

namespace torvel::link {
namespace {

using Kind = LocalEvent::Kind;

// What the tests compare: a plain copy of a LocalEvent's kind, node, name and bytes, equal only if
// all four are.
struct Event {
    Kind kind;
    int node;
    std::string name;
    std::string bytes;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    // Indexed by the enumerator's value, so the names must stand in the order of LocalEvent::Kind.
    // A new kind needs its name at the same place.
    static const char* kNames[] = {"Joined", "Keys", "LineDone", "Action", "Left"};
    return out << kNames[static_cast<int>(e.kind)] << "(" << e.node << "," << e.name << ",\"" << e.bytes
               << "\")";
}

// Keys split by where the bytes happened to be cut are one run of keys.
std::vector<Event> merged(const std::vector<LocalEvent>& events) {
    std::vector<Event> out;
    for (const LocalEvent& e : events) {
        // Only neighbours of the same node are joined: "hal" and "lo" become "hallo", while a
        // LineDone between two runs keeps them apart.
        if (e.kind == Kind::Keys && !out.empty() && out.back().kind == Kind::Keys &&
            out.back().node == e.node)
            out.back().bytes += e.bytes;
        else
            out.push_back({e.kind, e.node, e.name, e.bytes});
    }
    return out;
}

Event joined(int node, std::string name) { return {Kind::Joined, node, std::move(name), {}}; }
// Keys, line ends and actions here are those of node 3 and Anna, the caller that parsed() gives
// its parser. Events of other callers are built with on().
Event keys(std::string bytes) { return {Kind::Keys, 3, "Anna", std::move(bytes)}; }
Event line_done() { return {Kind::LineDone, 3, "Anna", {}}; }
Event action(std::string text) { return {Kind::Action, 3, "Anna", std::move(text)}; }

struct Transcript {
    const char* what;
    std::string bytes;
    std::vector<Event> events;
};

// A 13 is Enter and gives LineDone; a 10 alone gives nothing. A line starting with "*** Anna" is
// the caller's own header or a macro, and gives no event or an Action. The same form with another
// name was typed, and comes out as keys without its line ends.
std::vector<Transcript> transcripts() {
    // In "a\r\n\n*** Anna winkt ***\nb" the first 10 belongs to Enter and the second opens the
    // macro. The action is what follows the name, its blank included: " winkt".
    return {
        {"join, header, a line",
         "\nAnna is already in chat\n\n*** Anna ***\nhallo\r\n",
         {joined(3, "Anna"), keys("hallo"), line_done()}},
        {"German join", "\nAnna ist auch da ;-) \nja", {joined(3, "Anna"), keys("ja")}},
        {"only the first join counts",
         "\nAnna is already in chat\n\nAnna is already in chat\nx",
         {joined(3, "Anna"), keys("x")}},
        {"macro", "a\r\n\n*** Anna winkt ***\nb", {keys("a"), line_done(), action(" winkt"), keys("b")}},
        {"another's header was typed", "\n*** Bert ***\n", {keys("*** Bert ***")}},
        {"stray 10 then Enter", "ab\ncd\r\nef", {keys("abcd"), line_done(), keys("ef")}},
        {"Backspace kept", "ab\bc\r\n", {keys("ab\bc"), line_done()}},
        {"Enter without its 10", "a\rb\r\n", {keys("a"), line_done(), keys("b"), line_done()}},
        {"empty lines", "\r\n\r\n\n\n", {line_done(), line_done()}},
        {"an overlong macro line was typed",
         "\n*** Anna " + std::string(1100, 'x') + " ***\nz",
         {keys("*** Anna " + std::string(1100, 'x') + " ***")}},
        {"an open element waits for its end", "a\n*** Anna", {keys("a")}},
        {"umlauts in CP437",
         "\n*** Anna \x84\x94\x81 ***\n\x8E\r\n",
         {action(" \x84\x94\x81"), keys("\x8E"), line_done()}},
    };
}

// Feeds the bytes in two pieces to one parser, which has to carry a half-read element from the
// first into the second. A cut at 0 or at the end makes one of the pieces empty.
std::vector<Event> parsed(std::string_view bytes, std::size_t cut) {
    TranscriptParser parser(3, "Anna");
    std::vector<LocalEvent> all = parser.feed(bytes.substr(0, cut));
    for (LocalEvent& e : parser.feed(bytes.substr(cut))) all.push_back(std::move(e));
    return merged(all);
}

TEST(LinkTranscriptParser, TranscriptsGiveTheirEvents) {
    for (const Transcript& t : transcripts()) EXPECT_EQ(parsed(t.bytes, t.bytes.size()), t.events) << t.what;
}

// The cuts fall inside join lines, headers and names, and between a 13 and its 10. Only the number
// of Keys events may differ from an uncut feed, and merged() evens that out.
TEST(LinkTranscriptParser, EveryCutGivesTheSameEvents) {
    for (const Transcript& t : transcripts())
        for (std::size_t cut = 0; cut <= t.bytes.size(); ++cut)
            EXPECT_EQ(parsed(t.bytes, cut), t.events) << t.what << ", cut at " << cut;
}

// Looks at the parser's events without merged(), which would hide a parser that gives one event
// for each byte.
TEST(LinkTranscriptParser, OneKeysEventPerRunOfBytesInAFeed) {
    TranscriptParser parser(3, "Anna");
    std::vector<LocalEvent> events = parser.feed("abc\bd");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, "abc\bd");
}

// A drop directory with callers on some nodes; the bridge is node 12.
class LinkLocalReader : public ::testing::Test {
protected:
    // Puts a caller on a node: the presence file with the name, then a transcript that starts with
    // the join line. An empty name leaves the presence file out.
    void enter(int node, const std::string& name, const std::string& after_join = {}) {
        if (!name.empty()) testing::write_file(path(DropFile::Presence, node), name);
        testing::write_file(path(DropFile::Transcript, node),
                            "\n" + name + " is already in chat\n" + after_join);
    }
    // The file grows and stays the same one, so the reader has to go on from where it stopped.
    void append(int node, const std::string& bytes) {
        drop.open_for_append(path(DropFile::Transcript, node)).write(bytes);
    }
    std::string path(DropFile kind, int node) const { return drop_file_path(drop, kind, node); }
    std::vector<Event> poll() { return merged(reader.poll()); }

    // The order of these three matters: drop is built from dir's path and reader from drop, and
    // they go in the reverse order.
    testing::TempDir dir;
    DropDir drop{dir.path()};
    LocalReader reader{drop, 12};
};

Event on(int node, Kind kind, std::string name, std::string bytes = {}) {
    return {kind, node, std::move(name), std::move(bytes)};
}

// Whoever is there at the first poll is told as joined, but what was typed before is not told as
// new. The bridge's own node 12 has a transcript too and gives no event.
TEST_F(LinkLocalReader, FirstPollTellsWhoIsThereAndSkipsTheBacklog) {
    enter(2, "Anna", "\n*** Anna ***\nwhat was said before\r\n");
    enter(12, "Network: no callers");
    EXPECT_EQ(poll(), (std::vector<Event>{joined(2, "Anna")}));
    append(2, "neu\r\n");
    EXPECT_EQ(poll(), (std::vector<Event>{on(2, Kind::Keys, "Anna", "neu"), on(2, Kind::LineDone, "Anna")}));
    EXPECT_EQ(poll(), std::vector<Event>{});
}

TEST_F(LinkLocalReader, ANodeJoinsTypesAndLeaves) {
    // Uses up the first poll while the directory is empty. Bert's transcript then counts as new
    // and is read from its start, so his "hi" is told and not skipped as backlog.
    EXPECT_EQ(poll(), std::vector<Event>{});
    enter(5, "Bert", "\n*** Bert ***\nhi");
    EXPECT_EQ(poll(), (std::vector<Event>{joined(5, "Bert"), on(5, Kind::Keys, "Bert", "hi")}));
    append(5, "!\r\n\n*** Bert lacht ***\n");
    EXPECT_EQ(poll(), (std::vector<Event>{on(5, Kind::Keys, "Bert", "!"), on(5, Kind::LineDone, "Bert"),
                                          on(5, Kind::Action, "Bert", " lacht")}));
    // Removing the transcript alone is a leave, though the presence file is still there. The
    // second poll below shows that it is told once.
    ASSERT_EQ(std::remove(path(DropFile::Transcript, 5).c_str()), 0);
    EXPECT_EQ(poll(), (std::vector<Event>{on(5, Kind::Left, "Bert")}));
    EXPECT_EQ(poll(), std::vector<Event>{});
}

// Another file under the name, made before the old one went: another inode.
TEST_F(LinkLocalReader, AReplacedTranscriptIsALeaveAndAJoin) {
    enter(4, "Anna", "old");
    poll();
    // Longer than the old transcript, so the size alone would look like text added to it. Only the
    // file's identity gives the change away.
    testing::write_file(dir.file("new"), "\nCarla is already in chat\nmuch longer than before");
    testing::write_file(path(DropFile::Presence, 4), "Carla");
    ASSERT_EQ(std::rename(dir.file("new").c_str(), path(DropFile::Transcript, 4).c_str()), 0);
    // One poll tells both, the leave first and under the old name, so that Carla's keys cannot be
    // taken for Anna's.
    EXPECT_EQ(poll(), (std::vector<Event>{on(4, Kind::Left, "Anna"), joined(4, "Carla"),
                                          on(4, Kind::Keys, "Carla", "much longer than before")}));
}

// The same file cut short: what is there now is read from its start.
TEST_F(LinkLocalReader, ATranscriptCutShortIsReadAgain) {
    enter(4, "Anna", "some text typed");
    poll();
    // A file shorter than what was already read cannot have been added to. Its "x" is told as new,
    // not skipped as backlog.
    testing::write_file(path(DropFile::Transcript, 4), "\nAnna is already in chat\nx");
    EXPECT_EQ(poll(), (std::vector<Event>{on(4, Kind::Left, "Anna"), joined(4, "Anna"),
                                          on(4, Kind::Keys, "Anna", "x")}));
}

TEST_F(LinkLocalReader, WithoutAPresenceFileTheJoinLineNamesTheCaller) {
    poll();
    testing::write_file(path(DropFile::Transcript, 7), "\nDora is already in chat\n");
    EXPECT_EQ(poll(), (std::vector<Event>{joined(7, "Dora")}));
}

// Its headers hold the whole name; the network takes at most 64 bytes of
// UTF-8, where each of these takes two.
TEST_F(LinkLocalReader, ALongNameIsCutForTheNetworkOnly) {
    poll();
    // Byte 0x8E is Ä in code page 437, one byte here and two in UTF-8. Of the 40, 64 / 2 = 32 fit.
    const std::string name(40, '\x8E');
    const std::string cut(32, '\x8E');
    // The header and the macro carry all 40 characters. A parser that looked for the cut name
    // would not know them as the caller's own and would tell them as typed keys.
    enter(6, name, "\n*** " + name + " ***\nja\r\n\n*** " + name + " nickt ***\n");
    EXPECT_EQ(poll(), (std::vector<Event>{joined(6, cut), on(6, Kind::Keys, cut, "ja"),
                                          on(6, Kind::LineDone, cut), on(6, Kind::Action, cut, " nickt")}));
}

TEST_F(LinkLocalReader, ALongBacklogIsReadOverSeveralPolls) {
    enter(3, "Anna");
    poll();
    // One poll takes at most 64 KiB of a transcript: 65,536 bytes in the first, the other 34,464
    // in the second. more() says whether the last poll left something unread.
    append(3, std::string(100'000, 'x'));
    std::vector<Event> first = poll();
    EXPECT_TRUE(reader.more());
    std::vector<Event> second = poll();
    EXPECT_FALSE(reader.more());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].bytes.size() + second[0].bytes.size(), 100'000u);
    EXPECT_EQ(first[0].bytes.size(), 64u * 1024);
}

}  // namespace
}  // namespace torvel::link
