// The "#" command menu.
#include "chat/chat.h"

namespace torvel {

void Chat::command_menu() {}

}  // namespace torvel
