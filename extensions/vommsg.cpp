/*
 * Sends a message in the caller's language, after setting the node's activity to match.
 */
#include "extensions/entries.h"
#include "host/node/node_record.h"
#include "messages/messages.h"

namespace torvel {

void vommsg_entry(Host& host, const std::vector<std::string>& args) {
    host.set_activity(kActivityMessage.english);
    send_message(host, language_from_args(args));
}

}  // namespace torvel
