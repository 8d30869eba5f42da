// The host's own menu functions: 11 pages the sysop, 14 shows the time,
// 50 lists who is online on every node and on the other boards of the
// network, 53 shows the caller's node values.
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "host/terminal/charset.h"

#include "host/node/network_roster.h"
#include "host/node/node_record.h"
#include "host/terminal_host.h"

namespace torvel {
namespace {

constexpr Text kPaged{"The sysop has been paged.\n", "Der Sysop wurde gerufen.\n"};
constexpr Text kTimes{"Time online: %i min, time left: %i min\n",
                      "Onlinezeit: %i Min., Restzeit: %i Min.\n"};
constexpr Text kNobodyOnline{"Nobody is online.\n", "Niemand ist online.\n"};
constexpr Text kOnlineHeader{"Node  %s  Activity\n", "Node  %s  T\x84tigkeit\n"};
constexpr Text kNodeValues{"Node: %i\nName: %s\nSpeed: %i bps\n",
                           "Node: %i\nName: %s\nGeschwindigkeit: %i bps\n"};

constexpr std::size_t kNameColumns = 30;
constexpr std::size_t kActivityColumns = 30;

// A record is another node's file: control bytes would break the table
// (or the caller's terminal), long values its columns.
std::string cell(std::string_view text, std::size_t columns) {
    std::string out;
    for (unsigned char c : text.substr(0, columns)) out += c < 32 || c == 127 ? '?' : static_cast<char>(c);
    out.resize(columns, ' ');
    return out;
}

std::string right_aligned(int number, std::size_t columns) {
    std::string digits = std::to_string(number);
    return std::string(columns - std::min(columns, digits.size()), ' ') + digits;
}

struct OnlineRow {
    int node;
    std::string name;
    std::string activity;
};

// The live nodes, then the callers on other boards, each on the bridge's node.
std::vector<OnlineRow> online_rows(const DropDir& drop, Language lang) {
    std::vector<OnlineRow> rows;
    for (const NodeRecord& r : read_all_node_records(drop))
        if (!r.stale) rows.push_back({r.node, r.name, activity_shown(r.activity, lang)});
    if (auto roster = read_network_roster(drop))
        for (std::string& speaker : roster->speakers)
            rows.push_back({roster->node, std::move(speaker), std::string(kActivityChat(lang))});
    return rows;
}

}  // namespace

void TerminalHost::page_sysop() {
    const std::string line = "the caller " + caller_.name + " pages the sysop";
    log(line);
    if (!caller_.page_log.empty()) append_page_log(line);
    print_text(language(), kPaged);
}

// One time-stamped UTF-8 line per page, appended whole, so several nodes can
// share the file.
void TerminalHost::append_page_log(std::string_view line) const {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::string entry = std::string(stamp) + " node " + std::to_string(caller_.node) + ": " +
                        cp437_to_utf8(line) + "\n";
    int fd = ::open(caller_.page_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0 || ::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
        log("cannot write the page to " + caller_.page_log);
    if (fd >= 0) ::close(fd);
}

void TerminalHost::show_time() {
    print_text(language(), kTimes, time_online(), time_left());
}

void TerminalHost::show_online() {
    const Language lang = language();
    std::vector<OnlineRow> rows = online_rows(drop_, lang);
    if (rows.empty()) {
        print_text(lang, kNobodyOnline);
        return;
    }
    std::size_t name_width = 4;
    for (const OnlineRow& r : rows) name_width = std::max(name_width, std::min(kNameColumns, r.name.size()));
    print_text(lang, kOnlineHeader, cell("Name", name_width));
    for (const OnlineRow& r : rows) {
        std::string activity = cell(r.activity, kActivityColumns);
        activity.erase(activity.find_last_not_of(' ') + 1);
        print_text("%s  %s  %s\n", right_aligned(r.node, 4), cell(r.name, name_width), activity);
    }
}

void TerminalHost::show_node_values() {
    print_text(language(), kNodeValues, caller_.node, caller_.name, caller_.speed);
}

}  // namespace torvel
