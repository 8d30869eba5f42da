// Transcript exchange on the scripted host: colours, chunks, departures,
// the start-up drain and the mended faults.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "chat/chat.h"
#include "common/node.h"
#include "host/scripted_host.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::TempDir;
using testing::write_file;

// Both ways a node learns of changes: told by the drop directory's watch
// (the file stays open between passes), or looking on every pass.
class TranscriptTest : public ::testing::TestWithParam<bool> {
protected:
    // Host and chat are already constructed when this body runs, so the watch begins after the
    // chat is built but before its first pass.
    TranscriptTest() {
        if (GetParam()) host.watch_drop_dir();
    }
    std::string transcript(int node) { return dir.file(std::string("torvel.tm") + node_letter(node)); }
    // Writes the old content back with the new bytes behind it. A missing file reads as empty, so
    // the first call for a node creates its transcript.
    void append(int node, const std::string& bytes) {
        write_file(transcript(node), testing::read_file(transcript(node)) + bytes);
    }

    // Each of the three members is built from the one before, so their order must stay.
    TempDir dir;
    ScriptedHost host{1, "Anna", DropDir(dir.path())};
    Chat chat{host, Language::English};
};

TEST(NodeColour, FollowsThePaletteAndRepeatsEverySevenNodes) {
    // Entry 0 is a filler, as nodes count from 1. Seven colours serve twelve nodes: node 8 gets
    // node 1's 7 again, and node 9 gets node 2's 3.
    const int expected[] = {0, 7, 3, 2, 4, 6, 1, 5, 7, 3, 2, 4, 6};
    for (int node = 1; node <= 12; ++node) EXPECT_EQ(node_colour(node), expected[node]) << node;
    EXPECT_EQ(node_colour(9), node_colour(2));
    EXPECT_EQ(node_colour(8), node_colour(1));
}

// One pass shows at most 39 bytes of a node, so a long text cannot hold up the others: 39 + 39 +
// 22 = 100, and the fourth pass finds nothing.
TEST_P(TranscriptTest, HundredBytesComeOverThreePassesAs39And39And22) {
    append(2, std::string(100, 'x'));
    std::vector<std::size_t> sizes;
    for (int pass = 0; pass < 4; ++pass) {
        std::size_t before = host.output.size();
        chat.show_others();
        sizes.push_back(host.output.size() - before);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{39, 39, 22, 0}));
    EXPECT_EQ(chat.read_position(2), 100u);
}

TEST_P(TranscriptTest, ColourSwitchesOnlyWhenTheSpeakerChanges) {
    append(2, "from two");
    append(3, "from three");
    chat.show_others();
    // The number in braces is a colour change: 3 for node 2 and 2 for node 3. More text from the
    // same speaker later adds no further one.
    EXPECT_EQ(host.screen, "{3}from two{2}from three");
    append(3, " again");
    chat.show_others();
    EXPECT_EQ(host.screen, "{3}from two{2}from three again");
    EXPECT_EQ(chat.current_speaker(), 3);
}

TEST_P(TranscriptTest, OwnTranscriptIsNeverShown) {
    append(1, "mine");
    chat.show_others();
    EXPECT_EQ(host.output, "");
}

TEST_P(TranscriptTest, DepartureLineOnceForANodeThatWasRead) {
    append(2, "hello");
    chat.show_others();
    std::remove(transcript(2).c_str());
    chat.show_others();
    // The second look at the missing file must stay silent. The position went back to 0 with the
    // departure, and a node at 0 counts as never read.
    chat.show_others();
    EXPECT_EQ(host.output, "hello\n...user at line 2 left TORVEL...\n");
    EXPECT_EQ(chat.read_position(2), 0u);
}

// Keys written just before the caller left: a node that keeps the file open
// still shows them; one that opens it afresh finds it gone.
TEST_P(TranscriptTest, LastWordsBeforeLeavingAreShownWhereTheFileIsKeptOpen) {
    append(2, "hello");
    chat.show_others();
    append(2, " bye");
    std::remove(transcript(2).c_str());
    chat.show_others();
    chat.show_others();
    const std::string departure = "\n...user at line 2 left TORVEL...\n";
    // An open descriptor still reaches the removed file's data, so the watching node can read "
    // bye" before it reports the departure.
    EXPECT_EQ(host.output, GetParam() ? "hello bye" + departure : "hello" + departure);
}

TEST_P(TranscriptTest, NeverReadNodeLeavesNoDepartureLine) {
    chat.show_others();
    EXPECT_EQ(host.output, "");
}

TEST_P(TranscriptTest, GermanDepartureLine) {
    // A second host on the same directory, as the language is fixed when the chat is built.
    ScriptedHost german_host{1, "Anna", DropDir(dir.path())};
    if (GetParam()) german_host.watch_drop_dir();
    Chat german{german_host, Language::German};
    append(4, "x");
    german.show_others();
    std::remove(transcript(4).c_str());
    german.show_others();
    EXPECT_EQ(german_host.output, "x\n...auf Line 4 hat uns grad einer verlassen...\n");
}

TEST_P(TranscriptTest, ChunkStartingWithHashIsShownLikeAnyOther) {
    append(2, "#hashtag");
    chat.show_others();
    EXPECT_EQ(host.output, "#hashtag");
}

TEST_P(TranscriptTest, ReplacedTranscriptIsReadFromItsStartAfterTheDepartureLine) {
    // 56 bytes, shown as 39 and 17 over two passes. The replacement has only 12, so reading on
    // from position 56 would show nothing of it.
    append(2, "\nBernd is already in chat\nfirst visit, quite a long text");
    chat.show_others();
    chat.show_others();
    std::remove(transcript(2).c_str());
    append(2, "\nBernd again");
    chat.show_others();
    EXPECT_NE(host.output.find("...user at line 2 left TORVEL...\n\nBernd again"), std::string::npos)
        << host.output;
}

TEST_P(TranscriptTest, ReplacedByALongerTranscriptItIsReadFromItsStart) {
    const std::string first = "\nBernd is already in chat\nhi";
    append(2, first);
    chat.show_others();
    ASSERT_EQ(chat.read_position(2), first.size());
    // Written beside the old one and renamed over it: surely another file.
    const std::string second = "\nBernd is already in chat\nback again, with much more to say";
    write_file(transcript(2) + ".new", second);
    ASSERT_EQ(std::rename((transcript(2) + ".new").c_str(), transcript(2).c_str()), 0);
    chat.show_others();
    EXPECT_EQ(host.output, first + "\n...user at line 2 left TORVEL...\n" + second.substr(0, kChunkBytes));
    chat.show_others();
    EXPECT_EQ(host.output, first + "\n...user at line 2 left TORVEL...\n" + second);
    EXPECT_EQ(chat.read_position(2), second.size());
}

// The lowest free descriptor: no file can be opened under a limit of this.
rlim_t lowest_free_fd() {
    // F_GETFD fails for a number that is not open, which makes this a probe that changes nothing.
    int fd = 0;
    while (::fcntl(fd, F_GETFD) != -1) ++fd;
    return static_cast<rlim_t>(fd);
}

TEST_P(TranscriptTest, TranscriptThatCannotBeOpenedForNowIsReadOnLater) {
    append(2, "hello");
    chat.show_others();
    ASSERT_EQ(host.output, "hello");
    append(2, " again");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered; the hard one is kept, so the old value can be restored
    // without privileges.
    rlimit none = saved;
    none.rlim_cur = lowest_free_fd();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Shows that the limit really prevents opening, as the test would otherwise prove nothing.
    // errno is saved at once because later calls may overwrite it.
    int probe = ::open(transcript(2).c_str(), O_RDONLY | O_CLOEXEC);
    int probe_errno = errno;
    chat.show_others();
    // Restored before the probe is judged: a failed ASSERT returns from the test and would leave
    // the low limit to those that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (probe >= 0) ::close(probe);
    ASSERT_EQ(probe, -1);
    ASSERT_EQ(probe_errno, EMFILE);
    if (GetParam()) {
        // Open since the first pass, it needs no descriptor now.
        EXPECT_EQ(host.output, "hello again");
        return;
    }
    // Failing to open is not the same as the file being gone: no departure is reported and the
    // position stays at 5, so the next pass shows only " again".
    EXPECT_EQ(host.output, "hello") << "no departure line";
    EXPECT_EQ(chat.read_position(2), 5u);
    chat.show_others();
    EXPECT_EQ(host.output, "hello again");
}

TEST_P(TranscriptTest, ATranscriptFirstSeenWhenItCannotBeOpenedIsTriedAgainUnchanged) {
    // A pass before the file exists, so that its first appearance falls under the limit below.
    chat.show_others();
    append(2, "hello");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = lowest_free_fd();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    chat.show_others();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(host.output, "");
    // No change comes to tell it: the failed look alone brings the next.
    chat.show_others();
    EXPECT_EQ(host.output, "hello");
}

TEST_P(TranscriptTest, PositionsGoPast65535WithoutWrapping) {
    // 70000 does not fit in 16 bits, where it would wrap to 4464 and old text would be shown
    // again. The drain takes in all of it in one call, unlike show_others.
    append(2, std::string(70000, 'a'));
    chat.drain_backlogs();
    EXPECT_EQ(chat.read_position(2), 70000u);
    append(2, "tail");
    chat.show_others();
    EXPECT_EQ(host.output, "tail");
}

TEST_P(TranscriptTest, DrainPrintsNothingButMovesTheColour) {
    append(2, std::string(500, 'b'));
    append(5, "#starts with a hash");
    chat.drain_backlogs();
    EXPECT_EQ(host.output, "");
    // One colour for each node drained, 3 for node 2 and 6 for node 5. The last one drained stays
    // the current speaker, so the colour matches when that node goes on talking.
    EXPECT_EQ(host.colours, (std::vector<int>{3, 6}));
    EXPECT_EQ(chat.current_speaker(), 5);
    EXPECT_EQ(chat.read_position(5), 19u);
    chat.show_others();
    EXPECT_EQ(host.output, "");
}

TEST_P(TranscriptTest, MacroLeavesSpeakerAndColourAlone) {
    chat.start_chat();
    // Drops the colours set at start-up, so that the list checked below holds only node 3's.
    host.colours.clear();
    append(3, "hey");
    chat.show_others();
    host.take_output();
    chat.send_macro(" [Team Vo]");
    // The sender sees the macro without a name, while the transcript the others read has "Anna" in
    // front of it.
    EXPECT_EQ(host.take_output(), "\n***  [Team Vo] ***\n");
    EXPECT_EQ(chat.current_speaker(), 3);
    EXPECT_EQ(host.colours, (std::vector<int>{2}));
    EXPECT_EQ(testing::read_file(transcript(1)),
              "\nAnna is already in chat\n\n*** Anna [Team Vo] ***\n");
}

// Runs each TEST_P above twice, with the watch and without, and names the two so that a failure
// shows which way was in use.
INSTANTIATE_TEST_SUITE_P(Watched, TranscriptTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Watched" : "LookingEveryPass"; });

}  // namespace
}  // namespace torvel
