/*
 * Keeps one table for the whole process from an extension's name to its entry function, and splits
 * a command into words, the first of which is the name to look up.
 */
#include "host/extension_registry.h"

#include <map>
#include <string>

namespace torvel {
namespace {

std::map<std::string, ExtensionEntry, std::less<>>& registry() {
    // Built on first use, so registering works even during static initialisation.
    static std::map<std::string, ExtensionEntry, std::less<>> entries;
    return entries;
}

}  // namespace

void register_extension(std::string_view name, ExtensionEntry entry) {
    // A second registration under the same name replaces the first.
    registry()[std::string(name)] = entry;
}

std::vector<std::string> split_command(std::string_view command) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && command[i] == ' ') ++i;
        std::size_t start = i;
        while (i < command.size() && command[i] != ' ') ++i;
        // Runs of blanks give no empty words: "  a  b " becomes "a" and "b". A tab is part of a
        // word.
        if (i > start) words.emplace_back(command.substr(start, i - start));
    }
    return words;
}

ExtensionEntry find_extension(std::string_view name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

}  // namespace torvel
