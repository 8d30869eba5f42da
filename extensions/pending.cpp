// Extensions not built yet.
#include "extensions/entries.h"

namespace torvel {

// These share their signatures with the entries in vommsg.cpp, vogmsg.cpp and vosget.cpp: link one
// set or the other.
void vommsg_entry(Host& host, const std::vector<std::string>&) { host.print_text("\nvommsg is not installed.\n"); }
void vogmsg_entry(Host&, const std::vector<std::string>&) {}
void vosget_entry(Host&, const std::vector<std::string>&) {}

}  // namespace torvel
