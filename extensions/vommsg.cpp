#include "extensions/entries.h"
#include "messages/messages.h"

namespace torvel {

void vommsg_entry(Host& host, const std::vector<std::string>& args) {
    send_message(host, language_from_args(args));
}

}  // namespace torvel
