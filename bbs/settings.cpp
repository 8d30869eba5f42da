/*
 * Turns the server's config values and command line into one BbsSettings, or into a sysop command
 * with its words checked. Settings build up in layers: the member defaults, then
 * settings_from_config over them, then the options that parse_bbs_command applies to its copy of
 * that base. Listen addresses are gathered apart from the rest, because an option repeated on the
 * command line adds to its own list but the finished list replaces the config file's. Two further
 * functions work out values when they are asked for: the directory for accounts and host key, and
 * the Host names for the browser terminal.
 */
#include "bbs/settings.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "bbs/sysop.h"
#include "bbs/user_command.h"
#include "common/command_line.h"
#include "common/drop_dir.h"
#include "common/node.h"
#include "host/door/dropfile.h"
#include "host/options.h"

namespace torvel::bbs {
namespace {

// What the options say, each replacing the config file's list.
struct Listeners {
    // Each list starts empty, and empty after parsing means the option was not used, so the list
    // from the config file or the default stays.
    std::vector<ListenAddress> telnet, ssh, web;
};

// Minutes each caller gets: up to what drop files are clamped to, and at
// least one, or nobody could get past the login.

constexpr const char* kSummary =
    "A small telnet BBS that runs the chat for its callers, and the sysop's commands.";

// The figures here are plain text, not built from the constants or member defaults, so a changed
// default address or port has to be changed here by hand as well.
constexpr const char* kFooter =
    "The server listens on 127.0.0.1:2323 by default (port 0: any free port;\n"
    ":PORT alone is 127.0.0.1 too, 0.0.0.0:PORT every address) and gives each\n"
    "caller the lowest free node of 1 to N. time and logoff wait (about 3 s at\n"
    "most) until the caller's node has taken the command, say what happened,\n"
    "and take back one not taken. A caller's page of the sysop, and what the\n"
    "node applied of the sysop's commands, show in the server's log on\n"
    "standard output, one line each with time, level and node (log_level in\n"
    "the config file; log_file there gets the lines too); lines nobody reads\n"
    "in time are dropped and counted. last lists the callers who got through\n"
    "the login: when, node, name, minutes online and how the call ended.\n"
    "An address with 5 failed calls within a minute (refused, or not through\n"
    "the login) is refused for 30 s, twice as long each time again (15 min\n"
    "at most).\n"
    "TORVEL_DROP_DIR names the drop directory all nodes share (default: the\n"
    "config file's drop_dir, else /tmp/).\n"
    "Exit status: 0 stopped by a signal, or the command was done; 1 the node\n"
    "did not take the command; 2 a bad command line, or refused at start (the\n"
    "address cannot be listened on, another server uses the drop directory).";

// Each use adds an address.
CommandLine::Take add_address_to(std::vector<ListenAddress>& addresses) {
    // The lambda keeps a reference to the list, so the list must outlive the parse that calls it.
    // The text it returns is the error, and an empty one means the value was taken.
    return [&addresses](const std::string& value) {
        ListenAddress address;
        // The value is split into a local address first, so a refused one leaves the list as it
        // was.
        if (!split_listen_address(value, address.host, address.port)) return "not ADDR:PORT: " + value;
        addresses.push_back(address);
        return std::string();
    };
}

// Accepts exactly "yes" or "no" in lower case; "Yes" or "1" is an error and leaves the flag
// untouched. The flag is held by reference and must live until parsing is over.
CommandLine::Take yes_or_no(bool& flag) {
    return [&flag](const std::string& value) {
        if (value != "yes" && value != "no") return "yes or no, not " + value;
        flag = value == "yes";
        return std::string();
    };
}

// Gives one entry for each word of the config value, in the order written.
std::vector<ListenAddress> addresses_in(const std::string& list) {
    std::vector<ListenAddress> addresses;
    for (const std::string& word : list_words(list)) {
        ListenAddress address;
        split_listen_address(word, address.host, address.port);
        addresses.push_back(address);
    }
    return addresses;
}

// Most options write straight into s, so one not given leaves the value s came with. The listen
// options go to their own lists, since they append: written into s.listen they would add to the
// default address instead of replacing it. Many defaults named in the help texts are literals and
// must be kept in step with the initialisers in BbsSettings.
void declare_server_options(CommandLine& cli, BbsSettings& s, Listeners& listen) {
    cli.add_value("--listen", "ADDR:PORT", "where to listen for telnet (default 127.0.0.1:2323); again for more",
                  add_address_to(listen.telnet));
    cli.add_value("--ssh-listen", "ADDR:PORT", "where to listen for SSH (default: not at all); again for more",
                  add_address_to(listen.ssh));
    cli.add_value("--web-listen", "ADDR:PORT",
                  "where to serve the terminal for browsers (default: not at all); again for more",
                  add_address_to(listen.web));
    cli.add_value("--state-dir", "DIR",
                  "the accounts and the SSH host key (default: the drop directory\nwhen only this user may write it, else ~/.local/state/torvel)",
                  store_in(s.state_dir));
    cli.add_value("--registration", "yes|no", "new callers may make an account at the login (default yes)",
                  yes_or_no(s.registration));
    cli.add_value("--guests", "yes|no", "callers without an account may come in as guests (default no)",
                  yes_or_no(s.guests));
    // The cast to int relies on the range handed over here fitting an int; widening a range beyond
    // that would cut the number.
    cli.add_number("--nodes", "N", kLinesRange, "", "lines, " + range_text(kLinesRange) + " (default 12)",
                   [&s](long long n) { s.nodes = static_cast<int>(n); });
    cli.add_number("--time", "MIN", kBbsMinutesRange, "minutes",
                   "minutes each caller gets, " + range_text(kBbsMinutesRange) + " (default 60)",
                   [&s](long long n) { s.time_minutes = static_cast<int>(n); });
    // Given in seconds but kept in milliseconds: 600 becomes 600000, and 0 stays 0, which means no
    // limit.
    cli.add_number("--idle", "SECONDS", kIdleSecondsRange, "seconds",
                   "log a caller off after this long without a key\n(default 600; 0 never)",
                   [&s](long long n) { s.idle_limit_ms = n * 1000; });
    cli.add_number("--login-timeout", "SECONDS", kIdleSecondsRange, "seconds",
                   "disconnect a caller not through the login by then\n(default 60; 0 never)",
                   [&s](long long n) { s.login_timeout_ms = n * 1000; });
    cli.add_number("--per-address", "N", kPerAddressRange, "",
                   "connections at once from one address, " + range_text(kPerAddressRange) +
                       "\n(default 3; 0 no limit)",
                   [&s](long long n) { s.per_address = static_cast<int>(n); });
    cli.add_number("--registrations-per-address-hour", "N", kRegistrationsRange, "accounts",
                   "new accounts callers from one address make in an hour\n(default 3; 0 no limit)",
                   [&s](long long n) { s.registrations_per_address_hour = static_cast<int>(n); });
    cli.add_number("--registrations-per-hour", "N", kRegistrationsRange, "accounts",
                   "new accounts callers make in an hour in all (default 30; 0 no limit)",
                   [&s](long long n) { s.registrations_per_hour = static_cast<int>(n); });
    cli.add_value("--text-dir", "DIR", "the text screens (default: those that came with it)",
                  store_in(s.text_dir));
    // The value is accepted and dropped: the settings of the config file are already in the base
    // when the options are parsed. It is declared so that the option is known and appears in the
    // help.
    cli.add_value("--config", "FILE", "the config file (default " + default_config_path() + ")",
                  [](const std::string&) { return std::string(); });
}

// The argument texts describe the commands for the help; what the words must be is decided in
// sysop_words_problem, so a changed command needs both places changed.
void declare_sysop_commands(CommandLine& cli) {
    cli.add_command("who", "", "who is on which node, doing what, since when");
    cli.add_command("time", "NODE +MIN|-MIN", "give the caller on NODE more or less time");
    cli.add_command("logoff", "NODE", "log the caller on NODE off");
    cli.add_command("last", "[N]", "the last N callers, newest first (default 20)");
    cli.add_command("user", "list | add NAME [--sysop] | passwd|lock|unlock|delete NAME",
                    "the accounts (a password is asked, never taken from the command line)");
}

// The words of who, time, logoff or last; NODE and MIN as the command reads them.
std::string sysop_words_problem(const std::vector<std::string>& words) {
    // Needs at least one word; parse_bbs_command returns before the call when there is none.
    const std::string& verb = words.front();
    if (verb == "who") return words.size() == 1 ? "" : "who takes nothing more, not " + words[1];
    // Only the number of words is judged here, to give a message that fits the verb. With the
    // right number, as in "time 3 +10", the words go on to parse_sysop_command below, whose error
    // is empty when they are fine.
    if (verb == "time" && words.size() != 3) return "time needs NODE and +MIN or -MIN";
    if (verb == "logoff" && words.size() != 2) return "logoff needs NODE alone";
    if (verb == "last") return parse_last_command(words).error;
    if (verb == "user") return user_words_problem(words);
    return parse_sysop_command(words).error;
}

}  // namespace

// The drop directory when it is this user's alone; else (/tmp/, a group's
// directory) one of the user's own, where nobody can plant the accounts.
std::string state_dir_of(const BbsSettings& settings) {
    // A directory that was set is returned as it is, neither created nor checked here.
    if (!settings.state_dir.empty()) return settings.state_dir;
    const std::string drop = DropDir::from_environment().path();
    struct stat st {};
    // All three must hold: the directory exists, belongs to the effective user, and is writable by
    // neither group nor others. Mode 0755 passes, 0775 does not. The usual /tmp fails, being
    // root's or, for root itself, writable by everyone.
    if (::stat(drop.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return drop;
    const char* state_home = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_STATE_HOME counts as unset. With HOME as /home/op the result is
    // /home/op/.local/state/torvel.
    const std::string base = state_home && *state_home ? state_home : std::string(home ? home : "") + "/.local/state";
    const std::string own = base + "/torvel";
    // The error code overload keeps a failure from throwing; the path is returned either way, so a
    // failure shows only when the directory is used. The mode is set after creation and on every
    // call, so a directory that already existed is narrowed to its owner too.
    std::error_code ignored;
    std::filesystem::create_directories(own, ignored);
    ::chmod(own.c_str(), 0700);
    return own;
}

std::vector<std::string> web_hosts_of(const BbsSettings& settings) {
    // A configured list is the whole answer: the loopback names are not added to it.
    if (!settings.web_hosts.empty()) return settings.web_hosts;
    std::vector<std::string> hosts;
    for (const ListenAddress& address : settings.web_listen)
        if (address.host != "0.0.0.0" && address.host != "::") hosts.push_back(address.host);
    hosts.insert(hosts.end(), {"localhost", "127.0.0.1", "::1"});
    return hosts;
}

// A value the config does not have leaves the member's default standing. A list that is given
// replaces the default list whole.
BbsSettings settings_from_config(const ConfigValues& config) {
    BbsSettings s;
    if (config.listen) s.listen = addresses_in(*config.listen);
    if (config.ssh_listen) s.ssh_listen = addresses_in(*config.ssh_listen);
    if (config.web_listen) s.web_listen = addresses_in(*config.web_listen);
    if (config.web_hosts) s.web_hosts = list_words(*config.web_hosts);
    s.state_dir = config.state_dir.value_or("");
    if (config.registration) s.registration = *config.registration == "yes";
    if (config.guests) s.guests = *config.guests == "yes";
    s.chat_view = chat_view_from(std::nullopt, config);
    if (config.nodes) s.nodes = *config.nodes;
    if (config.time_minutes) s.time_minutes = *config.time_minutes;
    // The LL factor makes the multiplication at least long long wide before the result is stored
    // in 64 bits.
    if (config.idle_seconds) s.idle_limit_ms = *config.idle_seconds * 1000LL;
    if (config.login_timeout_seconds) s.login_timeout_ms = *config.login_timeout_seconds * 1000LL;
    if (config.per_address) s.per_address = *config.per_address;
    if (config.registrations_per_address_hour)
        s.registrations_per_address_hour = *config.registrations_per_address_hour;
    if (config.registrations_per_hour) s.registrations_per_hour = *config.registrations_per_hour;
    if (config.ipv6_prefix) s.ipv6_prefix = *config.ipv6_prefix;
    // The names are converted from UTF-8 to CP437, the encoding reserved_names is kept in.
    if (config.reserved_names)
        for (const std::string& name : comma_list(*config.reserved_names)) s.reserved_names.push_back(utf8_to_cp437(name));
    s.text_dir = config.text_dir.value_or("");
    // Without a config file there is no path, and own_text_dir stays empty, which means the sysop
    // has no screens of their own.
    if (!config.path.empty()) s.own_text_dir = config.own_text_dir();
    s.page_log = config.page_log.value_or("");
    // Info is used both when no level is given and when the name is not a known level.
    if (config.log_level) s.log_level = log_level_named(*config.log_level).value_or(LogLevel::Info);
    s.log_file = config.log_file.value_or("");
    if (config.language) s.language = *config.language == "en" ? Language::English : Language::German;
    // "auto" leaves charset unset, the same as leaving the key out; a value set here would fix the
    // charset for callers.
    if (config.charset && *config.charset != "auto")
        s.charset = *config.charset == "utf8" ? Charset::Utf8 : Charset::Cp437;
    return s;
}

// The caller has to look at error before kind: a usage error in the options returns with kind
// still at Serve, and a mistyped sysop command returns as Sysop with its error set.
BbsCommand parse_bbs_command(const std::vector<std::string>& argv, const BbsSettings& base) {
    BbsCommand command;
    command.settings = base;
    CommandLine cli("torvel-bbs", kSummary, "[OPTIONS] | who | time NODE +MIN|-MIN | logoff NODE | last [N] | user ...");
    cli.app().footer(kFooter);
    Listeners listen;
    // The options hold references to command.settings and listen, so both must stay in place until
    // cli.parse has returned.
    declare_server_options(cli, command.settings, listen);
    declare_sysop_commands(cli);
    ParsedCommandLine parsed = cli.parse(argv);
    using Kind = ParsedCommandLine::Kind;
    switch (parsed.kind) {
    case Kind::UsageError:
        command.error = parsed.text;
        return command;
    case Kind::Help:
    case Kind::Version:
        command.kind = parsed.kind == Kind::Help ? BbsCommand::Kind::Help : BbsCommand::Kind::Version;
        command.output = parsed.text;
        return command;
    case Kind::Run:
        break;
    }
    // The options' addresses replace the file's.
    if (!listen.telnet.empty()) command.settings.listen = std::move(listen.telnet);
    if (!listen.ssh.empty()) command.settings.ssh_listen = std::move(listen.ssh);
    if (!listen.web.empty()) command.settings.web_listen = std::move(listen.web);
    // No words left over means the server is to run, with kind at its default, Serve.
    if (parsed.rest.empty()) return command;
    command.kind = BbsCommand::Kind::Sysop;
    // The check must come before the move on the next line, which takes the words out of
    // parsed.rest.
    command.error = sysop_words_problem(parsed.rest);
    command.words = std::move(parsed.rest);
    return command;
}

}  // namespace torvel::bbs
