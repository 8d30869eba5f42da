#include "bbs/settings.h"

#include "bbs/number.h"
#include "common/node.h"

namespace torvel::bbs {
namespace {

bool is_sysop_command(const std::string& word) {
    return word == "who" || word == "time" || word == "logoff";
}

}  // namespace

bool split_listen_address(const std::string& text, std::string& host, std::string& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string h = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;
    auto number = parse_number(p, 0, 65535);
    if (!number) return false;
    // No address means the safe one, as with no --listen at all.
    host = h.empty() ? "127.0.0.1" : h;
    port = std::to_string(*number);
    return true;
}

BbsCommand parse_bbs_command(const std::vector<std::string>& argv) {
    BbsCommand command;
    BbsSettings& s = command.settings;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (is_sysop_command(arg)) {
            command.kind = BbsCommand::Kind::Sysop;
            command.words.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
            return command;
        }
        if (arg == "--help" || arg == "-h") {
            command.kind = BbsCommand::Kind::Help;
            return command;
        }
        if (arg == "--version") {
            command.kind = BbsCommand::Kind::Version;
            return command;
        }
        std::string name = arg, value;
        bool has_value = false;
        if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        static const char* const kValued[] = {"--listen", "--nodes", "--time", "--idle", "--text-dir"};
        bool known = false;
        for (const char* option : kValued) known = known || name == option;
        if (!known) {
            command.error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unknown command " + arg;
            return command;
        }
        if (!has_value) {
            if (i + 1 >= argv.size()) {
                command.error = name + " needs a value";
                return command;
            }
            value = argv[++i];
        }
        std::optional<long long> number;
        if (name == "--listen") {
            if (!split_listen_address(value, s.host, s.port)) {
                command.error = "--listen: not ADDR:PORT: " + value;
                return command;
            }
        } else if (name == "--nodes") {
            if (!(number = parse_number(value, 1, kLastScannedNode))) {
                command.error = "--nodes: from 1 to 12, not " + value;
                return command;
            }
            s.nodes = static_cast<int>(*number);
        } else if (name == "--time") {
            if (!(number = parse_number(value, 1, 1440))) {
                command.error = "--time: minutes from 1 to 1440, not " + value;
                return command;
            }
            s.time_minutes = static_cast<int>(*number);
        } else if (name == "--idle") {
            if (!(number = parse_number(value, 0, 24 * 3600))) {
                command.error = "--idle: seconds from 0 to 86400, not " + value;
                return command;
            }
            s.idle_limit_ms = *number * 1000;
        } else if (name == "--text-dir") {
            s.text_dir = value;
        }
    }
    return command;
}

std::string bbs_usage() {
    return "usage: torvel-bbs [--listen ADDR:PORT] [--nodes N] [--time MIN] [--idle SECONDS]\n"
           "                  [--text-dir DIR]\n"
           "       torvel-bbs who\n"
           "       torvel-bbs time NODE +MIN|-MIN\n"
           "       torvel-bbs logoff NODE\n"
           "  The server listens on 127.0.0.1:2323 by default (port 0: any free port;\n"
           "  :PORT alone is 127.0.0.1 too, 0.0.0.0:PORT every address) and gives each\n"
           "  caller the lowest free node of 1 to N (at most 12). A caller is\n"
           "  logged off after --idle seconds without a key (default 600, 0 for\n"
           "  never) and gets --time minutes (default 60).\n"
           "  time and logoff wait (about 3 s at most) until the caller's node has\n"
           "  taken the command, say what happened, and take back one not taken\n"
           "  (exit status 1). A caller's page of the sysop, and what the node applied\n"
           "  of the sysop's commands, show in the server's log on standard output.\n"
           "  TORVEL_DROP_DIR names the drop directory all nodes share (default /tmp/).\n";
}

}  // namespace torvel::bbs
