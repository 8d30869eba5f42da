#include "host/extension_registry.h"

#include <map>
#include <string>

namespace torvel {
namespace {

std::map<std::string, ExtensionEntry, std::less<>>& registry() {
    static std::map<std::string, ExtensionEntry, std::less<>> entries;
    return entries;
}

}  // namespace

void register_extension(std::string_view name, ExtensionEntry entry) {
    registry()[std::string(name)] = entry;
}

ExtensionEntry find_extension(std::string_view name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

}  // namespace torvel
