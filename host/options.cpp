#include "host/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "host/dropfile.h"

namespace torvel {
namespace {

std::optional<long long> parse_number(const std::string& text, long long low, long long high) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// Takes "--name VALUE" or "--name=VALUE"; nothing when `arg` is another option.
std::optional<std::string> take_value(const std::vector<std::string>& argv, std::size_t& i,
                                      const std::string& name, std::string& error) {
    const std::string& arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
    if (arg != name) return std::nullopt;
    if (i + 1 < argv.size()) return argv[++i];
    error = name + " needs a value";
    return std::string();
}

std::string apply_option(HostOptions& o, const std::string& name, const std::string& value) {
    if (name == "--node") {
        auto n = parse_number(value, INT_MIN, INT_MAX);
        if (!n) return "--node: not a number: " + value;
        o.node = static_cast<int>(*n);
    } else if (name == "--user") {
        o.user = locale_is_utf8() ? utf8_to_cp437(value) : value;
    } else if (name == "--speed") {
        auto n = parse_number(value, 1, UINT32_MAX);
        if (!n) return "--speed: not a speed from 1 to 4294967295: " + value;
        o.speed = static_cast<std::uint32_t>(*n);
    } else if (name == "--time") {
        auto n = parse_number(value, 0, 32767);
        if (!n) return "--time: not a number of minutes from 0 to 32767: " + value;
        o.time_minutes = static_cast<int>(*n);
    } else if (name == "--dropfile") {
        o.dropfile = value;
    } else if (name == "--charset") {
        if (value == "cp437")
            o.charset = Charset::Cp437;
        else if (value == "utf8" || value == "utf-8")
            o.charset = Charset::Utf8;
        else
            return "--charset: must be cp437 or utf8, not " + value;
    } else if (name == "--text-dir") {
        o.text_dir = value;
    } else if (name == "--io") {
        if (value == "auto")
            o.io = IoMode::Auto;
        else if (value == "stdio")
            o.io = IoMode::Stdio;
        else if (value == "socket")
            o.io = IoMode::Socket;
        else
            return "--io: must be auto, stdio or socket, not " + value;
    } else if (name == "--idle") {
        auto n = parse_number(value, 0, 86400);
        if (!n) return "--idle: seconds from 0 to 86400, not " + value;
        o.idle_seconds = *n;
    } else if (name == "--page-log") {
        if (value.empty()) return "--page-log needs a file";
        o.page_log = value;
    }
    return {};
}

}  // namespace

ParsedOptions parse_host_options(const std::vector<std::string>& argv) {
    static const char* const kValued[] = {"--node",     "--user",    "--speed", "--time",
                                          "--dropfile", "--charset", "--text-dir", "--io",
                                          "--idle",     "--page-log"};
    ParsedOptions result;
    HostOptions& o = result.options;
    std::size_t i = 1;
    for (; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) break;
        bool known = false;
        for (const char* name : kValued) {
            auto value = take_value(argv, i, name, result.error);
            if (!value) continue;
            known = true;
            if (result.error.empty()) result.error = apply_option(o, name, *value);
            if (!result.error.empty()) return result;
            break;
        }
        if (!known) {
            result.error = "unknown option " + arg;
            return result;
        }
    }
    o.extension_args.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())),
                            argv.end());
    return result;
}

bool is_valid_user_name(const std::string& cp437) {
    if (cp437.empty() || cp437.size() > 35) return false;
    for (unsigned char c : cp437)
        if (c < 32 || c == 127) return false;
    return true;
}

std::string program_dir() {
    char buffer[4096];
    ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return ".";
    std::string path(buffer, static_cast<std::size_t>(got));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

ResolvedCaller resolve_caller(const HostOptions& o) {
    ResolvedCaller r;
    CallerValues& v = r.values;
    // Options win over the drop file, value by value.
    HostOptions merged = o;
    std::string node_source = "--node", name_source = "--user", missing;
    if (!o.dropfile.empty()) {
        DropFileResult drop = read_drop_file(o.dropfile, o.node);
        if (!drop.error.empty()) {
            r.error = "--dropfile: " + drop.error;
            return r;
        }
        if (!merged.node) node_source = "--dropfile: " + drop.path;
        if (!merged.user) name_source = "--dropfile: " + drop.path;
        if (!merged.node) merged.node = drop.values.node;
        if (!merged.user) merged.user = drop.values.name;
        if (!merged.speed) merged.speed = drop.values.speed;
        if (!merged.time_minutes) merged.time_minutes = drop.values.time_minutes;
        v.door = true;
        if (drop.values.kind == DropFileKind::Door32Sys && drop.values.comm_type != 0)
            v.named_handle = drop.values.handle;
        missing = "--dropfile: " + drop.path + " gives ";
    }
    if (!merged.node) {
        r.error = missing + "no node number: give --node N";
        return r;
    }
    if (*merged.node < 1 || *merged.node > 191) {
        r.error = node_source + ": node numbers run from 1 to 191, not " + std::to_string(*merged.node);
        return r;
    }
    v.node = *merged.node;
    if (!merged.user) {
        r.error = missing + "no caller name: give --user NAME";
        return r;
    }
    if (!is_valid_user_name(*merged.user)) {
        r.error = name_source + ": a name has 1 to 35 printable characters";
        return r;
    }
    v.name = *merged.user;
    if (merged.speed) v.speed = *merged.speed;
    if (merged.time_minutes) v.time_minutes = *merged.time_minutes;
    // BBS software translates for its UTF-8 callers itself.
    if (o.charset)
        v.charset = *o.charset;
    else if (!o.dropfile.empty())
        v.charset = Charset::Cp437;
    else
        v.charset = locale_is_utf8() ? Charset::Utf8 : Charset::Cp437;
    v.text_dir = o.text_dir.empty() ? program_dir() + "/text" : o.text_dir;
    v.io = o.io;
    if (o.idle_seconds) v.idle_limit_ms = *o.idle_seconds * 1000;
    v.page_log = o.page_log;
    return r;
}

std::string host_usage(const std::string& program) {
    return "usage: " + program +
           " [--node N] [--user NAME] [--speed BPS] [--time MIN] [--dropfile PATH]\n"
           "       [--charset cp437|utf8] [--text-dir DIR] [--io auto|stdio|socket]\n"
           "       [--idle SECONDS] [--page-log FILE] [--help] [--version] [--] [e]\n"
           "  A first argument beginning with \"e\" means English, none German.\n"
           "  TORVEL_DROP_DIR names the drop directory all nodes share (default /tmp/).\n";
}

}  // namespace torvel
