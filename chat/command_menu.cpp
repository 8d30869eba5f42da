// The "#" command menu: one key, no prompt and no echo, looked up in a
// table; the macro menu under "K" has a table per language (chat/macros).
#include <algorithm>
#include <span>

#include "chat/chat.h"
#include "chat/macros.h"

namespace torvel {
namespace {

// One row of the menu. The parts run in this order: a line break, the
// chat's own procedure, a host menu function, a macro, the back line.
struct Command {
    // Compared with the pressed key as an unsigned byte. A letter that works in both cases needs
    // two rows.
    char key;
    void (Chat::*procedure)() = nullptr;
    // 0 stands for no host function, so the table cannot call a function numbered 0.
    int host_function = 0;
    bool line_first = false;
    // Left false for procedures such as show_help and show_info that end with back_in_chat
    // themselves; setting it there would print the line twice.
    bool back = false;
    std::string_view macro = {};
};

// Case matters: lower and upper case are separate rows, and for the
// macros they send different texts.
constexpr Command kCommands[] = {
    {'!', &Chat::leave_chat},
    {'+', &Chat::send_private_message},
    {'?', &Chat::show_help},
    {'H', &Chat::show_help},
    {'h', &Chat::show_help},
    {'I', &Chat::show_info, 0, true},
    {'i', &Chat::show_info, 0, true},
    {'S', &Chat::show_who, 0, false, true},
    {'s', &Chat::show_who, 0, false, true},
    {'W', nullptr, 50, true, true},
    {'w', nullptr, 50, true, true},
    {'T', nullptr, 14, true, true},
    {'t', nullptr, 14, true, true},
    {'C', nullptr, 11, false, true},
    {'c', nullptr, 11, false, true},
    {'D', nullptr, 53, false, true},
    {'d', nullptr, 53, false, true},
    {'K', &Chat::macro_menu},
    {'k', &Chat::macro_menu},
    {'1', nullptr, 0, false, false, " : Hi Maedels ;-) "},
    {'2', nullptr, 0, false, false, " : was geht ab ?"},
    {'3', nullptr, 0, false, false, " : c u l8er..."},
    {'G', nullptr, 0, false, false, " grinst wie Auto"},
    {'g', nullptr, 0, false, false, " : grins"},
    {'R', nullptr, 0, false, false, " h\x84lt sich die Wampe vor lachen"},
    {'r', nullptr, 0, false, false, " kippt vom Stuhl und haut sich den Kopf an vor Lachen"},
    {'Y', nullptr, 0, false, false, " : THAT'S IT"},
    {'y', nullptr, 0, false, false, " : genau !"},
};

// The literal is split after \x81 because a hex escape takes in every hex digit that follows, and
// the c of "ck" is one.
constexpr Text kBackInChat{"\nback in chat...\n", "\nzur\x81" "ck im chat...\n"};
constexpr Text kSendMessage{"vommsg e", "vommsg"};
constexpr Text kHelpScreen{"torvel1e", "torvel1"};
constexpr Text kHitAKey{"\nHit a key...\n", "\nTaste hauen...\n"};
constexpr Text kCredits{"\nA chat for all lines of the Dudu-Box, by Team Vo.",
                        "\nDer Chat f\x81r alle Lines der Dudu-Box, von Team Vo."};

// Returns the first row with this key, as a pointer into the caller's table, or null. The cast
// keeps bytes above 127 from turning negative, so they can equal a key of 128 to 255.
template <typename Row>
const Row* find_key(std::span<const Row> table, int key) {
    auto row = std::find_if(table.begin(), table.end(),
                            [key](const Row& r) { return static_cast<unsigned char>(r.key) == key; });
    return row == table.end() ? nullptr : &*row;
}

}  // namespace

// Waits for one key and runs the parts its row sets; an unknown key does nothing. 'W', for
// example, prints a line break, calls host function 50 and then prints the back line.
void Chat::command_menu() {
    const Command* command = find_key<Command>(kCommands, host_.wait_key());
    if (!command) return;
    if (command->line_first) host_.print_text("\n");
    // leave_chat does not return, so nothing below runs for '!'.
    if (command->procedure) (this->*command->procedure)();
    if (command->host_function) host_.menu_function(command->host_function, " ");
    if (!command->macro.empty()) send_macro(command->macro);
    if (command->back) back_in_chat();
}

// Waits for a second key and looks it up in the caller's language. A key without a macro sends
// nothing and ends the menu.
void Chat::macro_menu() {
    if (const Macro* macro = find_key(macro_table(language_), host_.wait_key())) send_macro(macro->text);
}

void Chat::back_in_chat() { host_.print_text("%s", kBackInChat(language_)); }

// Prints no back line, and its row in the table asks for none either.
void Chat::send_private_message() {
    host_.menu_function(50, " ");
    host_.menu_function(60, kSendMessage(language_));
}

void Chat::show_help() {
    host_.print_text("\n");
    host_.show_text_file(kHelpScreen(language_));
    host_.print_text("%s", kHitAKey(language_));
    // Holds the help screen until a key comes; that key is used up here and not looked up as a
    // command.
    host_.wait_key();
    back_in_chat();
}

// Both languages need the same conversions, as one argument list serves either text.
constexpr Text kSpeedLine{"\n\naktual baudrate : %i", "\n\naktuelle Baudrate : %i"};
constexpr Text kTimeLeftLine{"\nTime available : %i", "\nRestzeit : %i"};
constexpr Text kTimeOnlineLine{"\nTime online : %i", "\nOnlinezeit : %i"};

void Chat::show_info() {
    host_.print_text("\n\n*** Torvelchat Version : %s ***", kVersion);
    host_.print_text("%s", kCredits(language_));
    host_.print_text(language_, kSpeedLine, host_.connection_speed());
    host_.print_text(language_, kTimeLeftLine, host_.time_left());
    host_.print_text(language_, kTimeOnlineLine, host_.time_online());
    // The path is empty until start-up has built it.
    host_.print_text("\n\nTmp-Datei : %s", own_transcript_);
    host_.print_text("\n\n");
    back_in_chat();
}

}  // namespace torvel
