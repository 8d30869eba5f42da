// Which names a request may give in its Host header. A page of another
// site can have its own name point to our address (DNS rebinding) and so
// reach us from the caller's browser as the same origin; only the name in
// the request tells that page from ours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvel::web {

// The name of a Host header without its port, an IPv6 address without its
// brackets; empty unless it is NAME, NAME:PORT, [V6] or [V6]:PORT.
std::string host_name_of(std::string_view host);

// Whether `host` (a Host header) names one of `names` in any case; an IPv6
// address may be listed with or without its brackets.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);

}  // namespace torvel::web
