/*
 * Reads an INI settings file into one ConfigValues for the whole process, refusing the file at its
 * first fault with path, line number and reason. load_configuration picks the path from the
 * command line or the default place, read_config runs inih over the file, and the result replaces
 * the shared values only if no error came back. inih pulls lines through read_line and hands
 * settings to take_setting, which finds the checker for "section.name" in the settings() table and
 * lets it store the value. Both callbacks share one Reading, whose line count ties a refused value
 * to its place in the file. load_configuration has to run before configuration() can show anything
 * from a file.
 */
#include "common/config.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <functional>
#include <ini.h>
#include <map>
#include <string_view>
#include <sys/stat.h>

#include "common/environment.h"
#include "common/number.h"
#include "common/setting_rules.h"

#ifndef TORVEL_SYSCONFDIR
// A build may define another directory; it has to be a narrow string, as default_config_path()
// builds a std::string from it.
#define TORVEL_SYSCONFDIR "/etc"
#endif

namespace torvel {
namespace {

// Written only by load_configuration, so a file that fails halfway leaves no part of itself here.
ConfigValues loaded;

// Shorter than a /48, one site's usual network, would lump strangers together.
constexpr NumberRange kIpv6PrefixRange{48, 128};

using Store = std::function<std::string(ConfigValues&, const std::string& value)>;

// Like every Store maker here, returns a checker that gives an empty string once the value is
// kept, or the reason it was refused with the field untouched. `unit` is captured as a bare
// pointer and must outlive the table, which string literals do. The range has to lie within int,
// because the parsed number is cast down to it.
Store number(std::optional<int> ConfigValues::*field, NumberRange range, const char* unit) {
    return [field, range, unit](ConfigValues& c, const std::string& value) {
        auto n = parse_number(value, range);
        if (!n) return number_refused(unit, range, value);
        c.*field = static_cast<int>(*n);
        return std::string();
    };
}

// An empty value is refused, so a field set through here never holds an empty string.
Store text(std::optional<std::string> ConfigValues::*field) {
    return [field](ConfigValues& c, const std::string& value) {
        if (value.empty()) return std::string("empty; leave the line out for the default");
        c.*field = value;
        return std::string();
    };
}

// The match is exact, case included: for yes and no, "Yes" is refused with "must be one of yes,
// no, not Yes". The word itself is stored, so readers of a yes/no setting compare strings.
Store one_of(std::optional<std::string> ConfigValues::*field, std::vector<std::string> names) {
    return [field, names](ConfigValues& c, const std::string& value) {
        for (const std::string& name : names)
            if (value == name) {
                c.*field = value;
                return std::string();
            }
        std::string listed;
        for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
        return "must be one of " + listed + ", not " + value;
    };
}

Store scan_interval(std::optional<int> ConfigValues::*field) {
    return [field](ConfigValues& c, const std::string& value) {
        auto ms = parse_scan_ms(value);
        if (!ms) return scan_ms_refused(value);
        c.*field = *ms;
        return std::string();
    };
}

// One or more ADDR:PORT, separated by blanks or commas.
Store addresses(std::optional<std::string> ConfigValues::*field) {
    // Checks only: the split host and port are dropped and the value is kept as written, so
    // whoever uses the field has to split it again. One bad word refuses the whole list.
    return [field](ConfigValues& c, const std::string& value) {
        std::vector<std::string> words = list_words(value);
        if (words.empty()) return std::string("give ADDR:PORT, or several");
        for (const std::string& word : words) {
            std::string host, port;
            if (!split_listen_address(word, host, port)) return "not ADDR:PORT: " + word;
        }
        c.*field = value;
        return std::string();
    };
}

// A name, an IPv4 address, or an IPv6 one with or without brackets; no port.
bool is_host_name(std::string_view word) {
    // "[::1]" becomes "::1" before the checks below.
    if (word.size() >= 2 && word.front() == '[' && word.back() == ']') word = word.substr(1, word.size() - 2);
    // A colon means IPv6 or nothing, which is also how a port is refused: "example.org:80" goes to
    // inet_pton and fails there.
    if (word.find(':') != std::string_view::npos) {
        in6_addr ignored{};
        return ::inet_pton(AF_INET6, std::string(word).c_str(), &ignored) == 1;
    }
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// One or more host names, separated by blanks or commas.
Store host_names(std::optional<std::string> ConfigValues::*field) {
    return [field](ConfigValues& c, const std::string& value) {
        std::vector<std::string> words = list_words(value);
        if (words.empty()) return std::string("give a host name, or several");
        for (const std::string& word : words)
            if (!is_host_name(word)) return "not a host name without a port: " + word;
        c.*field = value;
        return std::string();
    };
}

Store names(std::optional<std::string> ConfigValues::*field) {
    return [field](ConfigValues& c, const std::string& value) {
        // A value of nothing but commas and blanks yields no names and is refused like an empty
        // one.
        if (comma_list(value).empty()) return std::string("give a name, or several separated by commas");
        c.*field = value;
        return std::string();
    };
}

// Every setting there is, by section and name.
const std::map<std::string, Store>& settings() {
    // A setting missing here is refused as unknown, so a new one needs its row as well as its
    // field. Built on first use and kept, since the lookups hold iterators into it.
    static const std::map<std::string, Store> kSettings = {
        {"bbs.listen", addresses(&ConfigValues::listen)},
        {"bbs.nodes", number(&ConfigValues::nodes, kLinesRange, "lines")},
        {"bbs.time", number(&ConfigValues::time_minutes, kBbsMinutesRange, "minutes")},
        {"bbs.login_timeout", number(&ConfigValues::login_timeout_seconds, kIdleSecondsRange, "seconds")},
        {"bbs.per_address", number(&ConfigValues::per_address, kPerAddressRange, "connections")},
        {"bbs.language", one_of(&ConfigValues::language, {"en", "de"})},
        {"bbs.charset", one_of(&ConfigValues::charset, {"auto", "cp437", "utf8"})},
        {"bbs.state_dir", text(&ConfigValues::state_dir)},
        {"bbs.ssh_listen", addresses(&ConfigValues::ssh_listen)},
        {"bbs.web_listen", addresses(&ConfigValues::web_listen)},
        {"bbs.registration", one_of(&ConfigValues::registration, {"yes", "no"})},
        {"bbs.guests", one_of(&ConfigValues::guests, {"yes", "no"})},
        {"bbs.registrations_per_address_hour",
         number(&ConfigValues::registrations_per_address_hour, kRegistrationsRange, "accounts")},
        {"bbs.registrations_per_hour", number(&ConfigValues::registrations_per_hour, kRegistrationsRange, "accounts")},
        {"bbs.ipv6_prefix", number(&ConfigValues::ipv6_prefix, kIpv6PrefixRange, "bits")},
        {"bbs.reserved_names", names(&ConfigValues::reserved_names)},
        {"web.hosts", host_names(&ConfigValues::web_hosts)},
        {"node.drop_dir", text(&ConfigValues::drop_dir)},
        {"node.scan_ms", scan_interval(&ConfigValues::scan_ms)},
        {"node.text_dir", text(&ConfigValues::text_dir)},
        {"node.idle", number(&ConfigValues::idle_seconds, kIdleSecondsRange, "seconds")},
        {"node.page_log", text(&ConfigValues::page_log)},
        {"log.level", one_of(&ConfigValues::log_level, {"error", "warning", "info", "debug"})},
        {"log.file", text(&ConfigValues::log_file)},
        {"chat.macros", text(&ConfigValues::macros)},
        {"chat.view", one_of(&ConfigValues::view, {"classic", "tidy"})},
        {"link.node", number(&ConfigValues::link_node, kLinkNodeRange, "node")},
        {"link.board", text(&ConfigValues::link_board)},
        {"link.hub", text(&ConfigValues::link_hub)},
        {"link.user", text(&ConfigValues::link_user)},
        {"link.password_file", text(&ConfigValues::link_password_file)},
        {"link.ca_file", text(&ConfigValues::link_ca_file)},
        {"link.ban", text(&ConfigValues::link_ban)},
        {"link.heartbeat", number(&ConfigValues::link_heartbeat_seconds, kHeartbeatSecondsRange, "seconds")},
        {"link.kind", one_of(&ConfigValues::link_kind, {"nats", "mrc"})},
        {"link.mrc_host", text(&ConfigValues::link_mrc_host)},
        {"link.mrc_port", number(&ConfigValues::link_mrc_port, kPortRange, "port")},
        {"link.mrc_tls", one_of(&ConfigValues::link_mrc_tls, {"yes", "no"})},
        {"link.room", text(&ConfigValues::link_room)},
        {"link.description", text(&ConfigValues::link_description)},
    };
    return kSettings;
}

// What inih's buffer holds of a line, its newline included.
constexpr int kLongestLine = 198;

// State shared by both inih callbacks during one read_config call. `problem` keeps the first fault
// found here, and `problem_line` means something only while `problem` is set.
struct Reading {
    ConfigValues values;
    FILE* file = nullptr;
    int line = 0;  // the one being read
    std::string problem;
    int problem_line = 0;
    std::set<std::string> seen;  // section.name of the settings so far
};

// Lines are handed to inih one by one, so that a setting refused is known by
// its line; inih reports the first line it found wrong, ours or its own.
char* read_line(char* buffer, int size, void* stream) {
    // Counts in step with inih's own line number, one call for each line, which lets read_config
    // compare the two.
    auto* reading = static_cast<Reading*>(stream);
    ++reading->line;
    char* got = std::fgets(buffer, size, reading->file);
    // inih would take the rest of a longer line as a line of its own.
    if (got && std::strlen(got) == static_cast<std::size_t>(size - 1) && got[size - 2] != '\n' &&
        !std::feof(reading->file)) {
        if (reading->problem.empty()) {
            reading->problem = "a line of more than " + std::to_string(kLongestLine) + " characters";
            reading->problem_line = reading->line;
        }
        // A null pointer looks like the end of the file to inih, so parsing stops here without
        // inih counting an error.
        return nullptr;
    }
    return got;
}

// Called by inih for each setting; 0 marks the current line as wrong, 1 accepts it.
int take_setting(void* user, const char* section, const char* name, const char* value) {
    auto* reading = static_cast<Reading*>(user);
    // Later settings are passed over once a fault is known; overwriting it would part the message
    // from the first line inih reports.
    if (!reading->problem.empty()) return 1;
    reading->problem_line = reading->line;
    const std::string key = std::string(section) + "." + name;
    auto found = settings().find(key);
    if (found == settings().end()) {
        // inih passes an empty section name until the first [section] header.
        reading->problem = *section ? "unknown setting " + std::string(name) + " in [" + section + "]"
                                    : "setting " + std::string(name) + " outside any [section]";
        return 0;
    }
    // Also an indented line, which inih takes as more of the setting above.
    if (!reading->seen.insert(key).second) {
        reading->problem = key + " set twice";
        return 0;
    }
    std::string why = found->second(reading->values, value);
    if (why.empty()) {
        reading->problem_line = 0;
        return 1;
    }
    reading->problem = key + ": " + why;
    return 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The "text" directory beside the configuration file: "/etc/torvel/torvel.conf" gives
// "/etc/torvel/text", and a path without a slash gives a relative "text".
std::string ConfigValues::own_text_dir() const {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "text" : path.substr(0, slash) + "/text";
}

// On failure only `error` is filled in; settings read before the fault are dropped with `reading`.
ConfigResult read_config(const std::string& path) {
    ConfigResult result;
    Reading reading;
    reading.values.path = path;
    reading.file = std::fopen(path.c_str(), "r");
    if (!reading.file) {
        result.error = path + ": cannot be read";
        return result;
    }
    int line = ::ini_parse_stream(read_line, &reading, take_setting, &reading);
    std::fclose(reading.file);
    // An overlong line ended the parse quietly, so inih returns 0 and the line number comes from
    // read_line.
    if (line == 0 && !reading.problem.empty()) line = reading.problem_line;
    if (line == 0) {
        result.values = std::move(reading.values);
        return result;
    }
    bool ours = !reading.problem.empty() && reading.problem_line == line;
    result.error = path + ":" + std::to_string(line) + ": " +
                   (ours ? reading.problem : "not a setting (NAME = VALUE) or [section]");
    return result;
}

// Splits at commas, trims blanks and tabs around each name and drops empty pieces: "a b, ,c,"
// gives "a b" and "c". Blanks inside a name stay.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // start may equal the size after a final comma, where substr still gives an empty piece;
    // without a further comma it becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t comma = std::min(text.find(',', start), text.size());
        std::string name = text.substr(start, comma - start);
        const std::size_t first = name.find_first_not_of(" \t");
        if (first != std::string::npos) names.push_back(name.substr(first, name.find_last_not_of(" \t") - first + 1));
        start = comma + 1;
    }
    return names;
}

std::string default_config_path() { return std::string(TORVEL_SYSCONFDIR) + "/torvel/torvel.conf"; }

// A path named on the command line is returned unchecked, so a missing file becomes an error in
// read_config. The default is returned only if it exists; otherwise the empty result means no file
// is read.
std::string config_path_from_args(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--") break;
        if (argv[i] == "--config" && i + 1 < argv.size()) return argv[i + 1];
        // 9 is the length of "--config=".
        if (argv[i].rfind("--config=", 0) == 0) return argv[i].substr(9);
    }
    return exists(default_config_path()) ? default_config_path() : std::string();
}

const ConfigValues& configuration() { return loaded; }

// Returns an empty string on success and also when there is no file to read; otherwise the error,
// with the values loaded before still in force.
std::string load_configuration(const std::vector<std::string>& argv) {
    std::string path = config_path_from_args(argv);
    if (path.empty()) return {};
    ConfigResult result = read_config(path);
    if (result.error.empty()) loaded = std::move(result.values);
    return result.error;
}

}  // namespace torvel
