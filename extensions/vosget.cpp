#include "extensions/entries.h"
#include "syscmd/syscmd.h"

namespace torvel {

// The language argument is taken like the others' but changes nothing:
// vosget prints nothing.
void vosget_entry(Host& host, const std::vector<std::string>&) { apply_command_file(host); }

}  // namespace torvel
