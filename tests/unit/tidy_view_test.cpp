// The tidy view on a modelled terminal: what the screen holds after the
// bytes other nodes sent and the keys the caller typed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chat/tidy_view.h"
#include "tests/support/vt_screen.h"

namespace torvel {
namespace {

using testing::VtScreen;

// Feeds the view with other nodes' bytes and the caller's keys, passes the bytes it returns to a
// modelled terminal and compares the resulting rows, colours, cursor and scroll region. Finished
// lines form a history that scrolls in the upper region; below it each unfinished line has a live
// row, with the caller's own on the last row. Terminal keeps view and model in step, so output
// must go through show() unless a test means to draw behind the view's back. Many inputs are cut
// into small bursts, because headers, line ends and control sequences may be split at any byte
// between two reads.
constexpr WindowSize k80x24{80, 24};
// Forty columns is the narrowest width the view accepts, so wrapping shows with short texts.
constexpr WindowSize k40x12{40, 12};

struct Speaker {
    std::string name;
    // Numbered in the PC palette's order, which differs from that of the ANSI codes: 3 is cyan and
    // appears as "1;36", 6 is yellow and appears as "1;33", while 2 and 5 keep their digit.
    int colour;
};

Speaker speaker(int node) {
    if (node == 2) return {"Anna", 3};
    if (node == 3) return {"Bert", 2};
    // Node 12 stands for the network in these tests. Its name is used only for text that no remote
    // caller's header has claimed.
    if (node == 12) return {"Network: 2 callers on 2 boards", 6};
    return {"Node " + std::to_string(node), 4};
}

// The caller, "Sysop" on node 1 in light grey, and their terminal.
struct Terminal {
    // The model takes rows first, WindowSize holds columns first. The initial redraw sets up the
    // scroll region and the own line before a test sends anything.
    explicit Terminal(WindowSize size) : view(size, 1, "Sysop", 7), screen(size.rows, size.columns) {
        show(view.redraw());
    }
    // Checked at the end of each test that builds a Terminal: writing the bottom right cell can
    // make a real terminal scroll the whole screen.
    ~Terminal() { EXPECT_FALSE(screen.wrote_last_cell()); }

    void show(const std::string& out) { screen.feed(out); }
    void from(int node, std::string_view bytes) {
        show(view.others(node, speaker(node).name, speaker(node).colour, bytes));
    }
    // Bytes in bursts of `size`, as passes read them.
    void from_in_bursts(int node, std::string_view bytes, std::size_t size) {
        // substr shortens the last burst when fewer than `size` bytes are left.
        for (std::size_t at = 0; at < bytes.size(); at += size) from(node, bytes.substr(at, size));
    }
    void type(std::string_view keys) {
        // The cast keeps code page bytes positive: 0x84 has to arrive as 132, not as a negative
        // key where char is signed.
        for (char key : keys) show(view.own_key(static_cast<unsigned char>(key)));
    }
    void resize(WindowSize size) {
        // The model changes first, as a real terminal does before the program hears of it, so that
        // the redraw lands on a screen of the new size.
        screen.resize(size.rows, size.columns);
        show(view.resize(size));
    }

    TidyView view;
    VtScreen screen;
};

// A screen of `rows` rows, blank but for the ones given.
std::vector<std::string> screen_of(int rows, std::vector<std::pair<int, std::string>> filled) {
    std::vector<std::string> lines(static_cast<std::size_t>(rows));
    // Rows count from 1 as on the terminal, the vector from 0. An empty own line is expected as
    // "Sysop:", without the blank after it, although the cursor waits beyond that blank.
    for (auto& [row, text] : filled) lines[static_cast<std::size_t>(row - 1)] = std::move(text);
    return lines;
}

TEST(TidyView, FitsFromFortyColumnsAndTenRows) {
    // Both limits are tested on their edge: 40 columns and 10 rows still fit, one less of either
    // does not.
    const struct {
        WindowSize size;
        bool fits;
    } cases[] = {{{40, 10}, true}, {{80, 24}, true}, {{39, 24}, false}, {{80, 9}, false}, {{0, 0}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows));
        EXPECT_EQ(TidyView::fits(c.size), c.fits);
    }
}

TEST(TidyView, TwoTypistsAtOnceKeepTheirOwnLiveLinesAndFinishInOrder) {
    const std::string anna = "\n*** Anna ***\nhello there";
    const std::string bert = "\n*** Bert ***\ngood morning";
    for (std::size_t burst : {1u, 3u, 5u}) {
        SCOPED_TRACE("bursts of " + std::to_string(burst));
        Terminal t(k80x24);
        // Alternates the two nodes burst by burst, so both headers are incomplete at the same
        // time; the view has to keep a separate parsing state for each node.
        for (std::size_t at = 0; at < std::max(anna.size(), bert.size()); at += burst) {
            if (at < anna.size()) t.from(2, anna.substr(at, burst));
            if (at < bert.size()) t.from(3, bert.substr(at, burst));
        }
        EXPECT_EQ(t.screen.lines(),
                  screen_of(24, {{22, "Anna: hello there"}, {23, "Bert: good morning"}, {24, "Sysop:"}}));

        // Bert began second but finishes first, so his line enters the history above Anna's.
        t.from(3, "\r\n");
        // Her CR and LF come in separate reads and must still finish the line just once, without
        // an empty row.
        t.from(2, "\r");
        t.from(2, "\n");
        EXPECT_EQ(t.screen.lines(),
                  screen_of(24, {{22, "Bert: good morning"}, {23, "Anna: hello there"}, {24, "Sysop:"}}));
        EXPECT_EQ(t.screen.colour_at(22, 1), "1;32");
        // Column 7 is the first letter of the text after "Bert: ", so the text has the speaker's
        // colour too.
        EXPECT_EQ(t.screen.colour_at(22, 7), "1;32");
        EXPECT_EQ(t.screen.colour_at(23, 1), "1;36");
        EXPECT_EQ(t.screen.cursor_row(), 24);
        // "Sysop: " takes seven columns, leaving the cursor in the eighth.
        EXPECT_EQ(t.screen.cursor_column(), 8);
    }
}

TEST(TidyView, LiveLinesInTheOrderTheirLinesBeganTheOwnOneLast) {
    Terminal t(k80x24);
    t.type("me");
    t.from(3, "a");
    t.from(2, "b");
    // Finishes "a" and begins "c" in one read. Bert's new line ranks behind Anna's, because the
    // order follows when a line began and not who is typing; the own line stays last although it
    // began first.
    t.from(3, "\r\nc");
    EXPECT_EQ(t.screen.lines(),
              screen_of(24, {{21, "Bert: a"}, {22, "Anna: b"}, {23, "Bert: c"}, {24, "Sysop: me"}}));
    EXPECT_EQ(t.screen.colour_at(24, 8), "1;37");
}

// With more typists than rows to spare the oldest unfinished line goes
// into the history as it stands.
TEST(TidyView, TheOldestLiveLineMakesRoomWhenRowsRunOut) {
    Terminal t({40, 10});
    // Seven typists and the own line share ten rows. Node 4 began first and gives way, ending up
    // in row 3; nodes 5 to 10 hold rows 4 to 9, which is the node - 1 below.
    for (int node = 4; node <= 10; ++node) t.from(node, "word" + std::to_string(node));
    t.type("me");
    std::vector<std::pair<int, std::string>> expected{{3, "Node 4: word4"}, {10, "Sysop: me"}};
    for (int node = 5; node <= 10; ++node)
        expected.emplace_back(node - 1, "Node " + std::to_string(node) + ": word" + std::to_string(node));
    EXPECT_EQ(t.screen.lines(), screen_of(10, expected));
}

// A live line never wraps: what fills it goes into the history up to its
// last whole word, a word longer than the line cut.
TEST(TidyView, LongLinesMoveIntoTheHistoryOnWordBoundaries) {
    const std::string text =
        "the quick brown fox jumps over the lazy dog and runs far away into the dark forest where nobody has "
        "ever "
        "been before tonight";
    // At 40 columns a live line uses 39, leaving the last cell free. "Sysop: " takes 7 of them, so
    // 32 x's fit and 8 go on in the next line.
    const std::string long_word(40, 'x');
    const struct {
        WindowSize size;
        int node;
        std::string typed;
        std::vector<std::pair<int, std::string>> expected;
    } cases[] = {
        {{40, 12},
         2,
         text,
         {{8, "Anna: the quick brown fox jumps over"},
          {9, "Anna: the lazy dog and runs far away"},
          {10, "Anna: into the dark forest where nobody"},
          {11, "Anna: has ever been before tonight"},
          {12, "Sysop:"}}},
        {{80, 24},
         2,
         text,
         {{22, "Anna: the quick brown fox jumps over the lazy dog and runs far away into the"},
          {23, "Anna: dark forest where nobody has ever been before tonight"},
          {24, "Sysop:"}}},
        {{40, 12},
         1,
         "see " + long_word,
         {{10, "Sysop: see"},
          {11, "Sysop: " + long_word.substr(0, 32)},
          {12, "Sysop: " + long_word.substr(32)}}},
        {{40, 12},
         1,
         long_word + " yes",
         {{11, "Sysop: " + long_word.substr(0, 32)}, {12, "Sysop: xxxxxxxx yes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " at " + std::to_string(c.size.columns));
        Terminal t(c.size);
        // Own keys go in one at a time through own_key(), other nodes' text in bursts of three;
        // both ways have to break lines alike.
        if (c.node == 1)
            t.type(c.typed);
        else
            t.from_in_bursts(c.node, c.typed, 3);
        EXPECT_EQ(t.screen.lines(), screen_of(c.size.rows, c.expected));
        if (c.node == 1) {
            // Holds because these lines end in a visible character: the cursor stands directly
            // behind the last one.
            EXPECT_EQ(t.screen.cursor_column(), static_cast<int>(t.screen.lines().back().size()) + 1);
        }
    }
}

TEST(TidyView, AWholeLineWrapsOnWordBoundaries) {
    Terminal t(k40x12);
    // A note has no name in front and goes straight into the history. "a long notice from the
    // system operator" is 38 characters, and " about" would pass column 40.
    t.show(t.view.note("a long notice from the system operator about the maintenance window tonight", 5));
    EXPECT_EQ(t.screen.lines(), screen_of(12, {{10, "a long notice from the system operator"},
                                               {11, "about the maintenance window tonight"},
                                               {12, "Sysop:"}}));
    // The continuation row keeps the note's colour.
    EXPECT_EQ(t.screen.colour_at(11, 1), "1;35");
}

TEST(TidyView, AResizeDrawsEverythingAgainForTheNewSize) {
    Terminal t(k80x24);
    t.from(2,
           "\nAnna is already in chat\n\n*** Anna ***\nwe could meet at the old station on friday after "
           "nine\r\n");
    t.from(3, "\n*** Bert ***\nthis line is rather long but not done yet");
    t.type("draft");
    EXPECT_EQ(t.screen.lines(),
              screen_of(24, {{21, "Anna is already in chat"},
                             {22, "Anna: we could meet at the old station on friday after nine"},
                             {23, "Bert: this line is rather long but not done yet"},
                             {24, "Sysop: draft"}}));

    t.resize(k40x12);
    // Anna's finished line is wrapped as one line, its second row indented by the width of "Anna:
    // ". Bert's is unfinished and must fit a single live row, so its first part moves into the
    // history and both parts carry his name.
    EXPECT_EQ(t.screen.lines(), screen_of(12, {{7, "Anna is already in chat"},
                                               {8, "Anna: we could meet at the old station"},
                                               {9, "      on friday after nine"},
                                               {10, "Bert: this line is rather long but not"},
                                               {11, "Bert: done yet"},
                                               {12, "Sysop: draft"}}));
    // Two live rows, Bert's and the own one, leave rows 1 to 10 of the 12 to the history.
    EXPECT_EQ(t.screen.region_bottom(), 10);
    EXPECT_EQ(t.screen.cursor_row(), 12);
    // Seven columns of name, five of "draft", then the cursor.
    EXPECT_EQ(t.screen.cursor_column(), 13);
}

TEST(TidyView, BackspaceErasesTheLastCharacterOfALiveLine) {
    const struct {
        // Surplus backspaces on an empty line do nothing: in "ab\b\b\bcd" the third one must
        // neither eat into the name nor be saved up against the c.
        std::string keys;
        std::string line;
    } cases[] = {{"helx\blo", "hello"}, {"\b\bhi", "hi"}, {"ab\b\b\bcd", "cd"}, {"ok\b\b", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Terminal others(k80x24);
        // A finished line above shows whether erasing too far reaches into the history.
        others.from(2, "x\r\n");
        others.from_in_bursts(2, c.keys, 1);
        // A line erased to nothing keeps its live row, with only the name on it.
        const std::string anna = c.line.empty() ? "Anna:" : "Anna: " + c.line;
        EXPECT_EQ(others.screen.lines(), screen_of(24, {{22, "Anna: x"}, {23, anna}, {24, "Sysop:"}}));

        Terminal own(k80x24);
        own.type(c.keys);
        EXPECT_EQ(own.screen.lines(), screen_of(24, {{24, c.line.empty() ? "Sysop:" : "Sysop: " + c.line}}));
        EXPECT_EQ(own.screen.cursor_column(), 8 + static_cast<int>(c.line.size()));
    }
}

TEST(TidyView, CodePage437BytesLandInTheCellsAsTheyAre) {
    Terminal t(k80x24);
    // The literals are split before each "e", which would otherwise be read as a further hex
    // digit. Bursts of two also separate neighbouring high bytes, which must not be taken for
    // parts of one character.
    t.from_in_bursts(2,
                     "gr\x81\xE1"
                     "e sch\x94n",
                     2);
    t.type("\x84\x8E");
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{23,
                                                "Anna: gr\x81\xE1"
                                                "e sch\x94n"},
                                               {24, "Sysop: \x84\x8E"}}));
    // "Anna: gr" fills columns 1 to 8, so 0x81 stands in column 9.
    EXPECT_EQ(t.screen.byte_at(23, 9), 0x81);
    EXPECT_EQ(t.screen.byte_at(24, 8), 0x84);
}

TEST(TidyView, JoinMacroAndDepartureLinesGoIntoTheHistoryHeadersNever) {
    Terminal t(k80x24);
    // "*** Anna ***" only says who is typing and is swallowed; "*** Anna waves ***" has the same
    // stars but is a message and is kept.
    t.from_in_bursts(2, "\nAnna is already in chat\n\n*** Anna ***\nhi\r\n\n*** Anna waves ***\n", 2);
    // Ends with Bert's header and no text. No live row may appear for him until he types, so the
    // note comes directly above the own line.
    t.from_in_bursts(3, "\nBert ist auch da ;-) \n\n*** Bert ***\n", 4);
    t.show(t.view.note("...user at line 2 left TORVEL...", 3));
    // The empty lines around headers and messages leave no empty rows, and the blank after Bert's
    // smiley is not kept.
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{19, "Anna is already in chat"},
                                               {20, "Anna: hi"},
                                               {21, "*** Anna waves ***"},
                                               {22, "Bert ist auch da ;-)"},
                                               {23, "...user at line 2 left TORVEL..."},
                                               {24, "Sysop:"}}));
    EXPECT_EQ(t.screen.colour_at(21, 1), "1;36");
    EXPECT_EQ(t.screen.colour_at(22, 1), "1;32");
}

// The model fails the test on any sequence it does not know, so a stray
// ESC or BEL reaching it is caught as well as the text shown.
TEST(TidyView, ControlBytesFromANodeNeverReachTheTerminal) {
    Terminal t(k80x24);
    // Only the control bytes are dropped, tab and 0x7f among them; the printable rest of a
    // sequence stays. Without its ESC, "[2J" is plain text and clears nothing. Bursts of three cut
    // the sequences apart, so the filter cannot depend on seeing one whole.
    t.from_in_bursts(2, "hi\x1b[2J\x07\t\x1b]0;pwned\x07 \x7f\x01there\r\n", 3);
    t.from(2, "\n\x1b[31mAnna is already in chat\x1b[?25l\n");
    // The name goes to the screen as well, so it has to pass the same filter as the text.
    t.show(t.view.others(4, "\x1b[5mEve\x07", 5,
                         "\x1b"
                         "c\x0e"
                         "bye"));
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{21, "Anna: hi[2J]0;pwned there"},
                                               {22, "[31mAnna is already in chat[?25l"},
                                               {23, "[5mEve: cbye"},
                                               {24, "Sysop:"}}));
}

// Per key only the affected live line is written: text drawn elsewhere
// outlives it, and the cursor goes back to the end of the own line.
TEST(TidyView, AKeyTouchesOnlyItsOwnLiveLine) {
    Terminal t(k80x24);
    t.from(2, "ab");
    t.type("me");
    // Drawn straight into the model, without the view knowing. A full redraw or a scroll would
    // wipe out or move the marks. The cursor is also left in row 22, so the view has to place it
    // itself and cannot rely on where it last was.
    t.screen.feed("\x1b[5;1Hmark\x1b[22;1Hmark");
    t.from(2, "c");
    t.type("x");
    t.from(2, "\b");
    // Takes back the x and adds "!", leaving "me!" and the cursor in column 7 + 3 + 1 = 11.
    t.type("\b!");
    EXPECT_EQ(t.screen.lines(),
              screen_of(24, {{5, "mark"}, {22, "mark"}, {23, "Anna: ab"}, {24, "Sysop: me!"}}));
    EXPECT_EQ(t.screen.cursor_row(), 24);
    EXPECT_EQ(t.screen.cursor_column(), 11);
}

TEST(TidyView, ForeignOutputScrollsWithTheHistoryAndTheLiveLinesComeBack) {
    Terminal t(k80x24);
    t.from(3, "older line\r\n");
    t.from(2, "typing");
    t.type("me");
    // Has to come before the foreign text: it takes the live lines out of the way, so that the
    // text scrolls with the history and not over them. after_foreign() then draws them again with
    // what was typed so far.
    t.show(t.view.before_foreign());
    t.screen.feed("\r\nMessage from Bert: hi\r\n");
    t.show(t.view.after_foreign());
    // Row 20 is the empty line the message opens with, row 22 the one its final line end leaves.
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{19, "Bert: older line"},
                                               {21, "Message from Bert: hi"},
                                               {23, "Anna: typing"},
                                               {24, "Sysop: me"}}));
    EXPECT_EQ(t.screen.region_bottom(), 22);
    EXPECT_EQ(t.screen.cursor_row(), 24);
    EXPECT_EQ(t.screen.cursor_column(), 10);
}

// What ends the session (time up, the idle limit) is printed after it:
// the screen stays, the region and the colours are the terminal's again,
// and the text goes on a fresh line at the bottom.
TEST(TidyView, LeavingKeepsTheScreenAndGoesOnBelowIt) {
    Terminal t(k80x24);
    t.from(2, "typing");
    t.type("me");
    t.show(t.view.leave());
    // Stands for whatever is printed after the session; it must land on the free bottom row and
    // not behind "me".
    t.screen.feed("x");
    const std::vector<std::string> lines = t.screen.lines();
    // The vector counts from 0, so these are rows 22 to 24. Both live lines moved up one row to
    // free the last.
    EXPECT_EQ(lines[21], "Anna: typing");
    EXPECT_EQ(lines[22], "Sysop: me");
    EXPECT_EQ(lines[23], "x");
    EXPECT_EQ(t.screen.colour_at(24, 1), "");
    // A region left narrower would go on confining the scrolling of everything printed later.
    EXPECT_EQ(t.screen.region_top(), 1);
    EXPECT_EQ(t.screen.region_bottom(), 24);
}

// A caller who left mid-line: the line goes into the history as it stood,
// and the next caller on that node starts a line of their own.
TEST(TidyView, ADepartureFinishesTheLineAndTheNextCallerStartsAfresh) {
    Terminal t(k80x24);
    t.from(2, "\n*** Anna ***\nhalf a li");
    t.show(t.view.depart(2));
    // Comes without a header. It must not be added to "half a li", even though the speaker's name
    // is the same.
    t.from(2, "new one");
    const std::vector<std::string> lines = t.screen.lines();
    EXPECT_EQ(lines[21], "Anna: half a li");
    EXPECT_EQ(lines[22], "Anna: new one");
    EXPECT_EQ(lines[23], "Sysop:");
}

// The network's node carries many remote callers, each after a header of
// their own: every one of them has a live line, and Enter finishes the
// line of whoever's header came last.
TEST(TidyView, RemoteCallersOnTheNetworksNodeKeepTheirOwnLiveLines) {
    // A line end before a header belongs to the header and does not finish the line above. Anna's
    // "helx" therefore stays live while Bob types, and after her second header the backspace
    // removes the x, giving "hello there".
    const std::string typed = "\nNetwork is already in chat\n\n*** Anna@A ***\nhelx\n*** Bob@B ***\ngood\n"
                              "*** Anna@A ***\n\blo there\n*** Bob@B ***\n morning";
    // 200 is more than the whole text, so that round takes all headers in a single read.
    for (std::size_t burst : {1u, 3u, 5u, 200u}) {
        SCOPED_TRACE("bursts of " + std::to_string(burst));
        Terminal t(k80x24);
        t.from_in_bursts(12, typed, burst);
        EXPECT_EQ(t.screen.lines(), screen_of(24, {{21, "Network is already in chat"},
                                                   {22, "Anna@A: hello there"},
                                                   {23, "Bob@B: good morning"},
                                                   {24, "Sysop:"}}));
        t.from_in_bursts(12, "\r\n", burst);
        // The rows alone cannot tell a finished line from a live one, the region can: it ends at
        // 22 while Anna's line is live and at 23 once only the own line is left.
        EXPECT_EQ(t.screen.region_bottom(), 22);
        EXPECT_EQ(t.screen.lines(), screen_of(24, {{21, "Network is already in chat"},
                                                   {22, "Bob@B: good morning"},
                                                   {23, "Anna@A: hello there"},
                                                   {24, "Sysop:"}}));
        // A header followed by a bare Enter switches to Anna and finishes the line she already
        // had, without adding an empty one.
        t.from_in_bursts(12, "\n*** Anna@A ***\n\r\n", burst);
        EXPECT_EQ(t.screen.region_bottom(), 23);
        EXPECT_EQ(t.screen.lines(), screen_of(24, {{21, "Network is already in chat"},
                                                   {22, "Bob@B: good morning"},
                                                   {23, "Anna@A: hello there"},
                                                   {24, "Sysop:"}}));
        // Remote callers share the colour of the node they come through.
        EXPECT_EQ(t.screen.colour_at(23, 1), "1;33");
        EXPECT_EQ(t.screen.cursor_row(), 24);
        EXPECT_EQ(t.screen.cursor_column(), 8);
    }
}

// Only a header naming a caller at a board changes the speaker; whatever
// else the network's node writes is a whole line, the speaker kept.
TEST(TidyView, OtherLinesOfTheNetworksNodeAreWholeLines) {
    // The near misses each break one rule of a header: a blank or "!" in the board's name, no
    // board at all, a board of 33 characters, a name of 65, or no blanks next to the stars.
    const std::string elements[] = {
        "Anna@Board is already in chat",
        "...Anna@Board left TORVEL...",
        "*** Anna@Board waves ***",
        "--- Earlier on the network ---",
        "[10:42] Anna@Board: hi",
        "*** Bob@Bo ard ***",
        "*** Bob@ ***",
        "*** Bob@Board! ***",
        "*** Bob@" + std::string(33, 'b') + " ***",
        "*** " + std::string(65, 'n') + "@Board ***",
        "***Bob@Board***",
    };
    for (const std::string& element : elements) {
        SCOPED_TRACE(element);
        Terminal t(k80x24);
        t.from(12, "\n*** Anna@A ***\nhi");
        t.from_in_bursts(12, "\n" + element + "\n", 4);
        // Typed after the whole line, this has to join "hi": the element neither ended Anna's line
        // nor changed the speaker.
        t.from(12, "!");
        EXPECT_EQ(t.screen.lines(), screen_of(24, {{22, element}, {23, "Anna@A: hi!"}, {24, "Sysop:"}}));
    }
}

TEST(TidyView, TheLongestRemoteNameAtTheLongestBoardIsAHeader) {
    // 64 and 32 characters are the longest accepted; with the "@" the name takes 97 columns, hence
    // the window of 200.
    const std::string who = std::string(64, 'n') + "@" + std::string(32, 'B');
    Terminal t({200, 24});
    t.from(12, "\n*** " + who + " ***\nhi");
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{23, who + ": hi"}, {24, "Sysop:"}}));
}

// A local caller cannot take another name by typing a header of their own.
TEST(TidyView, ALocalNodeWritingARemoteHeaderKeepsItsOwnName) {
    Terminal t(k80x24);
    // On a local node the same text is an ordinary whole line: it is shown as written, and what
    // follows still carries Anna's name.
    t.from_in_bursts(2, "\n*** X@Y ***\nhi\r\n\n*** X@Y ***\nthere", 3);
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{20, "*** X@Y ***"},
                                               {21, "Anna: hi"},
                                               {22, "*** X@Y ***"},
                                               {23, "Anna: there"},
                                               {24, "Sysop:"}}));
}

// The bridge ending finishes every remote caller's line; what comes on the
// node next is nobody's in particular until a header says whose.
TEST(TidyView, TheNetworksNodeLeavingFinishesAllItsLines) {
    Terminal t(k80x24);
    t.from(2, "local");
    t.from(12, "\n*** Anna@A ***\nhalf\n*** Bob@B ***\nother half");
    // Finishes the lines of node 12 only. They enter the history in the order they began, while
    // Anna's local line, although older, stays live and so comes below them.
    t.show(t.view.depart(12));
    // With no header since the departure, the text gets the node's own name and not Bob's, who
    // spoke last.
    t.from(12, "new");
    EXPECT_EQ(t.screen.lines(), screen_of(24, {{20, "Anna@A: half"},
                                               {21, "Bob@B: other half"},
                                               {22, "Anna: local"},
                                               {23, "Network: 2 callers on 2 boards: new"},
                                               {24, "Sysop:"}}));
}

}  // namespace
}  // namespace torvel
