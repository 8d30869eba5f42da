// torvel-bbs: the telnet front end, and the sysop's commands beside it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbs/server.h"
#include "bbs/settings.h"
#include "bbs/sysop.h"
#include "common/drop_dir.h"
#include "extensions/entries.h"
#include "host/charset.h"

int main(int argc, char** argv) {
    using namespace torvel;
    using namespace torvel::bbs;
    BbsCommand command = parse_bbs_command(std::vector<std::string>(argv, argv + argc));
    if (!command.error.empty()) {
        std::fprintf(stderr, "torvel-bbs: %s\n", command.error.c_str());
        return 2;
    }
    switch (command.kind) {
    case BbsCommand::Kind::Help:
        std::fputs(bbs_usage().c_str(), stdout);
        return 0;
    case BbsCommand::Kind::Version:
        std::puts("torvel-bbs 0.16");
        return 0;
    case BbsCommand::Kind::Sysop: {
        DropDir drop = DropDir::from_environment();
        if (std::string problem = drop.problem(); !problem.empty()) {
            std::fprintf(stderr, "torvel-bbs: %s\n", problem.c_str());
            return 2;
        }
        SysopOptions options;
        options.utf8 = locale_is_utf8();
        const char* named = std::getenv("TORVEL_DROP_DIR");
        if (!named || !*named) options.drop_named_by = "TORVEL_DROP_DIR is not set";
        SysopOutcome outcome = run_sysop_command(drop, command.words, options);
        std::fputs(outcome.output.c_str(), outcome.status == 0 ? stdout : stderr);
        return outcome.status;
    }
    case BbsCommand::Kind::Serve:
        break;
    }
    register_all_extensions();
    return run_server(command.settings);
}
