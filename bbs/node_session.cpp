#include "bbs/node_session.h"

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

#include "bbs/idle_limit.h"
#include "bbs/log.h"
#include "bbs/login.h"
#include "bbs/main_menu.h"
#include "common/drop_dir.h"
#include "host/charset.h"
#include "host/options.h"
#include "host/signals.h"
#include "host/telnet_connection.h"
#include "host/terminal_host.h"

namespace torvel::bbs {
namespace {

// The host has told the caller why the session ends.
constexpr Text kEnded{"\nGoodbye!\n", "\nAuf Wiedersehen!\n"};

// Two callers giving the same name at the same moment: the check and the
// record that claims the name happen under one lock on the drop directory.
class DropDirLock {
public:
    explicit DropDirLock(const DropDir& drop)
        : fd_(::open(drop.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DropDirLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DropDirLock(const DropDirLock&) = delete;
    DropDirLock& operator=(const DropDirLock&) = delete;

private:
    int fd_;
};

std::string node_prefix(int node) { return "node " + std::to_string(node) + ": "; }

}  // namespace

int run_node_session(int socket_fd, int node, const std::string& peer, const BbsSettings& settings) {
    install_session_signals();
    SteadyClock clock;
    DropDir drop = DropDir::from_environment();
    auto telnet = std::make_unique<TelnetConnection>(socket_fd);
    TelnetConnection& terminal = *telnet;
    auto owned = std::make_unique<IdleLimitConnection>(std::move(telnet), clock, settings.idle_limit_ms);
    IdleLimitConnection& connection = *owned;

    LoginTerminal login(connection, clock);
    login.on_language = [&connection](Language language) { connection.set_language(language); };
    std::unique_ptr<TerminalHost> host;
    auto claim = [&](const std::string& name) -> std::optional<int> {
        DropDirLock lock(drop);
        if (auto other = node_with_name(drop, name, node)) return other;
        CallerValues caller;
        caller.node = node;
        caller.name = name;
        caller.time_minutes = settings.time_minutes;
        caller.charset = login.charset();
        caller.text_dir = settings.text_dir.empty() ? program_dir() + "/text" : settings.text_dir;
        // The host publishes the node record that claims the name.
        host = std::make_unique<TerminalHost>(caller, drop, std::move(owned), clock);
        return std::nullopt;
    };
    auto result = login.run(settings.probe_timeout_ms, claim);
    if (!result) {
        log_line(node_prefix(node) + "left at the login (" + peer + ")");
        return 0;
    }
    std::string terminal_type = terminal.terminal_type();
    log_line(node_prefix(node) + "name " + cp437_to_utf8(result->name) + " (" +
             (result->language == Language::English ? "English" : "German") + ", " +
             (result->charset == Charset::Utf8 ? "UTF-8" : "CP437") +
             (terminal_type.empty() ? "" : ", terminal " + terminal_type) + ")");

    set_chat_hook([&connection](bool in_chat) { connection.pause(in_chat); });
    host->set_activity(std::string(kActivityMainMenu.english));
    std::vector<std::string> args;
    if (result->language == Language::English) args.push_back("e");
    host->run_extension(kMenuExtension, main_menu_entry, args);
    set_chat_hook({});
    if (host->session_ending() && !connection.expired() && connection.is_open())
        host->print_text("%s", kEnded(result->language));
    // Removes the node record and closes the connection.
    host.reset();
    return 0;
}

}  // namespace torvel::bbs
