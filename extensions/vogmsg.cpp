/*
 * Hands message delivery the host and the language taken from the arguments.
 */
#include "extensions/entries.h"
#include "messages/messages.h"

namespace torvel {

void vogmsg_entry(Host& host, const std::vector<std::string>& args) {
    deliver_messages(host, language_from_args(args));
}

}  // namespace torvel
