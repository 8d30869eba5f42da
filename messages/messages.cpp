#include "messages/messages.h"

#include "common/decimal.h"
#include "common/drop_files.h"
#include "common/node.h"

namespace torvel {
namespace {

constexpr Text kAskNode{"\nsend msg to node: ", "\nPrivat-msg an Node-Nr.: "};
constexpr Text kMessageFrom{"\n*** Message from %s", "\n*** Nachricht von %s"};

constexpr std::size_t kNodeFieldMax = 2;
constexpr int kModeNodeNumber = 3;
constexpr int kModeText = 0;

// A sender may replace the file while it is being shown (a slow terminal);
// that newer message must survive for the next run.
void remove_if_unchanged(const DropDir& drop, const std::string& path,
                         const std::optional<FileIdentity>& shown) {
    auto now = identify(path);
    if (shown && now && now->same_file(*shown)) drop.remove(path);
}

}  // namespace

std::optional<std::string> message_path(const DropDir& drop, int sender, int recipient) {
    for (char letter : {node_letter(sender), node_letter(recipient)})
        if (letter == '/' || letter == '\0') return std::nullopt;
    return message_file_path(drop, sender, recipient);
}

void send_message(Host& host, Language language) {
    host.print_text(language, kAskNode);
    std::string node_field = host.input_line(kNodeFieldMax, kModeNodeNumber);
    host.print_text("\nText :");
    std::string text = host.input_line(kMessageTextMax, kModeText).substr(0, kMessageTextMax);
    host.print_text("\n");
    // Not checked against the nodes there are: a number nobody runs is
    // simply never delivered.
    auto path = message_path(host.drop_dir(), host.node_number(), decimal_value(node_field));
    if (!path) return;
    host.drop_dir().publish(*path, host.user_name() + "\n" + text + "\n");
}

void deliver_messages(Host& host, Language language) {
    const DropDir& drop = host.drop_dir();
    for (int sender = kFirstScannedNode; sender <= kLastScannedNode; ++sender) {
        auto path = message_path(drop, sender, host.node_number());
        if (!path) continue;
        File file = drop.open_for_reading(*path);
        if (!file) continue;
        auto identity = identify(file);
        std::vector<std::string> lines = split_lines_keeping_ends(read_at_most(file, kMessageFileMax));
        file.close();
        // Our own sender never leaves a short file; one that is anyway shows
        // what it has, and an empty one nothing, and goes all the same.
        if (!lines.empty()) {
            host.print_text(language, kMessageFrom, lines[0]);
            host.print_text("\n%s\n", lines.size() > 1 ? lines[1] : std::string());
        }
        remove_if_unchanged(drop, *path, identity);
    }
}

}  // namespace torvel
