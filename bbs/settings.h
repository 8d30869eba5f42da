// The command line of torvel-bbs: the server's options, or one of the
// sysop's commands (who, time, logoff, last).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bbs/log.h"
#include "common/config.h"
#include "common/language.h"
#include "common/setting_rules.h"
#include "host/chat_view.h"
#include "host/terminal/charset.h"
#include "host/terminal/idle_limit.h"

namespace torvel::bbs {

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::string port = "2323";
};

struct BbsSettings {
    std::vector<ListenAddress> listen = {ListenAddress{}};
    // Empty: no SSH, no browser terminal.
    std::vector<ListenAddress> ssh_listen;
    std::vector<ListenAddress> web_listen;
    // The Host names the browser terminal answers; empty: web_hosts_of's default.
    std::vector<std::string> web_hosts;
    // The accounts and the SSH host key; empty: the drop directory.
    std::string state_dir;
    // A caller without an account may make one at the login.
    bool registration = true;
    // A caller without an account may come in without a password, under a
    // name marked as a guest's.
    bool guests = false;
    int nodes = 12;
    int time_minutes = 60;
    std::int64_t idle_limit_ms = kDefaultIdleLimitMs;
    // How long the charset probe waits for the terminal's answer.
    std::int64_t probe_timeout_ms = 1500;
    // A caller not through the login by then is disconnected; 0 never.
    std::int64_t login_timeout_ms = 60'000;
    // Connections at once from one address; 0 no limit.
    int per_address = 3;
    // New accounts callers make in an hour, from one address and from all; 0 no limit.
    int registrations_per_address_hour = 3;
    int registrations_per_hour = 30;
    // The bits of an IPv6 address the limits take for one address.
    int ipv6_prefix = 64;
    // CP437; besides the system's own names.
    std::vector<std::string> reserved_names;
    std::string text_dir;  // empty: the packaged screens
    std::string own_text_dir;  // the sysop's, looked at first; empty for none
    std::string page_log;
    LogLevel log_level = LogLevel::Info;
    std::string log_file;  // empty: standard output only
    // The view of the chat for callers who have not chosen one.
    ChatView chat_view = ChatView::Classic;
    // Set: the login does not ask.
    std::optional<Language> language;
    std::optional<Charset> charset;
};

// Where the accounts and the SSH host key are kept.
std::string state_dir_of(const BbsSettings& settings);

// The names given, else the web listen addresses (not 0.0.0.0 or ::) and the
// loopback names.
std::vector<std::string> web_hosts_of(const BbsSettings& settings);

// The settings the config file gives, the rest as the defaults are.
BbsSettings settings_from_config(const ConfigValues& config);

struct BbsCommand {
    enum class Kind { Serve, Sysop, Help, Version } kind = Kind::Serve;
    BbsSettings settings;
    std::vector<std::string> words;  // the sysop command and its arguments
    std::string error;               // a usage error
    std::string output;              // what --help or --version print
};

// The sysop's command is checked here too, so that a mistyped one is a
// usage error before anything is looked at.
// The options change `base`, the settings from the config file.
BbsCommand parse_bbs_command(const std::vector<std::string>& argv, const BbsSettings& base = {});

}  // namespace torvel::bbs
