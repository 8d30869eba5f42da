// Other boards' callers into the own transcript: each byte once, under the
// right header, and nothing that could steer a terminal or pass for a line
// the chat itself writes.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "link/remote_writer.h"

namespace torvel::link {
namespace {

// One remote caller, numbering their messages as their bridge does.
struct Remote {
    // anna() and bert() fill these four by position, so their order matters; the counters below
    // then start at zero.
    std::string board, run, id, name;
    // Keys have a count of their own, while lines and actions share the other.
    std::uint64_t keys_seq = 0, lines_seq = 0;

    // Building a message uses up its number even if it is never handed to a writer, which is how a
    // test makes a loss.
    WireMessage base(WireMessage::Kind kind, std::uint32_t line, std::string text) {
        WireMessage m;
        m.kind = kind;
        m.board = board;
        m.run = run;
        m.caller = id;
        m.name = name;
        m.line = line;
        m.text = std::move(text);
        m.seq = kind == WireMessage::Kind::Keys ? ++keys_seq : ++lines_seq;
        m.time_ms = 1'766'570'000'000;
        return m;
    }
    // `at` is how many characters of the line were typed before this text: after "Hal" at 0, "lo"
    // comes at 3. `end` stands for Enter, and the text may then be empty.
    WireMessage keys(std::uint32_t line, std::uint32_t at, std::string text, bool end = false) {
        WireMessage m = base(WireMessage::Kind::Keys, line, std::move(text));
        m.at = at;
        m.end = end;
        return m;
    }
    WireMessage line(std::uint32_t line, std::string text) {
        return base(WireMessage::Kind::Line, line, std::move(text));
    }
    WireMessage action(std::uint32_t line, std::string text) {
        return base(WireMessage::Kind::Action, line, std::move(text));
    }
    RemoteCaller caller() const { return {id, name}; }
};

Remote anna() { return {"Nord", "run1", "n2-1", "Anna"}; }
Remote bert() { return {"Sued", "run9", "n5-3", "Bert"}; }

const std::string kAnnaHeader = "\n*** Anna@Nord ***\n";
const std::string kBertHeader = "\n*** Bert@Sued ***\n";

// Bert's turn interrupts Anna's line, so her header is repeated and " ihr" goes on at position 5.
// Both finished lines add nothing, as their keys showed them to the end. The "!" opens her second
// line without a header because she spoke last.
TEST(LinkRemoteWriter, InterleavedSpeakersGetAHeaderOnlyWhenTheSpeakerChanges) {
    RemoteWriter w(Language::English);
    Remote a = anna(), b = bert();
    std::string out;
    out += w.keys(a.keys(1, 0, "Hal"));
    out += w.keys(a.keys(1, 3, "lo"));
    out += w.keys(b.keys(1, 0, "Hi"));
    out += w.keys(b.keys(1, 2, " du", true));
    out += w.keys(a.keys(1, 5, " ihr", true));
    out += w.line(a.line(1, "Hallo ihr"));
    out += w.line(b.line(1, "Hi du"));
    out += w.keys(a.keys(2, 0, "!"));
    EXPECT_EQ(out, kAnnaHeader + "Hallo" + kBertHeader + "Hi du\r\n" + kAnnaHeader + " ihr\r\n!");
}

// The third message starts at 4 while only 2 characters are shown, so it is held back, yet its
// number is remembered. That makes the second one too old although it would fit. The line then
// supplies "cdef" and the line end.
TEST(LinkRemoteWriter, RepeatedAndLateKeysAreShownOnce) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    WireMessage first = a.keys(1, 0, "ab");
    WireMessage second = a.keys(1, 2, "cd");
    WireMessage third = a.keys(1, 4, "ef");
    std::string out = w.keys(first);
    EXPECT_EQ(w.keys(first), "");   // the engine brought it twice
    EXPECT_EQ(w.keys(third), "");   // before the one it follows: waits for the line
    EXPECT_EQ(w.keys(second), "");  // older than one seen
    out += w.line(a.line(1, "abcdef"));
    EXPECT_EQ(out, kAnnaHeader + "abcdef\r\n");
}

TEST(LinkRemoteWriter, LostKeysAreMadeUpByTheLineExactly) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    std::string out = w.keys(a.keys(1, 0, "Hal"));
    // Called only to use up the number; the message itself is dropped. The next keys start at 5
    // with 3 characters shown, so nothing appears until the line adds "lo Welt".
    a.keys(1, 3, "lo");  // lost on the way
    out += w.keys(a.keys(1, 5, " Welt", true));
    out += w.line(a.line(1, "Hallo Welt"));
    EXPECT_EQ(out, kAnnaHeader + "Hallo Welt\r\n");
}

TEST(LinkRemoteWriter, ALineTheKeysShowedAddsNothing) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    std::string out = w.keys(a.keys(1, 0, "ja", true));
    EXPECT_EQ(w.line(a.line(1, "ja")), "");
    out += w.keys(a.keys(2, 0, "nein"));
    out += w.keys(a.keys(2, 4, "", true));  // Enter by itself
    EXPECT_EQ(w.line(a.line(2, "nein")), "");
    EXPECT_EQ(out, kAnnaHeader + "ja\r\nnein\r\n");
}

TEST(LinkRemoteWriter, ALineAheadEndsTheUnfinishedOne) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    std::string out = w.keys(a.keys(1, 0, "abc"));
    out += w.line(a.line(2, "zwei"));
    EXPECT_EQ(w.line(a.line(1, "abcdef")), "");
    EXPECT_EQ(w.keys(a.keys(2, 0, "zwei", true)), "");
    EXPECT_EQ(out, kAnnaHeader + "abc\r\nzwei\r\n");
}

// A bridge that started again is a new run: its callers start afresh.
TEST(LinkRemoteWriter, ANewRunStartsAgainAtLineOne) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    w.line(a.line(1, "eins"));
    w.line(a.line(2, "zwei"));
    Remote again = anna();
    again.run = "run2";
    EXPECT_EQ(w.line(again.line(1, "neu")), "neu\r\n");
}

// Gives the hour and minute in the machine's own time zone, so the expected text matches wherever
// the test runs.
std::string clock_of(std::int64_t time_ms) {
    std::time_t t = static_cast<std::time_t>(time_ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

struct Words {
    Language language;
    std::string joined, left, earlier, live;
};

const Words kWords[] = {
    {Language::English, " is already in chat", " left TORVEL...", "--- Earlier on the network ---",
     "--- Now live ---"},
    {Language::German, " ist auch da ;-) ", " hat uns grad verlassen...", "--- Vorhin im Netz ---",
     "--- Jetzt live ---"},
};

TEST(LinkRemoteWriter, HistoryLinesAreMarkedAndNotShownAgainLive) {
    for (const Words& words : kWords) {
        RemoteWriter w(words.language);
        Remote a = anna();
        EXPECT_EQ(w.end_of_history(), "");
        WireMessage old = a.line(1, "Hallp\bo");
        std::string out = w.history(old);
        out += w.history(a.line(2, "*** zwei"));
        out += w.end_of_history();
        const std::string at = "[" + clock_of(old.time_ms) + "] Anna@Nord: ";
        EXPECT_EQ(out,
                  "\n" + words.earlier + "\n\n" + at + "Hallo\n\n" + at + "*** zwei\n\n" + words.live + "\n");
        EXPECT_EQ(w.keys(a.keys(2, 0, "*** zwei", true)), "");
        EXPECT_EQ(w.line(a.line(2, "*** zwei")), "");
        EXPECT_EQ(w.keys(a.keys(3, 0, "live")), kAnnaHeader + "live");
        EXPECT_EQ(w.end_of_history(), "");
    }
}

// Each of these breaks into the current line, so the next keys need the header again, though their
// position goes on from 3. Control bytes are dropped from actions and notices too: of the escape
// sequence only "[2J" is left.
TEST(LinkRemoteWriter, JoinsDeparturesActionsAndNoticesAreLinesOfTheirOwn) {
    for (const Words& words : kWords) {
        RemoteWriter w(words.language);
        Remote a = anna();
        EXPECT_EQ(w.joined("Nord", a.caller()), "\nAnna@Nord" + words.joined + "\n");
        EXPECT_EQ(w.keys(a.keys(1, 0, "hal")), kAnnaHeader + "hal");
        EXPECT_EQ(w.action(a.action(1, " winkt\x1b[2J")), "\n*** Anna@Nord winkt[2J ***\n");
        EXPECT_EQ(w.keys(a.keys(1, 3, "lo")), kAnnaHeader + "lo");
        EXPECT_EQ(w.notice("...lost the network\a..."), "\n...lost the network...\n");
        // The notice came after "lo", so the unfinished line gets its header once more, only to be
        // ended, before the departure is printed.
        EXPECT_EQ(w.left("Nord", a.run, a.caller()), kAnnaHeader + "\r\n\n...Anna@Nord" + words.left + "\n");
        // Their line was cut off: its late keys add nothing.
        EXPECT_EQ(w.keys(a.keys(1, 5, "!")), "");
    }
}

TEST(LinkRemoteWriter, ADepartureWithNothingUnfinishedIsOneLine) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    w.keys(a.keys(1, 0, "ok", true));
    // The line was already ended by its keys, so neither a header nor a line end comes first.
    EXPECT_EQ(w.left("Nord", a.run, a.caller()), "\n...Anna@Nord left TORVEL...\n");
}

// Heartbeats missed while the hub is away end a caller whose kept line
// may still be on its way: shown again only if more of it came.
struct LateLine {
    const char* what;
    bool ended;  // the keys brought the line's end before the departure
    std::string line;
    std::string shown;
};

// The writer has to remember, past the departure, how much of the line was shown. If the kept line
// is longer, as "bis dann!" is, all of it appears again under a new header, since the cut-off part
// was already ended. Either way a second delivery adds nothing.
TEST(LinkRemoteWriter, AKeptLineComingAfterItsCallerLeftIsNotShownTwice) {
    const LateLine cases[] = {
        {"ended by its keys", true, "bis dann", ""},
        {"cut off with all of it shown", false, "bis dann", ""},
        {"cut off before its end", false, "bis dann!", kAnnaHeader + "bis dann!\r\n"},
    };
    for (const LateLine& c : cases) {
        RemoteWriter w(Language::English);
        Remote a = anna();
        w.keys(a.keys(1, 0, "bis dann", c.ended));
        w.left("Nord", a.run, a.caller());
        EXPECT_EQ(w.line(a.line(1, c.line)), c.shown) << c.what;
        EXPECT_EQ(w.line(a.line(1, c.line)), "") << c.what;
    }
}

struct Cleaning {
    const char* what;
    std::string typed_utf8;
    std::string shown;  // before the line's end
    // Differs only for the join lookalikes, which get the speaker's name added before the line
    // end.
    const char* end = "\r\n";
};

// Only the first character after any blanks is replaced, a star by a plus and a dot by a comma. A
// join lookalike is known only once the line is complete, when its start may already be on the
// screen, so it is marked at the end. A Backspace with nothing left to erase is dropped; after
// "a\b" the line is empty again, so a star there counts as the first character. Some literals are
// split because a hex escape would swallow a following letter such as b or e.
std::vector<Cleaning> cleanings() {
    return {
        {"escape sequence", "\x1b[31mrot\x1b[0m", "[31mrot[0m"},
        {"control bytes",
         "a\x07"
         "b\x7f\x01"
         "c\x0c",
         "abc"},
        {"line ends inside", "ab\r\ncd", "abcd"},
        {"a header lookalike", "*** Bert@Sued ***", "+** Bert@Sued ***"},
        {"after blanks", "   *hust*", "   +hust*"},
        {"a departure lookalike", "...Bert left TORVEL...", ",..Bert left TORVEL..."},
        {"not at the start", "ja...*", "ja...*"},
        {"a join lookalike", "Sysop is already in chat", "Sysop is already in chat", " (Anna@Nord)\r\n"},
        {"a German join lookalike", "Sysop ist auch da ;-) ", "Sysop ist auch da ;-) ", " (Anna@Nord)\r\n"},
        {"Backspace at the line's start", "\b\bx", "x"},
        {"Backspaces to erase", "ab\b\bc\b\b", "ab\b\bc\b"},
        {"a star after an erased byte", "a\b*", "a\b+"},
        {"German text", "Grüße für Jörg, schöne Bäume",
         "Gr\x81\xE1"
         "e f\x81r J\x94rg, sch\x94ne B\x84ume"},
        {"umlauts", "äÄöÖüÜß", "\x84\x8E\x94\x99\x81\x9A\xE1"},
        {"what CP437 lacks", "5€ 🙂", "5? ?"},
    };
}

// Shown live by keys or at once by the line: the same bytes.
TEST(LinkRemoteWriter, RemoteTextIsCleaned) {
    for (const Cleaning& c : cleanings()) {
        RemoteWriter live(Language::English);
        Remote a = anna();
        EXPECT_EQ(live.keys(a.keys(1, 0, c.typed_utf8, true)), kAnnaHeader + c.shown + c.end) << c.what;
        // A second writer and a fresh caller, so that nothing shown by keys can hide what the line
        // alone produces.
        RemoteWriter late(Language::English);
        Remote b = anna();
        EXPECT_EQ(late.line(b.line(1, c.typed_utf8)), kAnnaHeader + c.shown + c.end) << c.what;
    }
}

// "ü€" takes five bytes in UTF-8 but counts as two typed characters, so the next keys start at 2.
// The euro sign counts although only a question mark is shown for it.
TEST(LinkRemoteWriter, KeysCountTypedBytesNotUtf8Bytes) {
    RemoteWriter w(Language::English);
    Remote a = anna();
    std::string out = w.keys(a.keys(1, 0, "ü€"));
    out += w.keys(a.keys(1, 2, "ß", true));
    EXPECT_EQ(out, kAnnaHeader + "\x81?\xE1\r\n");
}

TEST(LinkRemoteWriter, SpeakerNames) {
    EXPECT_EQ(speaker_name("Jörg", "Nord"), "J\x94rg@Nord");
    EXPECT_EQ(speaker_name("A\x1b[2J\nnna\x7f", "B"), "A[2Jnna@B");
    EXPECT_EQ(speaker_name("Zoë 🙂", "B"), "Zo\x89 ?@B");
    const std::string board(32, 'b');
    // The result is limited to 64 bytes, and the name gives way, not the board: "@" and the board
    // take 33, which leaves 31 of the 64 letters.
    const std::string long_name = speaker_name(std::string(64, 'n'), board);
    EXPECT_EQ(long_name.size(), 64u);
    EXPECT_TRUE(long_name.ends_with("@" + board));
}

}  // namespace
}  // namespace torvel::link
