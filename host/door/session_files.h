// What a session owns besides its node record: the private messages sent to
// its node while it lasted and the sysop's command for it. The next caller
// on the node must never get them. torvel-bbs removes them when a session
// ends; under a door, whose session is longer than one run of a program, a
// run with another caller than the node's last one does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace torvel {

class DropDir;

// Every message drop file addressed to `node` ("msg.$" plus the sender's
// and the recipient's letter, as messages/ names them), whatever the sender.
std::vector<std::string> messages_for_node(const DropDir& drop, int node);
// Removes them (those the drop directory trusts); the paths removed.
std::vector<std::string> remove_messages_for_node(const DropDir& drop, int node);
// Nodes 1 to 12 with a message file waiting for them, each once, in order.
std::vector<int> nodes_with_messages(const DropDir& drop);

// What is read of a last-caller file: a name of up to 35 characters and
// its line end. Any longer first line is cut here, and still matches no caller.
inline constexpr std::size_t kLastCallerFileMax = 64;

// "torvel.lc" plus the node letter: the name of the node's last caller
// under a door. Its being there also marks the node as a door's.
std::string last_caller_path(const DropDir& drop, int node);
std::optional<std::string> last_caller(const DropDir& drop, int node);

// At the start of a door run: when the node's last caller was someone else
// (names compared with ASCII letters in either case), what was left for
// that caller goes; the same caller coming back keeps the messages sent
// meanwhile. Then this caller is the node's last one.
void begin_door_run(const DropDir& drop, int node, const std::string& name);

}  // namespace torvel
