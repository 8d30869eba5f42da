// How the chat shows itself to the caller: the classic running display, or
// the tidy one drawn in a scroll region.
#pragma once

namespace torvel {

enum class ChatView { Classic, Tidy };

}  // namespace torvel
