#include "bbs/node_session.h"

#include <csignal>
#include <memory>

#include "bbs/drop_lock.h"
#include "bbs/history.h"
#include "bbs/log.h"
#include "bbs/login.h"
#include "bbs/main_menu.h"
#include "common/drop_dir.h"
#include "host/terminal/charset.h"
#include "host/extension_registry.h"
#include "host/terminal/idle_limit.h"
#include "host/options.h"
#include "host/signals.h"
#include "host/terminal/telnet_connection.h"
#include "host/terminal_host.h"

namespace torvel::bbs {
namespace {

// The host has told the caller why the session ends.
constexpr Text kEnded{"\nGoodbye!\n", "\nAuf Wiedersehen!\n"};
// A node is signalled when the server stops (SIGTERM to every node).
constexpr Text kShuttingDown{"\nThe BBS is shutting down.", "\nDie Box wird heruntergefahren."};

std::string unfinished_login(const LoginDeadline& deadline) {
    if (!deadline.expired()) return "left at the login";
    return "login not finished within " + std::to_string(deadline.limit_ms() / 1000) + " s";
}

CallEnd login_end(const LoginDeadline& deadline, bool stopped) {
    if (stopped) return CallEnd::Stopping;
    return deadline.expired() ? CallEnd::LoginTimeout : CallEnd::LeftAtLogin;
}

// The main menu returns when the caller logs off; else the host ended it.
CallEnd session_end(TerminalHost& host, const IdleLimitConnection& connection) {
    if (session_signal_pending()) return CallEnd::Stopping;
    if (connection.expired()) return CallEnd::Idle;
    if (!host.session_ending()) return CallEnd::LoggedOff;
    if (host.ended_by_host()) return host.time_left() <= 0 ? CallEnd::TimeUp : CallEnd::SysopLogoff;
    return CallEnd::HungUp;
}

// The host's lines come as "node N: ..."; the source says the node.
std::string_view without_node(std::string_view line, int node) {
    const std::string prefix = "node " + std::to_string(node) + ": ";
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    return line;
}

std::string login_details(const LoginResult& result, const std::string& terminal_type) {
    return std::string("login, ") + (result.language == Language::English ? "English" : "German") + ", " +
           (result.charset == Charset::Utf8 ? "UTF-8" : "CP437") +
           (terminal_type.empty() ? "" : ", terminal " + terminal_type);
}

}  // namespace

int run_node_session(int socket_fd, int node, const std::string& peer, const BbsSettings& settings) {
    install_session_signals();
    // The server blocked these around fork(); they may now come.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    SteadyClock clock;
    DropDir drop = DropDir::from_environment();
    auto telnet = std::make_unique<TelnetConnection>(socket_fd);
    TelnetConnection& terminal = *telnet;
    auto idle = std::make_unique<IdleLimitConnection>(std::move(telnet), clock, settings.idle_limit_ms);
    IdleLimitConnection& connection = *idle;
    auto owned = std::make_unique<LoginDeadline>(std::move(idle), clock, settings.login_timeout_ms);
    LoginDeadline& deadline = *owned;

    CallerValues caller;
    caller.node = node;
    caller.time_minutes = settings.time_minutes;
    caller.text_dir = settings.text_dir.empty() ? packaged_text_dir() : settings.text_dir;
    caller.own_text_dir = settings.own_text_dir;
    caller.page_log = settings.page_log;
    // The host comes first; the caller's name is set on it once known.
    auto host = std::make_unique<TerminalHost>(caller, drop, std::move(owned), clock);
    // Sysop pages and the host's other lines go to the server's log, which
    // is UTF-8 like the rest of it.
    LogSource source{node, {}};
    host->set_log([&source](std::string_view line) {
        log_event(LogLevel::Info, source, cp437_to_utf8(without_node(line, source.node)));
    });

    std::optional<Language> language;
    Login login;
    login.probe_timeout_ms = settings.probe_timeout_ms;
    login.language = settings.language;
    login.charset = settings.charset;
    login.on_language = [&](Language chosen) {
        language = chosen;
        connection.set_language(chosen);
        deadline.set_language(chosen);
    };
    login.claim = [&](const std::string& name) -> std::optional<int> {
        // Two callers giving the same name at the same moment: the check and
        // the record that claims the name happen under one lock. A lock held
        // too long (a stuck node) costs only that guard, not the login.
        DropLock lock(drop);
        if (!lock.held())
            log_event(LogLevel::Warning, source,
                      "cannot take the lock " + drop.file(kLockFileName) + "; the name is checked without it");
        if (auto other = node_with_name(drop, name, node)) return other;
        // The node record now names the caller, which claims the name.
        host->set_user(name);
        return std::nullopt;
    };
    auto result = run_login(*host, login);
    if (!result) {
        const bool stopped = session_signal_pending();
        if (stopped && connection.is_open()) {
            // Before the language is chosen, in both.
            std::string notice = language ? std::string(kShuttingDown(*language))
                                          : std::string(kShuttingDown.english) + std::string(kShuttingDown.german);
            host->print_text("%s\n", notice);
        }
        log_event(LogLevel::Info, source, unfinished_login(deadline) + " (" + peer + ")");
        // The BBS stopping is nobody's failed call.
        return call_end_status(login_end(deadline, stopped));
    }
    deadline.lift();
    source.name = cp437_to_utf8(result->name);
    log_event(LogLevel::Info, source, login_details(*result, terminal.terminal_type()));

    host->set_activity(kActivityMainMenu.english);
    std::vector<std::string> args;
    if (result->language == Language::English) args.push_back("e");
    // Startable by name too, for the switch to the other language.
    register_extension(kMenuExtension, main_menu_entry);
    host->run_extension(main_menu_entry, args);
    if (host->session_ending() && !connection.expired() && connection.is_open()) {
        if (session_signal_pending()) host->print_text("%s", kShuttingDown(result->language));
        host->print_text("%s", kEnded(result->language));
    }
    const CallEnd end = session_end(*host, connection);
    // Removes the node record and closes the connection.
    host.reset();
    return call_end_status(end);
}

}  // namespace torvel::bbs
