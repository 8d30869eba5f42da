/*
 * Reduces a Host header to a bare lower-case name and compares it with the listed names, put in
 * the same form; a malformed header becomes an empty name, which matches nothing.
 */
#include "web/allowed_hosts.h"

#include <algorithm>
#include <cctype>

namespace torvel::web {
namespace {

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view without_brackets(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

std::string host_name_of(std::string_view host) {
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return {};
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        // An unbracketed "::1" splits at its first colon, leaving ":1", and is refused here.
        if (!is_port(port)) return {};
    }
    return lower(name);
}

bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
    const std::string name = host_name_of(host);
    // Without this, a listed "" or "[]" would match a malformed header.
    if (name.empty()) return false;
    return std::any_of(names.begin(), names.end(), [&name](const std::string& listed) {
        return lower(without_brackets(listed)) == name;
    });
}

}  // namespace torvel::web
