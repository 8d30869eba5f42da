// torvel-bbs: the telnet front end, and the sysop's commands beside it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbs/node_session.h"
#include "bbs/server.h"
#include "bbs/settings.h"
#include "bbs/sysop.h"
#include "bbs/user_command.h"
#include "chat/macros.h"
#include "common/command_line.h"
#include "common/config.h"
#include "common/drop_dir.h"
#include "common/environment.h"
#include "extensions/entries.h"
#include "host/terminal/charset.h"

namespace {

constexpr const char* kProgram = "torvel-bbs";

// Runs one sysop command and hands its status back as the program's exit status. Output goes to
// stdout only on status 0; otherwise it goes to stderr behind the program's name, so a script can
// keep the two apart.
int run_sysop(const std::vector<std::string>& words) {
    using namespace torvel;
    using namespace torvel::bbs;
    DropDir drop = DropDir::from_environment();
    // A problem with the drop directory ends the command here, before run_sysop_command gets to
    // use it.
    if (std::string problem = drop.problem(); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    SysopOptions options;
    options.utf8 = locale_is_utf8();
    // Said when no server is found there: the sysop may be looking in the wrong one.
    if (!std::getenv(kDropDirVariable))
        options.drop_named_by = configuration().drop_dir ? "drop_dir of " + configuration().path
                                                         : std::string(kDropDirVariable) + " is not set";
    SysopOutcome outcome = run_sysop_command(drop, words, options);
    // A refusal or failure is an error line like any other program's.
    if (outcome.status == 0)
        std::fputs(outcome.output.c_str(), stdout);
    else
        std::fprintf(stderr, "%s: %s", kProgram, outcome.output.c_str());
    return outcome.status;
}

// The path of the accounts comes from command.settings, so the command must have been parsed with
// the configuration already loaded. Unlike run_sysop, this makes no DropDir.
int run_accounts_command(const torvel::bbs::BbsCommand& command) {
    using namespace torvel::bbs;
    UserOutcome outcome = run_user_command(accounts_path(command.settings), command.words, terminal_io());
    if (outcome.status == 0)
        std::fputs(outcome.output.c_str(), stdout);
    else
        std::fprintf(stderr, "%s: %s", kProgram, outcome.output.c_str());
    return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace torvel;
    using namespace torvel::bbs;
    const std::vector<std::string> args(argv, argv + argc);
    // This first parse knows nothing of the configuration file. It finds a bad command line and
    // answers help and version, which therefore work even when the configuration cannot be loaded.
    BbsCommand command = parse_bbs_command(args);
    if (!command.error.empty()) {
        print_error(kProgram, see_help(command.error));
        return kStatusUsage;
    }
    switch (command.kind) {
    case BbsCommand::Kind::Help:
    case BbsCommand::Kind::Version:
        std::fputs(command.output.c_str(), stdout);
        return 0;
    case BbsCommand::Kind::Sysop:
    case BbsCommand::Kind::Serve:
        break;
    }
    // The file's settings under the options: read now that the command line is good.
    if (std::string problem = load_configuration(args); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    if (std::string problem = load_macro_tables(); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    // Parsed a second time, now starting from the file's settings, because the first result was
    // built without them. Everything below must use this command and not the earlier one.
    command = parse_bbs_command(args, settings_from_config(configuration()));
    if (std::string problem = environment_problem(); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    // Tested before the general case below, which would otherwise send "user" to run_sysop with
    // the other sysop words.
    if (command.kind == BbsCommand::Kind::Sysop && command.words.front() == "user")
        return run_accounts_command(command);
    if (command.kind == BbsCommand::Kind::Sysop) return run_sysop(command.words);
    // The sysop commands have returned by now, so the extensions are registered only for a server
    // that is about to run.
    register_all_extensions();
    return run_server(command.settings);
}
