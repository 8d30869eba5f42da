#include "host/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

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
    }
    return {};
}

}  // namespace

ParsedOptions parse_host_options(const std::vector<std::string>& argv) {
    static const char* const kValued[] = {"--node",     "--user",    "--speed",   "--time",
                                          "--dropfile", "--charset", "--text-dir"};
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
    if (!o.dropfile.empty()) {
        r.error = "--dropfile: drop files are not read by this build";
        return r;
    }
    if (!o.node) {
        r.error = "no node number: give --node N";
        return r;
    }
    if (*o.node < 1 || *o.node > 191) {
        r.error = "--node: node numbers run from 1 to 191, not " + std::to_string(*o.node);
        return r;
    }
    v.node = *o.node;
    if (!o.user) {
        r.error = "no caller name: give --user NAME";
        return r;
    }
    if (!is_valid_user_name(*o.user)) {
        r.error = "--user: a name has 1 to 35 printable characters";
        return r;
    }
    v.name = *o.user;
    if (o.speed) v.speed = *o.speed;
    if (o.time_minutes) v.time_minutes = *o.time_minutes;
    v.charset = o.charset ? *o.charset : locale_is_utf8() ? Charset::Utf8 : Charset::Cp437;
    v.text_dir = o.text_dir.empty() ? program_dir() + "/text" : o.text_dir;
    return r;
}

std::string host_usage(const std::string& program) {
    return "usage: " + program +
           " [--node N] [--user NAME] [--speed BPS] [--time MIN] [--dropfile PATH]\n"
           "       [--charset cp437|utf8] [--text-dir DIR] [--help] [--version] [--] [e]\n"
           "  A first argument beginning with \"e\" means English, none German.\n"
           "  TORVEL_DROP_DIR names the drop directory all nodes share (default /tmp/).\n";
}

}  // namespace torvel
