/*
 * Builds the bridge's settings from defaults, the config file's values and the command line, in
 * that order, then checks the result as a whole. Options write into the LinkCommand through
 * references, and the handlers here answer with a complaint or an empty string. Problems end up in
 * the command's `error`, which has to be looked at before the rest is used. read_password_file()
 * stands apart and reads the password from a given file.
 */
#include "link/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/drop_dir.h"
#include "common/file.h"
#include "common/number.h"
#include "common/setting_rules.h"
#include "link/wire.h"

namespace torvel::link {
namespace {

constexpr std::size_t kMaxMrcSite = 30;

constexpr const char* kSummary = "The bridge that links this board's chat with the chats of other boards.";

constexpr const char* kFooter =
    "torvel-link takes one node of the drop directory (12 by default) as the\n"
    "network's node: the board's callers see the other boards' callers type\n"
    "there, and torvel-bbs gives its callers the other nodes. It connects to\n"
    "the hub as the board's user (the password from --password-file, a file\n"
    "others may not read) and keeps trying while the hub is away.\n"
    "setup-stream is the hub operator's step, run once with the hub's admin\n"
    "user: the stream that keeps recent lines for bridges that come late.\n"
    "TORVEL_DROP_DIR names the drop directory (default: the config file's\n"
    "drop_dir, else /tmp/). Exit status: 0 stopped by a signal or done; 1 the\n"
    "hub closed the connection for good, or refused setup-stream; 2 a bad\n"
    "command line or setting, or the node is in use.";

// Fills in only what the config file sets, so the defaults stay for the rest. It must run before
// the options are parsed, or the file would overrule the command line.
void take_config(const ConfigValues& config, LinkCommand& c) {
    if (config.link_node) c.bridge.node = *config.link_node;
    if (config.link_board) c.bridge.board = *config.link_board;
    if (config.link_hub) c.nats.url = *config.link_hub;
    if (config.link_user) c.nats.user = *config.link_user;
    if (config.link_password_file) c.password_file = *config.link_password_file;
    if (config.link_ca_file) c.nats.ca_file = *config.link_ca_file;
    // Seconds to milliseconds, so 5 becomes 5000; the LL makes the product at least 64 bits wide.
    if (config.link_heartbeat_seconds) c.bridge.heartbeat_ms = *config.link_heartbeat_seconds * 1000LL;
    if (config.language) c.bridge.language = *config.language == "de" ? Language::German : Language::English;
    // Nothing is refused in this function: a word other than "mrc" means NATS, as one other than
    // "de" means English and one other than "yes" means no TLS.
    if (config.link_kind) c.engine = *config.link_kind == "mrc" ? LinkCommand::Engine::Mrc : LinkCommand::Engine::Nats;
    if (config.link_mrc_host) c.mrc.host = *config.link_mrc_host;
    if (config.link_mrc_port) c.mrc.port = *config.link_mrc_port;
    if (config.link_mrc_tls) c.mrc.tls = *config.link_mrc_tls == "yes";
    if (config.link_room) c.mrc.room = *config.link_room;
    if (config.link_description) c.mrc.description = *config.link_description;
}

// The handler holds `flag` by reference, so the flag must live until parsing is over. A wrong word
// leaves it as it was.
CommandLine::Take yes_or_no(bool& flag) {
    return [&flag](const std::string& value) {
        if (value != "yes" && value != "no") return "yes or no, not " + value;
        flag = value == "yes";
        return std::string();
    };
}

void declare_mrc_options(CommandLine& cli, LinkCommand& c) {
    cli.add_value("--kind", "nats|mrc", "the network: a NATS hub of torvel-links (default), or Multi Relay Chat",
                  [&c](const std::string& v) {
                      if (v != "nats" && v != "mrc") return "nats or mrc, not " + v;
                      c.engine = v == "mrc" ? LinkCommand::Engine::Mrc : LinkCommand::Engine::Nats;
                      // Spelled out as std::string because the lambda's return type is deduced,
                      // and {} would give it none.
                      return std::string();
                  });
    cli.add_value("--mrc-host", "HOST", "the MRC hub", store_in(c.mrc.host));
    cli.add_number("--mrc-port", "PORT", kPortRange, "port", "its port (default 5000; TLS usually 5001)",
                   [&c](long long n) { c.mrc.port = static_cast<int>(n); });
    cli.add_value("--mrc-tls", "yes|no", "TLS to the MRC hub (default no)", yes_or_no(c.mrc.tls));
    cli.add_value("--room", "ROOM", "the MRC room the callers are in (default lobby)", store_in(c.mrc.room));
    cli.add_value("--description", "TEXT", "the board, as MRC lists it", store_in(c.mrc.description));
    cli.add_number("--mrc-keepalive", "SECONDS", kHeartbeatSecondsRange, "seconds",
                   "how often each caller tells the MRC hub it is there (default 60)",
                   [&c](long long n) { c.mrc.keepalive_ms = n * 1000; });
    cli.add_number("--mrc-silence", "SECONDS", {1, 3600}, "seconds",
                   "an MRC hub silent this long counts as gone (default 180)",
                   [&c](long long n) { c.mrc.silence_ms = n * 1000; });
}

void declare_options(CommandLine& cli, LinkCommand& c, std::string& bans) {
    cli.add_number("--node", "N", kLinkNodeRange, "node", "the network's node (default 12)",
                   [&c](long long n) { c.bridge.node = static_cast<int>(n); });
    cli.add_value("--board", "NAME", "this board's name on the network (A-Z a-z 0-9 _ -, up to 32)",
                  store_in(c.bridge.board));
    cli.add_value("--hub", "URL", "the hub, tls://HOST:PORT (default tls://127.0.0.1:4222)", store_in(c.nats.url));
    cli.add_value("--user", "NAME", "the board's user at the hub (default: the board's name)",
                  store_in(c.nats.user));
    cli.add_value("--password-file", "FILE", "the user's password, one line", store_in(c.password_file));
    cli.add_value("--ca-file", "FILE", "the hub's certificate authority (default: the system's)",
                  store_in(c.nats.ca_file));
    // Only the text is collected here; check() turns it into the ban list, so a list from the
    // config file meets the same test.
    cli.add_value("--ban", "LIST", "boards and user@board whose text is not shown, comma-separated",
                  store_in(bans));
    cli.add_number("--heartbeat", "SECONDS", kHeartbeatSecondsRange, "seconds",
                   "how often the board says who is here (default 5)",
                   [&c](long long n) { c.bridge.heartbeat_ms = n * 1000; });
    cli.add_value("--language", "en|de", "the bridge's own lines in the room (default: [bbs] language, else en)",
                  [&c](const std::string& v) {
                      if (v != "en" && v != "de") return "en or de, not " + v;
                      c.bridge.language = v == "de" ? Language::German : Language::English;
                      return std::string();
                  });
    // The value is not used here: the config's settings reach parse_link_command() already read.
    // The entry makes the option known to the parser.
    cli.add_value("--config", "FILE", "the config file (default " + default_config_path() + ")",
                  [](const std::string&) { return std::string(); });
    declare_mrc_options(cli, c);
    cli.add_command("setup-stream", "[--keep-minutes M] [--keep-lines N]",
                    "as the hub's admin: make the stream of recent lines\n(kept 60 minutes, 1000 lines by default)");
}

// setup-stream's own words.
std::string take_stream_words(const std::vector<std::string>& words, LinkCommand& c) {
    // From 1 minute up to a week (10080), and from 1 line up to a million.
    static constexpr NumberRange kMinutes{1, 7 * 24 * 60}, kLines{1, 1'000'000};
    // Word 0 is the command itself, and the rest go in pairs: "--keep-minutes 90" at 1 and 2 sets
    // keep_minutes to 90. If a word is given twice, its last number counts.
    for (std::size_t i = 1; i < words.size(); i += 2) {
        const bool minutes = words[i] == "--keep-minutes";
        if (!minutes && words[i] != "--keep-lines") return "setup-stream takes no " + words[i];
        if (i + 1 == words.size()) return words[i] + " needs a number";
        auto n = parse_number(words[i + 1], minutes ? kMinutes : kLines);
        if (!n) return number_refused(minutes ? "minutes" : "lines", minutes ? kMinutes : kLines, words[i + 1]);
        (minutes ? c.keep_minutes : c.keep_lines) = *n;
    }
    return {};
}

// Returns the first complaint, or an empty string once the settings that follow from others are
// filled in. When serving, the board's name is tested before it is copied into the hub's settings
// below.
std::string check(LinkCommand& c, const std::string& bans) {
    // setup-stream may run without a board name, so only serving is held to this.
    if (c.kind == LinkCommand::Kind::Serve && !valid_board_name(c.bridge.board))
        return c.bridge.board.empty() ? "give the board's name (--board or board in [link])"
                                      : "a board's name is 1 to 32 of A-Z a-z 0-9 _ -, not " + c.bridge.board;
    if (c.engine == LinkCommand::Engine::Mrc && c.kind == LinkCommand::Kind::Serve) {
        if (c.mrc.host.empty()) return "an MRC link needs the hub (--mrc-host or mrc_host in [link])";
        // The board is the site's name there, which MRC takes up to 30 long.
        if (c.bridge.board.size() > kMaxMrcSite)
            return "a board's name on MRC is at most " + std::to_string(kMaxMrcSite) + " long, not " + c.bridge.board;
    }
    // rfind() with position 0 matches only at the start, so this is a prefix test. MRC links and
    // setup-stream pass through it as well.
    if (c.nats.url.rfind("tls://", 0) != 0 && c.nats.url.rfind("nats://", 0) != 0)
        return "the hub is tls://HOST:PORT or nats://HOST:PORT, not " + c.nats.url;
    // The URL goes into the log; the password never does.
    if (c.nats.url.find('@') != std::string::npos)
        return "no user or password in the hub's URL: --user, and the password in --password-file";
    if (std::string why = BanList::parse(bans, c.bridge.bans); !why.empty()) return "--ban: " + why;
    c.nats.board = c.bridge.board;
    // Board "north" with no user given logs in as "north"; a user from the file or an option
    // stays.
    if (c.nats.user.empty()) c.nats.user = c.bridge.board;
    return {};
}

}  // namespace

LinkCommand parse_link_command(const std::vector<std::string>& argv, const ConfigValues& config) {
    LinkCommand command;
    take_config(config, command);
    // A copy that --ban can write to; like `command`, it has to live until parse() is done.
    std::string bans = config.link_ban.value_or("");
    CommandLine cli("torvel-link", kSummary, "[OPTIONS] | setup-stream [--keep-minutes M] [--keep-lines N]");
    cli.app().footer(kFooter);
    declare_options(cli, command, bans);
    ParsedCommandLine parsed = cli.parse(argv);
    using Kind = ParsedCommandLine::Kind;
    switch (parsed.kind) {
    case Kind::UsageError:
        command.error = parsed.text;
        return command;
    case Kind::Help:
    case Kind::Version:
        // Help and version return before check(), so they work even when settings are absent or
        // wrong.
        command.kind = parsed.kind == Kind::Help ? LinkCommand::Kind::Help : LinkCommand::Kind::Version;
        command.output = parsed.text;
        return command;
    case Kind::Run:
        break;
    }
    if (!parsed.rest.empty()) {
        if (parsed.rest.front() != "setup-stream") {
            command.error = "unknown command " + parsed.rest.front();
            return command;
        }
        command.kind = LinkCommand::Kind::SetUpStream;
        command.error = take_stream_words(parsed.rest, command);
        if (!command.error.empty()) return command;
    }
    // take_stream_words() looked only at its own words, so the hub's URL and the bans are still
    // checked for setup-stream.
    command.error = check(command, bans);
    return command;
}

// Returns the password, or an empty string with the reason in `error`. On success `error` is not
// touched, so pass it in empty.
std::string read_password_file(const std::string& path, std::string& error) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link; O_CLOEXEC closes the
    // descriptor when another program is executed.
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // fstat() asks the open descriptor, not the path, so the file tested is the one read.
    // Directories and devices are refused.
    if (!file.is_open() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": cannot be read";
        return {};
    }
    // Only the read bit for others counts: mode 0640 passes, 0644 is refused.
    if (st.st_mode & S_IROTH) {
        error = path + ": others may read it (chmod o-r " + path + ")";
        return {};
    }
    std::string text = read_at_most(file, 4096);
    // Cut at the first line end of either kind, so "abc\r\n" gives "abc", and a file that starts
    // with an empty line holds no password. Blanks stay part of the password.
    if (auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
    if (text.empty()) error = path + ": holds no password";
    return text;
}

}  // namespace torvel::link
