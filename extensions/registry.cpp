/*
 * Ties extension names to their entry functions; main runs this before run_program, which is given
 * a name.
 */
#include "extensions/entries.h"
#include "host/extension_registry.h"

namespace torvel {

void register_all_extensions() {
    register_extension("torvelchat", torvelchat_entry);
    register_extension("vommsg", vommsg_entry);
    register_extension("vogmsg", vogmsg_entry);
    register_extension("vosget", vosget_entry);
}

}  // namespace torvel
