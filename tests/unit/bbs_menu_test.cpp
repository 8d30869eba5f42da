// The BBS main menu on the scripted host: what each key starts, the sysop's
// command file applied before each menu, and the box in both languages.
#include <gtest/gtest.h>

#include "bbs/main_menu.h"
#include "common/drop_dir.h"
#include "extensions/entries.h"
#include "host/scripted_host.h"
#include "tests/support/temp_dir.h"

namespace torvel::bbs {
namespace {

using Calls = std::vector<std::pair<int, std::string>>;

// `host` is built from the path of `dir`, so `dir` has to stand first; it is also removed last.
class BbsMenu : public ::testing::Test {
protected:
    testing::TempDir dir;
    ScriptedHost host{3, "Anna", DropDir(dir.path())};
};

TEST_F(BbsMenu, EachKeyStartsItsExtensionAndCommandsAreAppliedBeforeEveryMenu) {
    struct Row {
        const char* name;
        std::string keys;
        // "e" makes the menu English, and without it the menu is German. The started extensions
        // get the same word passed on.
        std::vector<std::string> args;
        // Each "vosget" marks one menu about to be drawn, so their number tells which keys the
        // menu took. In "4x5" the x only closes the list of who is online and brings no menu of
        // its own, while in "9\r5" both the 9 and the Enter draw it again. Key 6 starts torvel-bbs
        // in the other language and ends this menu, so no "vosget" follows.
        Calls calls;
    } rows[] = {
        {"chat, English", "15", {"e"}, {{60, "vosget e"}, {60, "torvelchat e"}, {60, "vosget e"}}},
        {"chat, German", "15", {}, {{60, "vosget"}, {60, "torvelchat"}, {60, "vosget"}}},
        {"message, after who is online", "25", {"e"}, {{60, "vosget e"}, {50, ""}, {60, "vommsg e"}, {60, "vosget e"}}},
        {"who, German", "4x5", {}, {{60, "vosget"}, {50, ""}, {60, "vosget"}}},
        {"unknown key redraws", "9\r5", {"e"}, {{60, "vosget e"}, {60, "vosget e"}, {60, "vosget e"}}},
        {"log off", "5", {"e"}, {{60, "vosget e"}}},
        {"the other language", "6", {"e"}, {{60, "vosget e"}, {60, "torvel-bbs"}}},
        {"and back", "6", {}, {{60, "vosget"}, {60, "torvel-bbs e"}}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row, so that calls and keys left from the row before do not mix in.
        ScriptedHost h(3, "Anna", DropDir(dir.path()));
        h.type(row.keys);
        EXPECT_TRUE(h.run(main_menu_entry, row.args));
        EXPECT_EQ(h.menu_calls, row.calls);
    }
}

TEST_F(BbsMenu, MessagesAreReadOnlyWhenOneWaits) {
    host.type("3x");
    host.type("5");
    EXPECT_TRUE(host.run(main_menu_entry, {"e"}));
    EXPECT_NE(host.output.find("No messages are waiting for you."), std::string::npos);
    EXPECT_EQ(host.output.find("Messages are waiting"), std::string::npos);
    // One call for each of the two menus, and none to read messages: without a waiting message, 3
    // starts nothing.
    EXPECT_EQ(host.menu_calls.size(), 2u);

    // The file being there is what makes a message wait; the key 3 now starts "vogmsg".
    testing::write_file(dir.file("msg.$BC"), "Bob\nhi\n");
    ScriptedHost again(3, "Anna", DropDir(dir.path()));
    again.type("3x5");
    EXPECT_TRUE(again.run(main_menu_entry, {}));
    EXPECT_NE(again.output.find("F\x81r dich liegen Nachrichten bereit: mit 3 liest du sie."), std::string::npos);
    EXPECT_EQ(again.menu_calls, (Calls{{60, "vosget"}, {60, "vogmsg"}, {60, "vosget"}}));
}

TEST_F(BbsMenu, BoxIsDrawnInCodePage437InBothLanguages) {
    for (Language language : {Language::English, Language::German}) {
        SCOPED_TRACE(language == Language::English ? "English" : "German");
        std::string screen = menu_screen(language, 12);
        std::vector<std::string> lines;
        // Starts at 1 to step over the line break in front of the box.
        for (std::size_t at = 1, end; (end = screen.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(screen.substr(at, end - at));
        // Six items and the view of the chat.
        ASSERT_EQ(lines.size(), 11u);
        // In code page 437 a letter is one byte, so the size is the width: 34 inside and a border
        // on each side. A text in UTF-8 would come out too long here.
        for (const std::string& line : lines) EXPECT_EQ(line.size(), 36u) << line;
        EXPECT_EQ(lines.front(), "\xC9" + std::string(34, '\xCD') + "\xBB");
        EXPECT_EQ(lines[2], "\xC7" + std::string(34, '\xC4') + "\xB6");
        EXPECT_EQ(lines.back(), "\xC8" + std::string(34, '\xCD') + "\xBC");
        // The seven lines between the rule under the title and the bottom edge.
        for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].front(), '\xBA');
            EXPECT_EQ(lines[i].back(), '\xBA');
        }
        EXPECT_NE(lines[1].find(language == Language::English ? "Main menu  Node 12" : "Hauptmen\x81  Node 12"),
                  std::string::npos);
    }
}

TEST_F(BbsMenu, SysopTimeShowsAtTheNextMenuAndLogoffEndsIt) {
    register_all_extensions();
    // Now "vosget" really runs and reads the command file; in the tests above its call was only
    // noted down. That is why the extensions are registered first.
    host.run_extensions = true;
    testing::write_file(dir.file("vosys.$$C"), "+\n15\n");
    host.type("x");
    // No 5 among the keys: they run out with the menu still open, and the run reports that as
    // false.
    EXPECT_FALSE(host.run(main_menu_entry, {"e"}));
    // 15 minutes more, on top of the 60 the caller had.
    EXPECT_NE(host.output.find("Anna, 75 minutes left. Your choice: "), std::string::npos) << host.output;
    // The command is used up with its file, or each further menu would add the minutes again.
    EXPECT_FALSE(testing::file_exists(dir.file("vosys.$$C")));

    testing::write_file(dir.file("vosys.$$C"), "l\n0\n");
    ScriptedHost again(3, "Anna", DropDir(dir.path()));
    again.run_extensions = true;
    again.type("x5");
    EXPECT_TRUE(again.run(main_menu_entry, {}));
    // The log-off is carried out once, before a menu is drawn, so the run ends well without the 5
    // being needed.
    EXPECT_EQ(again.actions_136, 1);
    EXPECT_EQ(again.output.find("Deine Wahl"), std::string::npos) << "no menu after the log-off";
}

TEST_F(BbsMenu, EventSevenEndsTheMenuAtOnce) {
    host.type("4");
    // Raised before the menu starts: the 4 that is already typed starts nothing, and not even the
    // sysop's commands are fetched.
    host.raise_session_end();
    EXPECT_TRUE(host.run(main_menu_entry, {"e"}));
    EXPECT_TRUE(host.menu_calls.empty());
}

TEST_F(BbsMenu, LogOffSaysGoodbyeByName) {
    host.type("5");
    EXPECT_TRUE(host.run(main_menu_entry, {}));
    EXPECT_NE(host.output.find("\nAuf Wiedersehen, Anna!\n"), std::string::npos);
}

}  // namespace
}  // namespace torvel::bbs
