// The one config file every program reads (INI, by inih), so that the
// server, its nodes, the doors and the sysop's commands agree. A setting
// the file leaves out keeps the program's default; an option on the
// command line, and the environment's TORVEL_ variables, win over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/number.h"

namespace torvel {

// New accounts an hour, on the command line as in the file.
inline constexpr NumberRange kRegistrationsRange{0, 10'000};

struct ConfigValues {
    std::string path;  // the file these came from; empty when none was read

    // [bbs]: torvel-bbs itself.
    std::optional<std::string> listen;
    std::optional<int> nodes;
    std::optional<int> time_minutes;
    std::optional<int> login_timeout_seconds;
    std::optional<int> per_address;
    std::optional<std::string> language;  // "en" or "de": asked no more at the login
    std::optional<std::string> charset;   // "auto", "cp437" or "utf8"
    std::optional<std::string> state_dir;     // the accounts and the SSH host key
    std::optional<std::string> ssh_listen;    // none: no SSH
    std::optional<std::string> web_listen;    // none: no browser terminal
    std::optional<std::string> registration;  // "yes" or "no": new callers make an account at the login
    std::optional<std::string> guests;        // "yes" or "no": callers without an account, marked
    std::optional<int> registrations_per_address_hour;  // new accounts from one address in an hour
    std::optional<int> registrations_per_hour;          // new accounts from all addresses in an hour
    std::optional<int> ipv6_prefix;                     // the bits of an IPv6 address that are one caller's
    std::optional<std::string> reserved_names;          // names nobody may take at the login, by commas

    // [web]: the browser terminal.
    std::optional<std::string> web_hosts;  // the Host names it answers

    // [node]: every program's host.
    std::optional<std::string> drop_dir;
    std::optional<int> scan_ms;
    std::optional<std::string> text_dir;
    std::optional<int> idle_seconds;
    std::optional<std::string> page_log;

    // [log]: torvel-bbs's log.
    std::optional<std::string> log_level;  // "error", "warning", "info" or "debug"
    std::optional<std::string> log_file;   // as well as standard output

    // [chat]
    std::optional<std::string> macros;  // the sysop's macro tables
    std::optional<std::string> view;    // "classic" or "tidy"

    // [link]: torvel-link, the bridge to the other boards.
    std::optional<int> link_node;                   // the network's node in the drop directory
    std::optional<std::string> link_board;          // this board's name on the network
    std::optional<std::string> link_hub;            // the hub's URL
    std::optional<std::string> link_user;           // the board's user at the hub
    std::optional<std::string> link_password_file;  // its password, in a file of its own
    std::optional<std::string> link_ca_file;        // the hub's certificate authority
    std::optional<std::string> link_ban;            // boards and user@board not shown
    std::optional<int> link_heartbeat_seconds;
    std::optional<std::string> link_kind;         // "nats" or "mrc"
    std::optional<std::string> link_mrc_host;     // the MRC hub
    std::optional<int> link_mrc_port;
    std::optional<std::string> link_mrc_tls;      // "yes" or "no"
    std::optional<std::string> link_room;         // the MRC room
    std::optional<std::string> link_description;  // the board, as MRC lists it

    // The sysop's own text screens: the text folder beside the file.
    std::string own_text_dir() const;
};

struct ConfigResult {
    ConfigValues values;
    std::string error;  // "FILE:LINE: what is wrong", or empty
};

ConfigResult read_config(const std::string& path);

// Where the programs look for the file when --config does not say:
// torvel.conf in the installed tree's torvel configuration folder, if it is
// there.
std::string default_config_path();

// The names of a list separated by commas (names may hold blanks), each
// without blanks at its ends; empty ones left out.
std::vector<std::string> comma_list(const std::string& text);

// `--config FILE` or `--config=FILE` before any "--", else the default
// path when that file exists, else empty.
std::string config_path_from_args(const std::vector<std::string>& argv);

// What this process runs with: read once at start.
const ConfigValues& configuration();
// Reads the file `argv` names, or the default one; the error line, or empty.
std::string load_configuration(const std::vector<std::string>& argv);

}  // namespace torvel
