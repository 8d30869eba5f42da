// The tidy view as a caller sees it: real torvelchat nodes in one drop
// directory, two typing in the classic view, the viewer's terminal output
// fed to a small terminal model and its screen read row by row.
#include <algorithm>
#include <gtest/gtest.h>

#include "tests/support/nodes.h"
#include "tests/support/vt_screen.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

struct Viewer {
    std::unique_ptr<PtyProcess> process;
    int rows, columns;
    bool utf8 = false;
    // Where in the output the window changed, and to what: the terminal
    // takes what came before at the old size.
    struct Change {
        std::size_t at;
        int rows, columns;
    };
    std::vector<Change> changes = {};

    void resize(int new_rows, int new_columns) {
        process->drain();
        changes.push_back({process->output_size(), new_rows, new_columns});
        process->resize(new_rows, new_columns);
        rows = new_rows;
        columns = new_columns;
    }
    // The screen as the caller sees it now.
    std::vector<std::string> screen() const {
        const std::string& output = process->output();
        VtScreen vt(first_size.first, first_size.second, utf8);
        std::size_t from = 0;
        for (const Change& change : changes) {
            vt.feed(std::string_view(output).substr(from, change.at - from));
            vt.resize(change.rows, change.columns);
            from = change.at;
        }
        vt.feed(std::string_view(output).substr(from));
        return vt.lines();
    }
    std::pair<int, int> first_size = {rows, columns};  // when it started
    int row_of(const std::string& text) const {
        std::vector<std::string> lines = screen();
        auto it = std::find(lines.begin(), lines.end(), text);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }
    std::string shown() const {
        std::string all;
        for (const std::string& line : screen()) all += line + "\n";
        return all;
    }
};

class TidyViewScreen : public ::testing::Test {
public:
    Viewer viewer(int node, const std::string& name, int rows, int columns, const std::string& charset = "cp437") {
        return viewer_in(drop, node, name, rows, columns, charset);
    }
    static Viewer viewer_in(const TempDir& dir, int node, const std::string& name, int rows, int columns,
                            const std::string& charset) {
        std::vector<std::string> argv = {bin_path("torvelchat"), "--node", std::to_string(node), "--user", name,
                                         "--view", "tidy", "--charset", charset, "e"};
        Viewer v{std::make_unique<PtyProcess>(argv, std::map<std::string, std::string>{{"TORVEL_DROP_DIR", dir.path()}},
                                              -1, PtySize{rows, columns}),
                 rows, columns, charset == "utf8"};
        EXPECT_TRUE(wait_past_chat_start(dir, node, name, [&v] { v.process->settle(20ms); }))
            << v.process->output();
        return v;
    }
    // Until the viewer's screen has `text` as a whole row.
    static bool shows_row(Viewer& v, const std::string& text) {
        return eventually([&] { return v.row_of(text) >= 0; }, [&v] { v.process->settle(20ms); });
    }
    // Until `node`'s transcript ends with `tail`: the keys are out.
    bool written(int node, const std::string& tail, PtyProcess& typist) { return written_in(drop, node, tail, typist); }
    static bool written_in(const TempDir& dir, int node, const std::string& tail, PtyProcess& typist) {
        return eventually([&] { return read_file(transcript_of(dir, node)).ends_with(tail); },
                          [&typist] { typist.settle(10ms); });
    }

    TempDir drop;
};

TEST_F(TidyViewScreen, TwoTypistsAtOnceKeepTwoCleanLiveLinesAndFinishInOrder) {
    auto anna = join_chat(drop, {1, "Anna", true});
    auto bob = join_chat(drop, {2, "Bob", true});
    Viewer carl = viewer(3, "Carl", 24, 80);
    // Three letters at a time each, turn about, as two people typing at once.
    const std::vector<std::string> annas = {"hel", "lo ", "the", "re"}, bobs = {"goo", "d d", "ay ", "all"};
    // Each burst is out before the other's: the transcripts interleave as
    // the classic view shows them, a header at every change of speaker.
    for (std::size_t i = 0; i < annas.size(); ++i) {
        anna->write(annas[i]);
        ASSERT_TRUE(written(1, annas[i], *anna));
        bob->write(bobs[i]);
        ASSERT_TRUE(written(2, bobs[i], *bob));
    }
    ASSERT_TRUE(shows_row(carl, "Anna: hello there")) << carl.shown();
    ASSERT_TRUE(shows_row(carl, "Bob: good day all")) << carl.shown();
    // No speaker header ever reaches the screen; the own live line is last.
    EXPECT_EQ(carl.shown().find("***"), std::string::npos) << carl.shown();
    EXPECT_EQ(carl.screen().back(), "Carl:") << carl.shown();

    // Bob finishes first, then Anna: the history holds them in that order.
    bob->write("\r");
    ASSERT_TRUE(written(2, "\r\n", *bob));
    anna->write("\r");
    ASSERT_TRUE(written(1, "\r\n", *anna));
    ASSERT_TRUE(eventually([&] {
        int b = carl.row_of("Bob: good day all"), a = carl.row_of("Anna: hello there");
        return b >= 0 && a > b && a < carl.rows - 1;
    }, [&] { carl.process->settle(20ms); })) << carl.shown();
    EXPECT_EQ(carl.screen().back(), "Carl:") << carl.shown();
}

TEST_F(TidyViewScreen, LongLinesWrapOnWordsAndAResizeDrawsAgain) {
    auto anna = join_chat(drop, {1, "Anna", true});
    Viewer carl = viewer(3, "Carl", 24, 80);
    carl.resize(12, 40);
    const std::string sentence = "the quick brown fox jumps over the lazy dog and runs far away";
    anna->write(sentence + "\r");
    ASSERT_TRUE(written(1, "\r\n", *anna));
    ASSERT_TRUE(eventually([&] { return carl.shown().find("away") != std::string::npos; },
                           [&] { carl.process->settle(20ms); }))
        << carl.shown();
    // Every word whole: a row break never falls inside one.
    const std::string shown = carl.shown();
    for (const char* word : {"quick", "brown", "jumps", "lazy", "runs", "away"})
        EXPECT_NE(shown.find(word), std::string::npos) << word << "\n" << shown;
}

TEST_F(TidyViewScreen, BackspaceAndUmlautsOnALiveLine) {
    struct Row {
        const char* charset;
        std::string expected;
    } rows[] = {{"cp437", "Anna: Gr\x81\xE1"}, {"utf8", "Anna: Gr\xC3\xBC\xC3\x9F"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.charset);
        TempDir dir;
        auto anna = join_chat(dir, {1, "Anna", true});
        Viewer carl = viewer_in(dir, 3, "Carl", 24, 80, row.charset);
        anna->write("Gr\xC3\xBC\xC3\x9F" "e");
        ASSERT_TRUE(written_in(dir, 1, "Gr\x81\xE1" "e", *anna));
        anna->write("\x7f");
        ASSERT_TRUE(shows_row(carl, row.expected)) << carl.shown();
    }
}

TEST_F(TidyViewScreen, TooSmallAWindowFallsBackToTheClassicView) {
    auto anna = join_chat(drop, {1, "Anna", true});
    Viewer carl = viewer(3, "Carl", 8, 80);
    EXPECT_TRUE(carl.process->wait_for("too small for the tidy view")) << carl.process->output();
    // Anna's chat heads her text only for a caller it has seen come in.
    ASSERT_TRUE(anna->wait_for("Carl is already in chat")) << anna->output();
    anna->write("hi");
    EXPECT_TRUE(carl.process->wait_for("*** Anna ***")) << carl.process->output();
}

}  // namespace
}  // namespace torvel::testing
