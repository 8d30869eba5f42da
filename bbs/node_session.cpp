#include "bbs/node_session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "accounts/account_store.h"
#include "bbs/address_limits.h"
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
#include "ssh/ssh_connection.h"
#include "web/stream_connection.h"

namespace torvel::bbs {
namespace {

// The host has told the caller why the session ends.
constexpr Text kEnded{"\nGoodbye!\n", "\nAuf Wiedersehen!\n"};
// Before the charset is known: plain ASCII, both languages.
constexpr std::string_view kNoAccounts =
    "\r\nThe BBS cannot log anyone in just now. Please call again later.\r\n"
    "Die Box kann gerade niemanden anmelden. Bitte ruf nachher wieder an.\r\n";
// A node is signalled when the server stops (SIGTERM to every node).
constexpr Text kShuttingDown{"\nThe BBS is shutting down.", "\nDie Box wird heruntergefahren."};

std::string unfinished_login(const LoginDeadline& deadline) {
    if (!deadline.expired()) return "left at the login";
    return "login not finished within " + std::to_string(deadline.limit_ms() / 1000) + " s";
}

CallEnd login_end(const LoginDeadline& deadline, const LoginOutcome& outcome, bool stopped) {
    if (stopped) return CallEnd::Stopping;
    if (outcome.wrong_passwords) return CallEnd::LoginFailed;
    return deadline.expired() ? CallEnd::LoginTimeout : CallEnd::LeftAtLogin;
}

CallEnd ssh_setup_end(ssh::SshSetup setup) {
    switch (setup) {
    case ssh::SshSetup::AuthFailed:
        return CallEnd::LoginFailed;
    case ssh::SshSetup::TimedOut:
        return CallEnd::LoginTimeout;
    case ssh::SshSetup::Ready:
    case ssh::SshSetup::Gone:
        break;
    }
    return CallEnd::LeftAtLogin;
}

// As every per-address limit counts the caller.
std::string caller_address(const CallerLine& caller_line, const BbsSettings& settings) {
    return address_key(address_of_peer(caller_line.peer), settings.ipv6_prefix);
}

// Once per streak: the mark is in the accounts, shared by every node.
void log_guesses(const LogSource& source, const std::string& name, const std::string& peer) {
    log_event(LogLevel::Warning, source,
              "too many failed logins for " + cp437_to_utf8(name) +
                  " within 15 minutes; each further try waits, longer after each failure (last " + peer + ")");
}

// The SSH user name of a caller who has no account yet, with any password.
constexpr std::string_view kNewUserName = "new";

// The caller's connection as the kind of line it came on has it; for SSH
// past the key exchange and the password. Nothing with `failed` set when
// the caller did not get that far.
struct Line {
    std::unique_ptr<Connection> connection;
    std::function<std::string()> terminal_type;
    std::optional<accounts::Account> account;  // proved by SSH
};

Line telnet_line(int fd) {
    auto telnet = std::make_unique<TelnetConnection>(fd);
    TelnetConnection* raw = telnet.get();
    return {std::move(telnet), [raw] { return raw->terminal_type(); }, std::nullopt};
}

Line web_line(int fd) {
    return {std::make_unique<web::StreamConnection>(fd), [] { return std::string(); }, std::nullopt};
}

Line ssh_line(const CallerLine& caller_line, const ssh::HostKey& key, accounts::AccountStore* store,
              const BbsSettings& settings, std::int64_t login_started_ms, const LogSource& source,
              std::optional<CallEnd>& failed) {
    Line line;
    ssh::SshLoginRules rules;
    rules.check_password = [&](const std::string& user, const std::string& password) {
        // Somebody without an account yet: in to the login's own questions.
        if (user == kNewUserName && (settings.registration || settings.guests)) return true;
        accounts::Account account;
        accounts::TryNote note;
        const auto verdict = store ? store->log_in(utf8_to_cp437(user), password, &account,
                                                   caller_address(caller_line, settings), &note)
                                   : accounts::AccountStore::Verdict::NoSuchName;
        if (note.streak_began) log_guesses(source, account.name, caller_line.peer);
        if (verdict != accounts::AccountStore::Verdict::Ok) return false;
        line.account = account;
        return true;
    };
    rules.on_failure = [&source](const std::string& user, const std::string& why) {
        log_event(LogLevel::Warning, source, "SSH login as " + user.substr(0, kMaxNameLength * 2) + " refused: " + why);
    };
    rules.max_attempts = kPasswordAttempts;
    if (settings.login_timeout_ms > 0) rules.deadline_ms = login_started_ms + settings.login_timeout_ms;
    ssh::SshSetup setup = ssh::SshSetup::Gone;
    std::unique_ptr<ssh::SshConnection> connection = ssh::accept_ssh(caller_line.fd, key, rules, setup);
    if (!connection) {
        failed = ssh_setup_end(setup);
        return line;
    }
    ssh::SshConnection* raw = connection.get();
    line.connection = std::move(connection);
    line.terminal_type = [raw] { return raw->terminal_type(); };
    return line;
}

Line open_line(const CallerLine& caller_line, const ssh::HostKey* host_key, accounts::AccountStore* store,
               const BbsSettings& settings, std::int64_t login_started_ms, const LogSource& source,
               std::optional<CallEnd>& failed) {
    switch (caller_line.kind) {
    case LineKind::Telnet:
        return telnet_line(caller_line.fd);
    case LineKind::Web:
        return web_line(caller_line.fd);
    case LineKind::Ssh:
        break;
    }
    return ssh_line(caller_line, *host_key, store, settings, login_started_ms, source, failed);
}

constexpr std::string_view kTidyViewName = "tidy";

// With the caller's account; a guest's choice is for this call only.
void keep_chat_view(const BbsSettings& settings, const std::string& name, ChatView view, const LogSource& source) {
    if (is_guest_name(name)) return;
    std::string problem;
    auto store = accounts::AccountStore::open(accounts_path(settings), problem);
    if (!store || !store->set_chat_view(name, view == ChatView::Tidy ? kTidyViewName : "classic"))
        log_event(LogLevel::Warning, source, "the chosen view is not kept: " + (store ? store->error() : problem));
}

// The registrations counted under the caller's address; a limit reached is
// logged once, not at each caller it turns away.
void limit_registrations(Login& login, const BbsSettings& settings, const CallerLine& caller_line,
                         const LogSource& source) {
    login.quota.address = caller_address(caller_line, settings);
    login.quota.per_address = settings.registrations_per_address_hour;
    login.quota.overall = settings.registrations_per_hour;
    login.reserved_names = settings.reserved_names;
    login.on_no_room = [&source, quota = login.quota, peer = caller_line.peer](accounts::Room room) {
        const bool here = room == accounts::Room::NoneFromAddress;
        log_event(LogLevel::Warning, source,
                  "no new accounts " + (here ? "from " + quota.address : std::string("from anywhere")) + ": " +
                      std::to_string(here ? quota.per_address : quota.overall) +
                      " made within the hour; refused until there is room (" + peer + ")");
    };
}

// What the login asks, and of whom, as the sysop set it and the line has it.
void ask_as_the_bbs_is_set(Login& login, const BbsSettings& settings, const CallerLine& caller_line,
                           accounts::AccountStore* store, const Line& line, const LogSource& source) {
    login.probe_timeout_ms = settings.probe_timeout_ms;
    login.language = settings.language;
    // The page's terminal is UTF-8, whatever the sysop set for the others.
    login.charset = caller_line.kind == LineKind::Web ? std::optional<Charset>(Charset::Utf8) : settings.charset;
    login.accounts = store;
    login.registration = settings.registration;
    login.guests = settings.guests;
    login.authenticated = line.account;
    limit_registrations(login, settings, caller_line, source);
    login.on_wrong_password = [&source, peer = caller_line.peer](const std::string& name, int attempt) {
        log_event(LogLevel::Warning, source,
                  "wrong password for " + cp437_to_utf8(name) + " (" + std::to_string(attempt) + " of " +
                      std::to_string(kPasswordAttempts) + ", " + peer + ")");
    };
    login.on_guesses = [&source, peer = caller_line.peer](const std::string& name) { log_guesses(source, name, peer); };
}

// One line each, "N" and the name, or "K".
void tell_server(int fd, char what, std::string_view text = {}) {
    if (fd < 0) return;
    std::string line = what + std::string(text) + '\n';
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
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

std::string_view line_kind_text(LineKind kind) {
    switch (kind) {
    case LineKind::Ssh:
        return ", over SSH";
    case LineKind::Web:
        return ", in a browser";
    case LineKind::Telnet:
        break;
    }
    return "";
}

std::string login_details(const LoginResult& result, const std::string& terminal_type, LineKind kind) {
    return std::string("login, ") + (result.language == Language::English ? "English" : "German") + ", " +
           (result.charset == Charset::Utf8 ? "UTF-8" : "CP437") +
           (terminal_type.empty() ? "" : ", terminal " + terminal_type) + std::string(line_kind_text(kind)) +
           (result.sysop ? ", sysop" : "");
}

}  // namespace

NodeTold read_node_told(int fd) {
    NodeTold told;
    std::string text;
    char buffer[512];
    for (ssize_t got; fd >= 0 && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR));)
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        if (text[at] == 'N') told.name = text.substr(at + 1, end - at - 1);
        if (text[at] == 'K') told.call_kept = true;
    }
    return told;
}

std::string accounts_path(const BbsSettings& settings) {
    return state_dir_of(settings) + "/" + accounts::kAccountsFileName;
}

int run_node_session(const CallerLine& caller_line, int node, const BbsSettings& settings,
                     const ssh::HostKey* host_key, int tell_fd) {
    const std::time_t connected = std::time(nullptr);
    install_session_signals();
    // The server blocked these around fork(); they may now come.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    SteadyClock clock;
    DropDir drop = DropDir::from_environment();
    LogSource source{node, {}};
    std::string problem;
    std::unique_ptr<accounts::AccountStore> store = accounts::AccountStore::open(accounts_path(settings), problem);
    std::optional<CallEnd> failed;
    // One time limit for the whole login, an SSH caller's key exchange and password included.
    const std::int64_t login_started_ms = clock.now_ms();
    Line line = open_line(caller_line, host_key, store.get(), settings, login_started_ms, source, failed);
    if (!line.connection) {
        log_event(LogLevel::Info, source, std::string(call_end_text(*failed)) + " (" + caller_line.peer + ")");
        return call_end_status(*failed);
    }
    if (!store) {
        // Without the accounts nobody's password can be checked: nobody gets in.
        log_event(LogLevel::Error, source, "the accounts cannot be read: " + problem + " (" + caller_line.peer + ")");
        line.connection->send(kNoAccounts);
        return call_end_status(CallEnd::LeftAtLogin);
    }
    auto idle = std::make_unique<IdleLimitConnection>(std::move(line.connection), clock, settings.idle_limit_ms);
    IdleLimitConnection& connection = *idle;
    auto owned = std::make_unique<LoginDeadline>(std::move(idle), clock, settings.login_timeout_ms, login_started_ms);
    LoginDeadline& deadline = *owned;

    CallerValues caller;
    caller.node = node;
    caller.time_minutes = settings.time_minutes;
    caller.text_dir = settings.text_dir.empty() ? packaged_text_dir() : settings.text_dir;
    caller.own_text_dir = settings.own_text_dir;
    caller.page_log = settings.page_log;
    caller.view = settings.chat_view;
    // The host comes first; the caller's name is set on it once known.
    auto host = std::make_unique<TerminalHost>(caller, drop, std::move(owned), clock);
    // Sysop pages and the host's other lines go to the server's log, which
    // is UTF-8 like the rest of it.
    host->set_log([&source](std::string_view text) {
        log_event(LogLevel::Info, source, cp437_to_utf8(without_node(text, source.node)));
    });

    std::optional<Language> language;
    Login login;
    ask_as_the_bbs_is_set(login, settings, caller_line, store.get(), line, source);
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
        tell_server(tell_fd, 'N', name);
        return std::nullopt;
    };
    LoginOutcome outcome = run_login(*host, login);
    auto& result = outcome.in;
    if (!result) {
        const bool stopped = session_signal_pending();
        if (stopped && connection.is_open()) {
            // Before the language is chosen, in both.
            std::string notice = language ? std::string(kShuttingDown(*language))
                                          : std::string(kShuttingDown.english) + std::string(kShuttingDown.german);
            host->print_text("%s\n", notice);
        }
        const CallEnd end = login_end(deadline, outcome, stopped);
        log_event(LogLevel::Info, source,
                  (end == CallEnd::LoginFailed ? std::string(call_end_text(end)) : unfinished_login(deadline)) + " (" +
                      caller_line.peer + ")");
        // The BBS stopping is nobody's failed call.
        return call_end_status(end);
    }
    deadline.lift();
    // Held no longer than needed: a database open in the drop directory
    // would keep it from going away when removed.
    store.reset();
    source.name = cp437_to_utf8(result->name);
    log_event(LogLevel::Info, source, login_details(*result, line.terminal_type(), caller_line.kind));

    host->set_activity(kActivityMainMenu.english);
    std::vector<std::string> args;
    if (result->language == Language::English) args.push_back("e");
    if (result->sysop) args.push_back("sysop");
    if (!result->chat_view.empty())
        host->set_chat_view(result->chat_view == kTidyViewName ? ChatView::Tidy : ChatView::Classic);
    MainMenuHooks hooks;
    hooks.choose_view = [&](ChatView view) {
        host->set_chat_view(view);
        keep_chat_view(settings, result->name, view, source);
    };
    const ExtensionEntry menu = [&hooks](Host& on, const std::vector<std::string>& words) {
        main_menu(on, words, hooks);
    };
    // Startable by name too, for the switch to the other language.
    register_extension(kMenuExtension, menu);
    host->run_extension(menu, args);
    const CallEnd end = session_end(*host, connection);
    // Kept before the caller is told goodbye and the line closes: whoever
    // looks once the caller is gone finds the call.
    const Call call{connected, node, source.name, std::max<std::int64_t>(0, (std::time(nullptr) - connected) / 60),
                    std::string(call_end_text(end))};
    if (record_call(drop, call)) tell_server(tell_fd, 'K');
    if (host->session_ending() && !connection.expired() && connection.is_open()) {
        if (session_signal_pending()) host->print_text("%s", kShuttingDown(result->language));
        host->print_text("%s", kEnded(result->language));
    }
    // Removes the node record and closes the connection.
    host.reset();
    return call_end_status(end);
}

}  // namespace torvel::bbs
