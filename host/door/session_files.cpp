/*
 * Finds and clears what a caller leaves behind on a node in the drop directory. Message files are
 * found by scanning the directory for names of the right shape; the last letter of the name tells
 * the recipient. begin_door_run() ties the rest together: it compares the recorded last caller
 * with the new one, clears the node's messages and command when they differ, then records the new
 * one.
 */
#include "host/door/session_files.h"

#include <algorithm>
#include <dirent.h>

#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"

namespace torvel {
namespace {

// The recipient's letter of a message file's name, or 0 for other names.
char recipient_letter(std::string_view name) {
    const std::string_view prefix = drop_file_base(DropFile::Message);
    // The exact length is required, so a longer name that merely begins alike is refused: with
    // "msg.$" and two letters, "msg.$ab" gives 'b' and "msg.$abc" gives 0.
    if (name.size() != prefix.size() + drop_file_entry(DropFile::Message).letters ||
        name.substr(0, prefix.size()) != prefix)
        return 0;
    return name.back();
}

// Names in the drop directory that are message files for `wanted`
// (0: any recipient).
std::vector<std::string> message_names(const DropDir& drop, char wanted) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(drop.path().c_str());
    // A directory that cannot be opened counts as one without messages.
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        char letter = recipient_letter(entry->d_name);
        if (letter != 0 && (wanted == 0 || letter == wanted)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir() promises no order; sorting keeps the result the same from call to call.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes above 127 are left as they are, so accented letters must match exactly.
unsigned char ascii_folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
}

bool same_caller(const std::string& a, const std::string& b) {
    // With both ends given, names of different length are unequal: "Ann" does not match "Anna".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_folded(x) == ascii_folded(y); });
}

}  // namespace

std::vector<std::string> messages_for_node(const DropDir& drop, int node) {
    std::vector<std::string> paths;
    for (const std::string& name : message_names(drop, node_letter(node))) paths.push_back(drop.file(name));
    return paths;
}

std::vector<std::string> remove_messages_for_node(const DropDir& drop, int node) {
    std::vector<std::string> removed;
    // The list is complete before the first removal, so the directory never changes under the
    // scan.
    for (const std::string& path : messages_for_node(drop, node))
        if (drop.remove(path)) removed.push_back(path);
    return removed;
}

std::vector<int> nodes_with_messages(const DropDir& drop) {
    std::vector<int> nodes;
    for (const std::string& name : message_names(drop, 0)) {
        // Undoes node_letter(), counting from the letter of node 0. Other characters give numbers
        // outside the range and are dropped.
        int node = static_cast<unsigned char>(name.back()) - node_letter(0);
        if (node >= kFirstScannedNode && node <= kLastScannedNode &&
            std::find(nodes.begin(), nodes.end(), node) == nodes.end())
            nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

std::string last_caller_path(const DropDir& drop, int node) {
    return drop_file_path(drop, DropFile::LastCaller, node);
}

std::optional<std::string> last_caller(const DropDir& drop, int node) {
    auto text = drop.read_file(last_caller_path(drop, node), kLastCallerFileMax);
    if (!text) return std::nullopt;
    // Without a line end the whole text is the name. An empty file gives an empty name, which
    // still counts as a caller on record.
    return text->substr(0, text->find('\n'));
}

void begin_door_run(const DropDir& drop, int node, const std::string& name) {
    auto before = last_caller(drop, node);
    // With no last caller on record nobody can tell whom the messages were
    // for: they stay, for this caller.
    if (before && same_caller(*before, name)) return;
    if (before) {
        remove_messages_for_node(drop, node);
        drop.remove(drop_file_path(drop, DropFile::Command, node));
    }
    // Comes after the clearing: if the run dies in between, the old name still stands and the next
    // run clears again.
    drop.publish(last_caller_path(drop, node), name + "\n");
}

}  // namespace torvel
