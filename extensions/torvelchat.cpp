#include "chat/chat.h"
#include "extensions/entries.h"
#include "host/node/node_record.h"

namespace torvel {

void torvelchat_entry(Host& host, const std::vector<std::string>& args) {
    // The chat's state must exist before its leave procedure can be installed.
    host.set_activity(kActivityChat.english);
    Chat chat(host, language_from_args(args));
    host.install_handler(kEventSessionEnding, [&chat] { chat.leave_chat(); });
    chat.run();
}

}  // namespace torvel
