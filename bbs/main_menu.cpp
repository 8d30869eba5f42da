/*
 * Draws the caller's main menu and runs the loop behind it. Each round applies the sysop's command
 * file, prints the box, a hint about waiting messages and the prompt, then waits for one key and
 * mostly passes the choice to the host as a menu function. The language and the sysop flag come
 * from the arguments and stay fixed for the whole loop, while the chat view is read from the host
 * again each round. Texts for the caller are code page 437 and the log is UTF-8, so text is
 * converted on its way between them.
 */
#include "bbs/main_menu.h"

#include <algorithm>

#include "bbs/log.h"
#include "bbs/sysop.h"
#include "common/drop_dir.h"
#include "common/node.h"
#include "common/setting_rules.h"
#include "host/terminal/charset.h"
#include "messages/messages.h"

namespace torvel::bbs {
namespace {

// Columns between the two sides of the box. The title is 28 characters in both languages and is
// indented by one, which leaves five columns for the node number.
constexpr std::size_t kInner = 34;

constexpr Text kTitle{"TORVEL-BBS  Main menu  Node ", "TORVEL-BBS  Hauptmen\x81  Node "};
constexpr Text kItems[] = {
    {"1  Enter the chat", "1  Chat betreten"},
    {"2  Send a private message", "2  Private Nachricht senden"},
    {"3  Read waiting messages", "3  Wartende Nachrichten lesen"},
    {"4  Who is online", "4  Wer ist online?"},
    {"5  Log off", "5  Abmelden"},
    {"6  Deutsch", "6  English"},
};
// Only a sysop's account sees it.
constexpr Text kSysopItem{"7  Sysop: who, time, log off", "7  Sysop: wer, Zeit, abmelden"};
constexpr Text kAskSysopCommand{"\nwho | time NODE +MIN|-MIN | logoff NODE\nSysop command: ",
                                "\nwho | time NODE +MIN|-MIN | logoff NODE\nSysop-Befehl: "};
// Must match the word that the caller of the menu puts in the arguments, and the one appended when
// the menu starts itself in the other language.
constexpr std::string_view kSysopArgument = "sysop";
constexpr Text kViewItem[] = {{"V  View of the chat: classic", "V  Chat-Ansicht: klassisch"},
                              {"V  View of the chat: tidy", "V  Chat-Ansicht: aufger\x84umt"}};
constexpr Text kChoice{"%s, %i minutes left. Your choice: ", "%s, noch %i Minuten. Deine Wahl: "};
constexpr Text kMessagesWait{"Messages are waiting for you: press 3 to read them.\n",
                             "F\x81r dich liegen Nachrichten bereit: mit 3 liest du sie.\n"};
constexpr Text kGoOn{"\nPress a key to go on. ", "\nWeiter mit einer Taste. "};
constexpr Text kNoMessages{"\nNo messages are waiting for you.\n", "\nF\x81r dich liegen keine Nachrichten bereit.\n"};
// The menu again, in the other language.
constexpr Text kOtherLanguage{"torvel-bbs", "torvel-bbs e"};
constexpr Text kGoodbye{"\nGoodbye, %s!\n", "\nAuf Wiedersehen, %s!\n"};
// In these command lines a trailing "e" asks for English, and the plain form is German.
constexpr Text kChat{"torvelchat e", "torvelchat"};
constexpr Text kSendMessage{"vommsg e", "vommsg"};
constexpr Text kReadMessages{"vogmsg e", "vogmsg"};
constexpr Text kSysopCommand{"vosget e", "vosget"};

// Box drawing, code page 437.
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kBottomLeft = '\xC8', kBottomRight = '\xBC';
constexpr char kDouble = '\xCD', kSide = '\xBA', kSingle = '\xC4';
constexpr char kTeeLeft = '\xC7', kTeeRight = '\xB6';

// Pads the text to the box width and closes the line. The resize counts the left side too, hence
// the one extra: "1  Enter the chat" has 17 characters, so with an indent of 2 the line is 20
// long, is filled to 35, and the right side becomes character 36. Longer text is cut. This counts
// bytes, which equal columns only because code page 437 has one byte per character.
std::string boxed(std::string_view text, std::size_t indent) {
    std::string line(1, kSide);
    line += std::string(indent, ' ');
    line += text;
    line.resize(kInner + 1, ' ');
    return line + kSide + "\n";
}

// Holds the screen until a key comes, since the loop draws the menu again straight afterwards.
void wait_for_any_key(Host& host, Language language) {
    host.print_text("%s", kGoOn(language));
    host.wait_key();
    host.print_text("\n");
}

void log_chat(const Host& host, std::string_view what) {
    log_event(LogLevel::Info, {host.node_number(), cp437_to_utf8(host.user_name())}, what);
}

// The sysop's commands of the machine's command line, from the menu.
void run_sysop_menu(Host& host, Language language) {
    host.print_text(language, kAskSysopCommand);
    const std::string typed = host.input_line(40, 0);
    const std::vector<std::string> words = list_words(typed);
    host.print_text("\n");
    // "last" and "user" stay on the machine's command line.
    if (words.empty() || (words[0] != "who" && words[0] != "time" && words[0] != "logoff")) return;
    // Logged before it runs, and only once the first word has been accepted, so refused input
    // leaves no entry.
    log_chat(host, "sysop command: " + cp437_to_utf8(typed));
    SysopOptions options;
    // The outcome is asked for in UTF-8 whatever the locale, because it is converted to code page
    // 437 below for the host.
    options.utf8 = true;
    SysopOutcome outcome = run_sysop_command(host.drop_dir(), words, options);
    host.print_text("%s", utf8_to_cp437(outcome.output));
    wait_for_any_key(host, language);
}

}  // namespace

std::string menu_screen(Language language, int node, bool sysop, ChatView view) {
    std::string screen = "\n";
    screen += kTopLeft + std::string(kInner, kDouble) + kTopRight + "\n";
    screen += boxed(std::string(kTitle(language)) + std::to_string(node), 1);
    screen += kTeeLeft + std::string(kInner, kSingle) + kTeeRight + "\n";
    for (const Text& item : kItems) screen += boxed(item(language), 2);
    if (sysop) screen += boxed(kSysopItem(language), 2);
    screen += boxed(kViewItem[view == ChatView::Tidy ? 1 : 0](language), 2);
    screen += kBottomLeft + std::string(kInner, kDouble) + kBottomRight + "\n";
    return screen;
}

// Tries each scanned sender in turn and stops at the first message file that can be opened.
// Nothing is read from it, so the message is still there for item 3.
bool messages_waiting(const Host& host) {
    const DropDir& drop = host.drop_dir();
    for (int sender = kFirstScannedNode; sender <= kLastScannedNode; ++sender) {
        auto path = message_path(drop, sender, host.node_number());
        if (path && drop.open_for_reading(*path)) return true;
    }
    return false;
}

// Passes empty hooks, so the V key has nothing to call in a menu started this way.
void main_menu_entry(Host& host, const std::vector<std::string>& args) { main_menu(host, args, {}); }

void main_menu(Host& host, const std::vector<std::string>& args, const MainMenuHooks& hooks) {
    const Language language = language_from_args(args);
    const bool sysop = std::find(args.begin(), args.end(), kSysopArgument) != args.end();
    for (;;) {
        host.menu_function(60, kSysopCommand(language));
        host.print_text("%s", menu_screen(language, host.node_number(), sysop, host.chat_view()));
        if (messages_waiting(host)) host.print_text("%s", kMessagesWait(language));
        host.print_text(language, kChoice, host.user_name(), host.time_left());
        int key = host.wait_key();
        // Echoes only keys that stand for an item, and 7 only for a sysop. Any other key just
        // brings the menu up again.
        if ((key >= '1' && key <= '6') || (sysop && key == '7') || key == 'v' || key == 'V')
            host.print_text("%c", key);
        host.print_text("\n");
        switch (key) {
        case '1':
            log_chat(host, "entered the chat");
            host.menu_function(60, kChat(language));
            log_chat(host, "left the chat");
            break;
        case '2':
            // As the chat's "#+" does: the caller picks a node someone is on.
            host.print_text("\n");
            // The same call as item 4, so the list of who is online is on the screen before the
            // message is begun.
            host.menu_function(50, "");
            host.menu_function(60, kSendMessage(language));
            break;
        case '3':
            // Looked up again rather than remembered from the hint above, as messages may have
            // come or gone while the menu waited for a key.
            if (messages_waiting(host))
                host.menu_function(60, kReadMessages(language));
            else
                host.print_text("%s", kNoMessages(language));
            wait_for_any_key(host, language);
            break;
        case '4':
            host.print_text("\n");
            host.menu_function(50, "");
            wait_for_any_key(host, language);
            break;
        case '5':
            host.print_text(language, kGoodbye, host.user_name());
            return;
        case '6':
            // Inside, the host's own texts change language with the menu's;
            // logging off there ends this one too.
            host.menu_function(60, std::string(kOtherLanguage(language)) + (sysop ? " sysop" : ""));
            return;
        case '7':
            // The flag is tested here as well, since the key can be pressed when the item is not
            // shown.
            if (sysop) run_sysop_menu(host, language);
            break;
        case 'v':
        case 'V':
            // The hook is given the opposite of the current view and has to set it on the host
            // itself; the next round reads it from there to label the item.
            if (hooks.choose_view)
                hooks.choose_view(host.chat_view() == ChatView::Tidy ? ChatView::Classic : ChatView::Tidy);
            break;
        default:
            break;
        }
    }
}

}  // namespace torvel::bbs
