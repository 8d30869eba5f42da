// The "#" command menu and the macros on the scripted host, and the text
// screens that tell callers about them.
#include <gtest/gtest.h>

#include <cctype>

#include "chat/chat.h"
#include "common/node.h"
#include "host/scripted_host.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Types "#" sequences into a chat on a scripted host and compares what comes out: the echo, the
// transcript file, the colours, the text files shown and the host menu calls. A Caller starts the
// chat and forgets what start-up recorded, so expected output begins at the "#". Most tests give
// each case its own temporary directory, because every Caller sits on node 1 and would otherwise
// meet the files of the last one. The second fixture reads the screens from disk and looks for the
// texts of the same macro tables in them, so a changed macro has to change in the screens too.
struct MacroRow {
    // Case counts: 'R' and 'r' are two macros with different texts.
    char key;
    // Starts with the blank that parts it from the caller's name: "*** Anna" + " : grins" + "
    // ***". On the caller's own screen, where the name is left out, two blanks follow the stars.
    std::string german;
    std::string english;
};

// Sent straight from the command menu, the same in both languages.
const MacroRow kDirectMacros[] = {
    {'1', " : Hi Maedels ;-) ", " : Hi Maedels ;-) "},
    {'2', " : was geht ab ?", " : was geht ab ?"},
    {'3', " : c u l8er...", " : c u l8er..."},
    {'G', " grinst wie Auto", " grinst wie Auto"},
    {'g', " : grins", " : grins"},
    {'R', " h\x84lt sich die Wampe vor lachen", " h\x84lt sich die Wampe vor lachen"},
    {'r', " kippt vom Stuhl und haut sich den Kopf an vor Lachen",
     " kippt vom Stuhl und haut sich den Kopf an vor Lachen"},
    {'Y', " : THAT'S IT", " : THAT'S IT"},
    {'y', " : genau !", " : genau !"},
};

// Under "K" or "k".
const MacroRow kMenuMacros[] = {
    {'1', " : Sado Maso Schuppen ;-)", " : Sado Maso Schuppen ;-)"},
    {'2', " : Mumpfle und die wilden Wuppels", " : Mumpfle and the wild Wuppels"},
    {'3', " : BIIIIIEEEEEERRRRR !!!", " : BIIIIIEEEEEERRRRR !!!"},
    {'4', " : grooowwwwwlllll", " : grooowwwwwlllll"},
    {'5', " : KREISCH", " : KREISCH"},
    {'N', " : Obernase !!", " : wanna have fun ? "},
    {'n', " : Nase !!", " : Nose !!"},
    {'R', " : A RUH ISCH, sagradi !!!", " : A RUH ISCH, sagradi !!!"},
    {'r', " : Ruhe !!!", " : Shut down !!!"},
    {'T', " : Dudu-Box, was sonst ? ;-)", " : Dudu-BBS, what else ? ;-)"},
    {'t', " [Team Vo]", " [Team Vo]"},
};

// The rest of the 28 keys of the command menu.
const std::string kCommandKeys = "!+?HhIiSsWwTtCcDdKk";

// Split in two because a hex escape takes in all the hex digits after it: unsplit, the "c" of "ck"
// would become part of the number. Byte 0x81 is the u umlaut of code page 437.
const char* kBackGerman = "\nzur\x81" "ck im chat...\n";
const char* kBackEnglish = "\nback in chat...\n";

const char* name_of(Language language) { return language == Language::English ? "English" : "German"; }

// One caller on node 1, in the chat, with nothing on the screen yet.
struct Caller {
    explicit Caller(const TempDir& dir, Language language, std::uint32_t speed = 38400)
        : host(1, "Anna", DropDir(dir.path()), speed), chat(host, language) {
        // Has to run before the clearing below, which drops the start-up output. The menu calls
        // are not cleared, so a test that expects none also fails if start-up makes one.
        chat.start_chat();
        host.output.clear();
        host.screen.clear();
        host.text_files.clear();
        host.colours.clear();
    }
    // Reads the file anew at each call, so a copy taken before a key press can be compared with
    // one taken after it.
    std::string transcript() const { return read_file(chat.own_transcript_path()); }
    // The keys as the caller types them, "#" first, handled in one pass.
    void press(std::string_view keys) {
        // Queues the keys, then makes a single call to handle_keyboard. Keys that the call leaves
        // unread stay queued, and some tests fetch them with poll_key to see where it stopped.
        host.type(keys);
        chat.handle_keyboard();
    }

    // Must stay declared above chat: members are built in this order, and chat is constructed from
    // host.
    ScriptedHost host;
    Chat chat;
};

class CommandMenuTest : public ::testing::Test {
protected:
    // Adds the node's letter to the base name: "torvel.tm" and node 1 give "torvel.tmA".
    std::string file(const char* base, int node) { return dir.file(base + std::string(1, node_letter(node))); }
    TempDir dir;
};

TEST_F(CommandMenuTest, EveryMacroOfBothTablesInBothLanguages) {
    struct Case {
        std::string keys;
        Language language;
        std::string text;
    };
    std::vector<Case> cases;
    for (Language language : {Language::German, Language::English}) {
        for (const MacroRow& row : kDirectMacros)
            cases.push_back({std::string("#") + row.key, language,
                             language == Language::English ? row.english : row.german});
        // Both cases of the letter open the same menu, so its rows are run once under each.
        for (const char menu : {'K', 'k'})
            for (const MacroRow& row : kMenuMacros)
                cases.push_back({std::string("#") + menu + row.key, language,
                                 language == Language::English ? row.english : row.german});
    }
    // Two languages times 9 direct macros plus 11 menu macros under two keys, 62 cases. A row
    // added to or dropped from a table stops the test here until the count is changed as well.
    ASSERT_EQ(cases.size(), 2u * (9 + 2 * 11));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.language)) + " keys " + c.keys);
        TempDir own;
        Caller anna(own, c.language);
        // Taken first because start-up may already have written to the transcript; the macro must
        // be appended to that.
        std::string before = anna.transcript();
        anna.press(c.keys);
        // The transcript names the sender, the sender's own screen does not: "#g" writes "*** Anna
        // : grins ***" to the file but shows "***  : grins ***" after the "#".
        EXPECT_EQ(anna.transcript(), before + "\n*** Anna" + c.text + " ***\n");
        EXPECT_EQ(anna.host.take_output(), "#\n*** " + c.text + " ***\n");
        EXPECT_TRUE(anna.host.colours.empty());
        EXPECT_TRUE(anna.host.menu_calls.empty());
    }
}

// Uses "N" because its two texts differ; a macro that reads the same in both languages would not
// show which table was used.
TEST_F(CommandMenuTest, TheMacroMenuDependsOnTheLanguage) {
    Caller german(dir, Language::German);
    german.press("#kN");
    // The second caller is on node 1 too and would share the first one's transcript and presence
    // files in the same directory.
    TempDir other;
    Caller english(other, Language::English);
    english.press("#kN");
    EXPECT_EQ(german.host.output, "#\n*** " " : Obernase !!" " ***\n");
    EXPECT_EQ(english.host.output, "#\n*** " " : wanna have fun ? " " ***\n");
}

// Whether the next typed key gets a speaker header is decided as if the
// macro had not been sent, and its echo comes in the colour of the moment.
TEST_F(CommandMenuTest, AMacroChangesNeitherTheSpeakerNorTheColour) {
    struct Case {
        const char* name;
        bool other_spoke_last;
        bool header_expected;
    };
    const Case cases[] = {
        {"after another node's text", true, true},
        {"after own text", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        Caller anna(own, Language::English);
        if (c.other_spoke_last) {
            // Stands in for the transcript of another node. Showing it makes that node the last
            // speaker, so Anna's next typed key needs a header.
            write_file(own.file("torvel.tmB"), "Bob's words");
            anna.chat.show_others();
        } else {
            // Makes Anna the last speaker, so her next key continues her text without a header.
            anna.press("a");
        }
        // The state is copied after the set-up and before the macro, so the comparisons below see
        // the effect of "#Y" alone.
        const int speaker = anna.chat.current_speaker();
        const std::vector<int> colours = anna.host.colours;
        const std::string screen = anna.host.screen;
        const std::string before = anna.transcript();
        anna.press("#Y");
        EXPECT_EQ(anna.chat.current_speaker(), speaker);
        EXPECT_EQ(anna.host.colours, colours);
        EXPECT_EQ(anna.host.screen, screen + "#\n*** " " : THAT'S IT" " ***\n");
        anna.press("b");
        std::string macro_line = "\n*** Anna : THAT'S IT ***\n";
        // After Bob's words the file gains the macro line, then "*** Anna ***", then "b". After
        // Anna's own "a" it gains the macro line and "b" directly. Had the macro counted as
        // speech, the first case would lack its header.
        EXPECT_EQ(anna.transcript(),
                  before + macro_line + (c.header_expected ? "\n*** Anna ***\n" : "") + "b");
    }
}

TEST_F(CommandMenuTest, UnknownKeysEscapeAndHashDoNothingInEitherMenu) {
    // The first three end in the command menu, the others in the macro menu. "#k6" is one past the
    // last digit that has a macro there.
    const std::string keys[] = {"#x", "#\x1b", "##", "#Kx", "#K\x1b", "#K#", "#kZ", "#k6"};
    for (Language language : {Language::German, Language::English}) {
        for (const std::string& k : keys) {
            SCOPED_TRACE(std::string(name_of(language)) + " keys " + k);
            TempDir own;
            Caller anna(own, language);
            std::string before = anna.transcript();
            // The extra "z" shows how many keys the command used up: it must be neither swallowed
            // by the menu nor handled as text in the same call.
            anna.press(k + "z");
            // Only the "#" is echoed; the caller is still in the chat and
            // the next key is typed text again.
            EXPECT_EQ(anna.host.take_output(), "#");
            // Neither the rejected key nor the "z" has reached the transcript.
            EXPECT_EQ(anna.transcript(), before);
            EXPECT_TRUE(anna.host.menu_calls.empty());
            EXPECT_TRUE(anna.host.text_files.empty());
            EXPECT_EQ(anna.host.poll_key(), 'z');
            // The presence file goes away when a caller leaves, as the test of "#!" checks, so
            // finding it here means Anna is still in the chat.
            EXPECT_TRUE(file_exists(own.file("torvel.onA")));
        }
    }
}

TEST_F(CommandMenuTest, HelpShowsTheScreenOfTheLanguageWaitsForAKeyThenTheBackLine) {
    struct Case {
        std::string key;
        Language language;
        const char* screen;
        const char* hit_a_key;
        const char* back;
    };
    const Case cases[] = {
        {"?", Language::German, "torvel1", "\nTaste hauen...\n", kBackGerman},
        {"H", Language::German, "torvel1", "\nTaste hauen...\n", kBackGerman},
        {"h", Language::English, "torvel1e", "\nHit a key...\n", kBackEnglish},
        {"?", Language::English, "torvel1e", "\nHit a key...\n", kBackEnglish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.language)) + " key " + c.key);
        TempDir own;
        Caller anna(own, c.language);
        // Without a key the help screen stays: the script runs out in its wait.
        anna.host.type("#" + c.key);
        // The exception comes out of the wait itself. The output up to then ends with the prompt,
        // which proves that the back line is not printed before a key arrives.
        EXPECT_THROW(anna.chat.handle_keyboard(), ScriptExhausted);
        // Compares the whole list, so showing a second screen would fail as well. The host records
        // the name of the screen; its content does not appear in the output.
        EXPECT_EQ(anna.host.text_files, (std::vector<std::string>{c.screen}));
        EXPECT_EQ(anna.host.output, std::string("#\n") + c.hit_a_key);

        // A fresh start for the run with a key, since the first chat was cut off in the middle of
        // a command.
        TempDir again;
        Caller bea(again, c.language);
        std::string before = bea.transcript();
        // Escape only ends the help screen.
        bea.press("#" + c.key + "\x1b");
        EXPECT_EQ(bea.host.output, std::string("#\n") + c.hit_a_key + c.back);
        EXPECT_EQ(bea.transcript(), before);
        EXPECT_TRUE(file_exists(again.file("torvel.onA")));
    }
}

TEST_F(CommandMenuTest, InfoShowsVersionSpeedTimesAndTranscriptWithoutWaiting) {
    struct Case {
        std::string key;
        Language language;
        // The case of 4000000000 lies above 2147483647, the largest signed 32-bit number; passed
        // through such a type it would come out negative.
        std::uint32_t speed;
        std::string values;
        const char* back;
    };
    const Case cases[] = {
        {"I", Language::English, 115200,
         "\n\naktual baudrate : 115200\nTime available : 42\nTime online : 17", kBackEnglish},
        {"i", Language::German, 115200,
         "\n\naktuelle Baudrate : 115200\nRestzeit : 42\nOnlinezeit : 17", kBackGerman},
        {"i", Language::English, 4000000000u,
         "\n\naktual baudrate : 4000000000\nTime available : 42\nTime online : 17", kBackEnglish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.language)) + " speed " + std::to_string(c.speed));
        TempDir own;
        Caller anna(own, c.language, c.speed);
        anna.host.minutes_left = 42;
        anna.host.minutes_online = 17;
        anna.press("#" + c.key);
        const std::string& out = anna.host.output;
        // Byte 0xE1 is the sharp s of code page 437. The blank after it ends the hex escape.
        const std::string head = "#\n\n\n*** Torvelchat Version : 0.16\xE1 ***\n";
        // With start position 0, rfind can match at the very beginning and nowhere else, so this
        // tests for a prefix.
        EXPECT_EQ(out.rfind(head, 0), 0u) << out;
        const std::string tail = c.values + "\n\nTmp-Datei : " + own.path() + "torvel.tmA\n\n" + c.back;
        // Has to stop the test if the output is too short: the subtraction in the next check would
        // wrap around and substr would throw.
        ASSERT_GE(out.size(), head.size() + tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        // The credit lines stand between the version and the values.
        EXPECT_GT(out.size(), head.size() + tail.size() + 10);
        EXPECT_TRUE(anna.host.text_files.empty());
    }
}

TEST_F(CommandMenuTest, InfoDoesNotWaitForAKey) {
    Caller anna(dir, Language::English);
    anna.host.type("#Iz");
    anna.chat.handle_keyboard();
    // A wait for a key would have taken the "z".
    EXPECT_EQ(anna.host.poll_key(), 'z');
}

TEST_F(CommandMenuTest, PlusListsWhoIsOnlineThenRunsTheSendExtensionWithNoBackLine) {
    for (Language language : {Language::German, Language::English}) {
        SCOPED_TRACE(name_of(language));
        TempDir own;
        Caller anna(own, language);
        anna.press("#+");
        // The language travels to the extension as an argument: "e" for English, nothing for
        // German.
        const std::string extension = language == Language::English ? "vommsg e" : "vommsg";
        // The order matters: the list of who is online, function 50, comes first so that it is on
        // the screen when the extension, function 60, starts.
        EXPECT_EQ(anna.host.menu_calls,
                  (std::vector<std::pair<int, std::string>>{{50, " "}, {60, extension}}));
        EXPECT_EQ(anna.host.output, "#");
    }
}

TEST_F(CommandMenuTest, SListsTheOthersAndEndsWithTheBackLine) {
    struct Case {
        std::string key;
        Language language;
        std::string expected;
    };
    const Case cases[] = {
        {"S", Language::English, "#*** Bob is in Chat\n*** Carl is in Chat\n" + std::string(kBackEnglish)},
        {"s", Language::German, "#*** Bob ist im Chat\n*** Carl ist im Chat\n" + std::string(kBackGerman)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TempDir own;
        Caller anna(own, c.language);
        // The presence files hold just the names. The gap between B and E checks that nodes
        // without a file are passed over, and Anna's own file must not add a line.
        write_file(own.file("torvel.onB"), "Bob");
        write_file(own.file("torvel.onE"), "Carl");
        anna.press("#" + c.key);
        EXPECT_EQ(anna.host.output, c.expected);
    }
}

TEST_F(CommandMenuTest, HostFunctionKeysPassTheirNumberAndABlank) {
    struct Case {
        char key;
        int function;
        // Whether a line feed follows the "#" before the host function runs: W and T have one, C
        // and D do not.
        bool line_first;
        Language language;
    };
    const Case cases[] = {
        {'W', 50, true, Language::German},  {'w', 50, true, Language::English},
        {'T', 14, true, Language::English}, {'t', 14, true, Language::German},
        {'C', 11, false, Language::German}, {'c', 11, false, Language::English},
        {'D', 53, false, Language::English}, {'d', 53, false, Language::German},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.key));
        TempDir own;
        Caller anna(own, c.language);
        anna.press(std::string("#") + c.key);
        // Exactly one call, whose argument is a single blank and not an empty string.
        EXPECT_EQ(anna.host.menu_calls, (std::vector<std::pair<int, std::string>>{{c.function, " "}}));
        EXPECT_EQ(anna.host.output, std::string("#") + (c.line_first ? "\n" : "") +
                                        (c.language == Language::English ? kBackEnglish : kBackGerman));
    }
}

TEST_F(CommandMenuTest, ExclamationMarkLeavesTheChat) {
    Caller anna(dir, Language::German);
    anna.host.type("#!");
    // Leaving does not return from handle_keyboard; it unwinds through this exception, so the
    // checks below look at what was done before the throw.
    EXPECT_THROW(anna.chat.handle_keyboard(), ExtensionTerminated);
    // The farewell is in English even though this caller's language is German.
    EXPECT_NE(anna.host.output.find("\nreturning to BBS..."), std::string::npos);
    // Leaving removes both files of the node, its transcript and its presence.
    EXPECT_FALSE(file_exists(file("torvel.tm", 1)));
    EXPECT_FALSE(file_exists(file("torvel.on", 1)));
}

// The text screens as the host shows them: code page 437 with ANSI colour.
class TextScreenTest : public ::testing::Test {
protected:
    static std::string screen(const char* name) {
        return read_file(std::string(TORVEL_TESTS_DIR) + "/../text/" + name + ".ans");
    }
    // Without the colour sequences; fails on any other use of Escape.
    static std::string visible(const std::string& ansi) {
        std::string out;
        for (std::size_t i = 0; i < ansi.size(); ++i) {
            if (ansi[i] != '\x1b') {
                out += ansi[i];
                continue;
            }
            // Skips Escape and the bracket, then the digits and semicolons. In "ESC[1;31mHi" with
            // Escape at 0, this finds the "m" at 6, and the loop goes on with the "H" at 7.
            std::size_t end = ansi.find_first_not_of("0123456789;", i + 2);
            // The position is tested before it is used as an index. This is EXPECT because ASSERT
            // cannot be used in a function that returns a value.
            EXPECT_TRUE(i + 1 < ansi.size() && ansi[i + 1] == '[' && end != std::string::npos &&
                        ansi[end] == 'm')
                << "not a colour sequence at byte " << i;
            // Without this stop, a sequence cut off at the end would set i to npos, the loop's
            // increment would wrap it to 0, and the scan would start over without end.
            if (end == std::string::npos) break;
            i = end;
        }
        return out;
    }
    // A line feed at the end does not add an empty row: "a\nb\n" and "a\nb" both give two rows,
    // and empty text gives none.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // Takes off trailing blanks but keeps the leading one. A string of nothing but blanks becomes
    // empty, as npos + 1 is 0.
    static std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }
};

TEST_F(TextScreenTest, EveryScreenFitsTheTerminalWithWhatThePrintsAroundIt) {
    struct Case {
        const char* name;
        std::size_t max_lines;
    };
    // The help screen is preceded by the "#" line and followed by a blank
    // line, "Hit a key..." and the cursor line: 20 lines leave 24. The intro
    // comes after four lines of start-up and before up to eleven callers in
    // the chat.
    const Case cases[] = {{"torvel1", 20}, {"torvel1e", 20}, {"torvel2", 7}, {"torvel2e", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ansi = screen(c.name);
        // Comes first because back() on an empty string is undefined.
        ASSERT_FALSE(ansi.empty());
        // The last byte must be the line feed itself, so a colour sequence after it fails too.
        ASSERT_EQ(ansi.back(), '\n');
        std::vector<std::string> rows = lines(visible(ansi));
        EXPECT_LE(rows.size(), c.max_lines);
        EXPECT_GE(rows.size(), 3u);
        for (const std::string& row : rows) {
            // One less than the usual 80 columns, so a full row does not wrap. Bytes can be
            // counted as columns because code page 437 uses one byte for each character.
            EXPECT_LE(row.size(), 79u) << row;
            // Read as unsigned: bytes from 128 up, such as umlauts, could be negative as plain
            // char and would fail the comparison.
            for (unsigned char b : row) EXPECT_GE(b, 32) << "control byte " << int(b) << " in: " << row;
        }
    }
}

TEST_F(TextScreenTest, HelpListsEveryCommandAndTheMacrosOfItsLanguage) {
    for (Language language : {Language::German, Language::English}) {
        SCOPED_TRACE(name_of(language));
        const bool english = language == Language::English;
        const std::string text = visible(screen(english ? "torvel1e" : "torvel1"));
        // The fallback works in one direction: "h" is satisfied by "#H", but "H" has to be listed
        // as "#H" itself.
        for (char key : kCommandKeys) {
            // Letters that do the same in both cases may be listed once.
            bool listed = text.find(std::string("#") + key) != std::string::npos ||
                          (std::islower(key) &&
                           text.find(std::string("#") + static_cast<char>(std::toupper(key))) != std::string::npos);
            EXPECT_TRUE(listed) << key;
        }
        // The German column serves for both screens, since the direct macros have the same text in
        // both languages.
        for (const MacroRow& row : kDirectMacros)
            EXPECT_NE(text.find("#" + std::string(1, row.key) + trimmed(row.german)), std::string::npos)
                << row.key;
        for (const MacroRow& row : kMenuMacros) {
            const std::string& own = english ? row.english : row.german;
            const std::string& other = english ? row.german : row.english;
            // Here the key is looked for without a "#", as in "n : Nase !!", with the text right
            // behind it once the colours are gone.
            EXPECT_NE(text.find(std::string(1, row.key) + trimmed(own)), std::string::npos) << row.key;
            // Where the texts differ, the other language's must be absent, which catches a line
            // copied from one screen to the other and left untranslated. Equal texts would
            // contradict the check above.
            if (own != other) {
                EXPECT_EQ(text.find(trimmed(other)), std::string::npos) << other;
            }
        }
    }
}

TEST_F(TextScreenTest, GermanScreensAreGerman) {
    // Byte 0x84 is the a umlaut of code page 437. No split is needed here, as "s" is not a hex
    // digit.
    EXPECT_NE(visible(screen("torvel1")).find("verl\x84sst"), std::string::npos);
    EXPECT_NE(visible(screen("torvel2")).find("Willkommen"), std::string::npos);
    EXPECT_NE(visible(screen("torvel2e")).find("Welcome"), std::string::npos);
}

}  // namespace
}  // namespace torvel
