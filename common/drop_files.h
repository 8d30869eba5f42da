// The names of the files in the drop directory, in one table: a path is the
// directory's path, a base name and the node letters that kind takes. Every
// program that writes, reads or removes one of them builds its name here;
// other BBS software and the sysop's scripts know the same names.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/drop_dir.h"
#include "common/node.h"

namespace torvel {

enum class DropFile { Transcript, Presence, NodeRecord, LastCaller, Command, Message, Lock, ServerRun, History, Network };

struct DropFileName {
    DropFile kind;
    const char* base;
    // After the base name: no letter, the node's, or the sender's and then
    // the recipient's.
    std::size_t letters;
};

inline constexpr std::array<DropFileName, 10> kDropFileNames{{
    // The chat appends its caller's text, the other chats read it. Removed
    // by the chat on joining (a stale one) and on leaving, by a chat that
    // finds the node dead, by torvel-bbs when the node's session ends.
    {DropFile::Transcript, "torvel.tm", 1},
    // The caller's name while in the chat, from the chat; removed as the
    // transcript is.
    {DropFile::Presence, "torvel.on", 1},
    // Who is on the node doing what: every program's host writes it while
    // it runs and removes it at the end; a chat that finds the node dead and
    // torvel-bbs at the session's end remove it too.
    {DropFile::NodeRecord, "torvel.nd", 1},
    // The node's last caller under a door, written at the start of each door
    // run; it stays.
    {DropFile::LastCaller, "torvel.lc", 1},
    // The sysop's command, from torvel-bbs's sysop commands or other BBS
    // software; vosget on the node applies and removes it. Also removed by
    // torvel-bbs at the session's end, by a door run of another caller and
    // by the sysop command that takes it back.
    {DropFile::Command, "vosys.$$", 1},
    // A private message, from vommsg; vogmsg on the recipient's node shows
    // and removes it, as torvel-bbs at the session's end and a door run of
    // another caller remove the node's.
    {DropFile::Message, "msg.$", 2},
    // torvel-bbs's lock, created by whoever takes it first; it stays.
    {DropFile::Lock, "torvel.lck", 0},
    // torvel-bbs's process and where it listens, written when it starts
    // serving and removed by it when it ends.
    {DropFile::ServerRun, "torvel-bbs.run", 0},
    // torvel-bbs's caller history, a line appended by the server as each
    // logged-in session ends; cut back to its newest lines now and then.
    {DropFile::History, "torvel.his", 0},
    // The callers on other boards, for the who lists: "node N" (the
    // bridge's node), then one "Anna@Board" a line. Published by torvel-link
    // whenever they change while it runs, removed by it when it ends.
    {DropFile::Network, "torvel.net", 0},
}};

// mkostemp templates. DropDir::publish writes under the first beside the
// file and renames it into place; a sysop command taking its command file
// back renames it to the second and removes that.
inline constexpr const char* kPublishTemplate = ".torvel-XXXXXX";
inline constexpr const char* kWithdrawnTemplate = ".torvel-withdrawn-XXXXXX";

constexpr const DropFileName& drop_file_entry(DropFile kind) {
    return kDropFileNames[static_cast<std::size_t>(kind)];
}

static_assert(
    [] {
        for (std::size_t i = 0; i < kDropFileNames.size(); ++i)
            if (static_cast<std::size_t>(kDropFileNames[i].kind) != i) return false;
        return true;
    }(),
    "kDropFileNames must list the kinds in their order");

constexpr const char* drop_file_base(DropFile kind) { return drop_file_entry(kind).base; }

// A file without node letters: the lock, the run file.
inline std::string drop_file_name(DropFile kind) { return drop_file_base(kind); }
// One node's file: the base name and the node's letter.
inline std::string drop_file_name(DropFile kind, int node) { return drop_file_name(kind) + node_letter(node); }
inline std::string message_file_name(int sender, int recipient) {
    return drop_file_name(DropFile::Message) + node_letter(sender) + node_letter(recipient);
}

inline std::string drop_file_path(const DropDir& drop, DropFile kind) { return drop.file(drop_file_name(kind)); }
inline std::string drop_file_path(const DropDir& drop, DropFile kind, int node) {
    return drop.file(drop_file_name(kind, node));
}
inline std::string message_file_path(const DropDir& drop, int sender, int recipient) {
    return drop.file(message_file_name(sender, recipient));
}

}  // namespace torvel
