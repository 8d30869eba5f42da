// The entries of the four extensions, and their registration by name.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace torvel {

void torvelchat_entry(Host& host, const std::vector<std::string>& args);
void vommsg_entry(Host& host, const std::vector<std::string>& args);
void vogmsg_entry(Host& host, const std::vector<std::string>& args);
void vosget_entry(Host& host, const std::vector<std::string>& args);

// Makes all four startable by name through menu function 60.
void register_all_extensions();

}  // namespace torvel
