// Private messages between nodes: one drop file per sender and recipient,
// "msg.$" plus both node letters, holding the sender's name and one line
// of text. vommsg leaves it, vogmsg on the recipient's node shows and
// removes it.
#pragma once

#include <optional>
#include <string>

#include "common/drop_dir.h"
#include "common/language.h"
#include "host/host.h"

namespace torvel {

inline constexpr std::size_t kMessageTextMax = 60;
// What vogmsg reads of a message file: room for both lines of any that
// vommsg writes (a name of up to 35 characters, a text of up to 60); of a
// longer one from elsewhere, what lies past this is not shown.
inline constexpr std::size_t kMessageFileMax = 256;

// Empty when a letter cannot be part of a file name ("/" or NUL), which a
// two-character node entry never gives but a caller of this function might.
std::optional<std::string> message_path(const DropDir& drop, int sender, int recipient);

// Asks for the recipient's node and the text and leaves the message.
void send_message(Host& host, Language language);

// Shows and removes the messages for the own node, senders 1 to 12 in order.
void deliver_messages(Host& host, Language language);

}  // namespace torvel
