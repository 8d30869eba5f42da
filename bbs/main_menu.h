// The BBS's main menu, run as an extension on the caller's host so that
// event 7 ends it like any other: chat, private message, waiting messages,
// who is online, log off. The sysop's command file is applied (vosget)
// before the menu is shown each time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/language.h"
#include "host/host.h"

namespace torvel::bbs {

inline constexpr std::string_view kMenuExtension = "torvel-bbs";

// What the menu changes beyond the host: the caller's view of the chat,
// kept with the account.
struct MainMenuHooks {
    std::function<void(ChatView)> choose_view;
};

// Arguments: "e" for English first, "sysop" for a sysop's account.
void main_menu(Host& host, const std::vector<std::string>& args, const MainMenuHooks& hooks);
// The same with nothing kept beyond the session.
void main_menu_entry(Host& host, const std::vector<std::string>& args);

// The menu's box, code page 437; a sysop's has one item more.
std::string menu_screen(Language language, int node, bool sysop = false, ChatView view = ChatView::Classic);
// A message drop file from one of the scanned nodes waits for `node`.
bool messages_waiting(const Host& host);

}  // namespace torvel::bbs
