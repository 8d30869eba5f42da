/*
 * Turns a command line into the settled values a session starts with, in two stages.
 * parse_host_options declares the options with callbacks that fill a HostOptions, leaving unset
 * whatever was not given. resolve_caller then merges these with the drop file, the config file and
 * built-in defaults into CallerValues. It reads configuration(), so the config file has to be
 * loaded between the two calls. Both stages report a problem as text in `error`, which must be
 * looked at before the rest of the result.
 */
#include "host/options.h"

#include <cstdint>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/config.h"
#include "common/setting_rules.h"
#include "common/node.h"
#include "host/door/dropfile.h"

namespace torvel {
namespace {

// Minutes the caller has left: what drop files are clamped to, 0 included,
// since a drop file may say the time is up.
constexpr NumberRange kCallerMinutes{0, kMaxDropFileMinutes};

// Programs without an entry get the general sentence, so a new one still has help text before it
// is added here.
std::string program_summary(const std::string& program) {
    static const std::map<std::string, std::string> kSummaries = {
        {"torvelchat", "The multi-node chat: callers on other nodes see your typing as you type it."},
        {"vommsg", "Leaves a one-line private message for the caller on another node."},
        {"vogmsg", "Shows the private messages waiting for this node."},
        {"vosget", "Applies a command the sysop dropped for this node."},
    };
    auto found = kSummaries.find(program);
    return found != kSummaries.end() ? found->second : "Runs one program of the Torvel chat for a caller.";
}

// The statuses listed here are returned by run_program and have to be changed together with it.
constexpr const char* kHostFooter =
    "A first argument beginning with \"e\" means English, none German.\n"
    "TORVEL_DROP_DIR names the drop directory all nodes share (default: the\n"
    "config file's drop_dir, else /tmp/).\n"
    "Exit status: 0 the caller left or hung up, 1 an unexpected error, 2 a bad\n"
    "command line or refused at start, 3 the host ended the session (hang up).";

// One of `names`, each with what it stands for.
template <typename T>
CommandLine::Take one_of(std::initializer_list<std::pair<const char*, T>> names, const std::string& listed,
                         std::function<void(T)> store) {
    // Copied because the array behind an initializer_list is gone once the declaring call ends,
    // while the returned callback runs later, during parsing.
    std::vector<std::pair<std::string, T>> known(names.begin(), names.end());
    return [known, listed, store](const std::string& value) {
        for (const auto& [name, meaning] : known)
            if (value == name) {
                store(meaning);
                return std::string();
            }
        // A callback answers with an empty string to accept a value and with the complaint to
        // refuse it. Matching is exact: --charset UTF8 gives "must be cp437 or utf8, not UTF8".
        return "must be " + listed + ", not " + value;
    };
}

// The callbacks keep a reference to `o`, so it must outlive the parse. Defaults named in the help
// texts are not stored here: an unset field is how resolve_caller knows that the drop file or the
// config file may supply the value.
void declare_host_options(CommandLine& cli, HostOptions& o) {
    constexpr NumberRange kNodes{1, kHighestNode};
    cli.add_number("--node", "N", kNodes, "",
                   "node number, " + range_text(kNodes) + " (the chat reaches 1 to 12)",
                   [&o](long long n) { o.node = static_cast<int>(n); });
    cli.add_value("--user", "NAME", "the caller's name", [&o](const std::string& name) {
        // Names are held as code page 437 from here on; under a locale that is not UTF-8 the bytes
        // are taken as they come. Length and characters are checked later, in resolve_caller,
        // where a drop file's name passes the same test.
        o.user = locale_is_utf8() ? utf8_to_cp437(name) : name;
        return std::string();
    });
    // The upper bound is what the 32-bit field holds, so the cast loses nothing.
    cli.add_number("--speed", "BPS", {1, UINT32_MAX}, "", "the speed the info screen shows (default 38400)",
                   [&o](long long n) { o.speed = static_cast<std::uint32_t>(n); });
    cli.add_number("--time", "MIN", kCallerMinutes, "minutes",
                   "minutes the caller has left, " + range_text(kCallerMinutes) + " (default 60)",
                   [&o](long long n) { o.time_minutes = static_cast<int>(n); });
    cli.add_value("--dropfile", "PATH", "a drop file (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF),\nor its folder",
                  store_in(o.dropfile));
    cli.add_value(
        "--charset", "cp437|utf8",
        "what the caller's terminal speaks (default: cp437\nwith a drop file, else the locale's)",
        one_of<Charset>({{"cp437", Charset::Cp437}, {"utf8", Charset::Utf8}, {"utf-8", Charset::Utf8}},
                        "cp437 or utf8", [&o](Charset c) { o.charset = c; }));
    cli.add_value("--text-dir", "DIR", "the text screens (default: text/ beside the program)",
                  store_in(o.text_dir));
    cli.add_value(
        "--io", "auto|stdio|socket", "the caller's stream under a BBS (default auto)",
        one_of<IoMode>({{"auto", IoMode::Auto}, {"stdio", IoMode::Stdio}, {"socket", IoMode::Socket}},
                       "auto, stdio or socket", [&o](IoMode m) { o.io = m; }));
    cli.add_number("--idle", "SECONDS", kIdleSecondsRange, "seconds",
                   "end the session after this long without a key\n(default 600; 0 never)",
                   [&o](long long n) { o.idle_seconds = n; });
    cli.add_value("--page-log", "FILE", "also append each page of the sysop to FILE",
                  [&o](const std::string& file) {
                      // Refused because resolve_caller reads an empty page_log as not given and
                      // would quietly use the config file's instead.
                      if (file.empty()) return std::string("give a file");
                      o.page_log = file;
                      return std::string();
                  });
    cli.add_value("--view", "classic|tidy", "how the chat shows itself (default classic)",
                  one_of<ChatView>({{"classic", ChatView::Classic}, {"tidy", ChatView::Tidy}}, "classic or tidy",
                                   [&o](ChatView v) { o.view = v; }));
    cli.add_value("--config", "FILE", "the config file (default " + default_config_path() + ")",
                  store_in(o.config));
}

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ParsedOptions parse_host_options(const std::vector<std::string>& argv, std::string program) {
    // Help names the program as it was called: "/usr/bin/vommsg" becomes "vommsg", which is also
    // the key program_summary looks up.
    if (program.empty()) program = argv.empty() ? "torvel" : base_name(argv.front());
    ParsedOptions result;
    CommandLine cli(program, program_summary(program), "[OPTIONS] [--] [e]");
    cli.app().footer(kHostFooter);
    declare_host_options(cli, result.options);
    cli.take_rest();
    ParsedCommandLine parsed = cli.parse(argv);
    // A run leaves both texts empty. Any kind besides a run or a usage error carries text to
    // print, and the caller stops after printing it.
    if (parsed.kind == ParsedCommandLine::Kind::UsageError)
        result.error = parsed.text;
    else if (parsed.kind != ParsedCommandLine::Kind::Run)
        result.output = parsed.text;
    result.options.extension_args = std::move(parsed.rest);
    return result;
}

// One byte is one character in code page 437, so size() counts characters. The loop variable must
// be unsigned: as a signed char, 0x81 would be negative, fall below 32 and be refused.
bool is_valid_user_name(const std::string& cp437) {
    if (cp437.empty() || cp437.size() > 35) return false;
    for (unsigned char c : cp437)
        if (c < 32 || c == 127) return false;
    return true;
}

std::string program_dir() {
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. On
    // failure the current directory stands in for the program's.
    ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return ".";
    std::string path(buffer, static_cast<std::size_t>(got));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string packaged_text_dir() {
    const std::string here = program_dir();
    struct stat st {};
    if (::stat((here + "/text").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return here + "/text";
    // Returned without a check that it exists. It is relative to the program: from /usr/bin it
    // reads /usr/bin/../share/torvel/text.
    return here + "/../share/torvel/text";
}

// Any config value other than "tidy", an empty one included, means classic.
ChatView chat_view_from(const std::optional<ChatView>& option, const ConfigValues& config) {
    if (option) return *option;
    return config.view == "tidy" ? ChatView::Tidy : ChatView::Classic;
}

ResolvedCaller resolve_caller(const HostOptions& o) {
    ResolvedCaller r;
    CallerValues& v = r.values;
    // Options win over the drop file, value by value.
    HostOptions merged = o;
    // The sources let a range or name error point at the place the value really came from;
    // `missing` does the same for values nobody gave.
    std::string node_source = "--node", name_source = "--user", missing;
    if (!o.dropfile.empty()) {
        DropFileResult drop = read_drop_file(o.dropfile, o.node);
        if (!drop.error.empty()) {
            r.error = "--dropfile: " + drop.error;
            return r;
        }
        // Both sources must be settled before the merge below, which fills the very fields tested
        // here.
        if (!merged.node) node_source = "--dropfile: " + drop.path;
        if (!merged.user) name_source = "--dropfile: " + drop.path;
        if (!merged.node) merged.node = drop.values.node;
        if (!merged.user) merged.user = drop.values.name;
        if (!merged.speed) merged.speed = drop.values.speed;
        if (!merged.time_minutes) merged.time_minutes = drop.values.time_minutes;
        v.door = true;
        // A handle is taken only from a DOOR32.SYS with a nonzero comm type; otherwise
        // named_handle stays -1.
        if (drop.values.kind == DropFileKind::Door32Sys && drop.values.comm_type != 0)
            v.named_handle = drop.values.handle;
        missing = "--dropfile: " + drop.path + " gives ";
    }
    if (!merged.node) {
        r.error = see_help(missing + "no node number: give --node N");
        return r;
    }
    // Checked after the merge, so a number from a drop file meets the same limits as one from
    // --node.
    if (*merged.node < 1 || *merged.node > kHighestNode) {
        r.error = node_source + ": node numbers run from 1 to " + std::to_string(kHighestNode) + ", not " +
                  std::to_string(*merged.node);
        return r;
    }
    v.node = *merged.node;
    if (!merged.user) {
        r.error = see_help(missing + "no caller name: give --user NAME");
        return r;
    }
    if (!is_valid_user_name(*merged.user)) {
        r.error = name_source + ": a name has 1 to 35 printable characters";
        return r;
    }
    v.name = *merged.user;
    if (merged.speed) v.speed = *merged.speed;
    // Presence is tested, not the value: --time 0 stays 0 and does not turn into the default 60.
    if (merged.time_minutes) v.time_minutes = *merged.time_minutes;
    // BBS software translates for its UTF-8 callers itself.
    if (o.charset)
        v.charset = *o.charset;
    else if (!o.dropfile.empty())
        v.charset = Charset::Cp437;
    else
        v.charset = locale_is_utf8() ? Charset::Utf8 : Charset::Cp437;
    // The config file fills in what neither the options nor a drop file gave.
    const ConfigValues& config = configuration();
    // From here on the drop file has no say: the option wins, then the config file, then the
    // packaged screens.
    v.text_dir = !o.text_dir.empty() ? o.text_dir : config.text_dir.value_or(packaged_text_dir());
    if (!config.path.empty()) v.own_text_dir = config.own_text_dir();
    v.io = o.io;
    // An explicit 0 counts as given and overrides the config file. Seconds become milliseconds,
    // 600 giving 600000; LL keeps the config file's product in 64 bits. With neither given,
    // kDefaultIdleLimitMs stays.
    if (o.idle_seconds)
        v.idle_limit_ms = *o.idle_seconds * 1000;
    else if (config.idle_seconds)
        v.idle_limit_ms = *config.idle_seconds * 1000LL;
    v.page_log = !o.page_log.empty() ? o.page_log : config.page_log.value_or("");
    v.view = chat_view_from(o.view, config);
    return r;
}

}  // namespace torvel
