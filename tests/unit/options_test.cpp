// Command lines and environments of every program: what each asks for, and
// the one line a bad one gets, from the parsers and from the programs.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bbs/settings.h"
#include "common/environment.h"
#include "common/number.h"
#include "host/idle_wait.h"
#include "host/options.h"
#include "tests/support/pty_process.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::bin_path;
using testing::RunResult;
using testing::TempDir;

// These programs share parse_host_options(), so the rows for it are run under each of their names.
// torvel-bbs has a parser of its own.
const std::vector<std::string> kDoorPrograms = {"torvelchat", "vommsg", "vogmsg", "vosget"};

// Sets one variable (or unsets it, for nullptr) for the test's lifetime.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before set() runs, because setenv() may change or invalidate the
        // string getenv() points to.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // A variable that was not set before is unset again, not left empty; the programs tell the two
    // apart.
    ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }
    // No copies: a second object would restore the variable a second time, possibly in the middle
    // of another test.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // nullptr unsets the variable, while "" sets it to an empty value.
    void set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }
    // Only the pointer is kept, so the name must outlive this object.
    const char* name_;
    std::optional<std::string> old_;
};

// Digits alone count: signs, spaces, hex and exponents are refused, while leading zeros are
// allowed. The last row is too large even for a long long and must give no value instead of a
// wrapped one.
TEST(NumberParser, TakesWholeDecimalNumbersWithinTheRange) {
    struct Row {
        std::string text;
        std::optional<long long> value;
    } rows[] = {
        {"0", 0},
        {"1440", 1440},
        {"1441", std::nullopt},
        {"007", 7},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"9999999999999999999", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parse_number(row.text, 0, 1440), row.value) << '"' << row.text << '"';
}

// One command line and what it must give. The defaults let a row with an error leave out the rest,
// which is not compared then.
struct HostRow {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // exact; empty when the line is good
    std::optional<int> node = std::nullopt;
    std::optional<int> minutes = std::nullopt;
    std::vector<std::string> extension_args = {};
};

TEST(HostCommandLine, EachLineGivesItsOptionsOrOneError) {
    // A repeated option takes its last value, but the earlier ones are still checked: "--node x
    // --node 2" fails on x. Parsing of options stops at the first plain argument or at "--", so
    // what follows, even "-h", goes to the extension untouched.
    const HostRow rows[] = {
        {"node and language", {"--node", "3", "e"}, "", 3, std::nullopt, {"e"}},
        {"with =", {"--node=3", "--time=0"}, "", 3, 0},
        {"most minutes a drop file gives", {"--time", "1440"}, "", std::nullopt, 1440},
        {"one minute too many", {"--time", "1441"}, "--time: minutes from 0 to 1440, not 1441"},
        {"negative time", {"--time", "-3"}, "--time: minutes from 0 to 1440, not -3"},
        {"signed node", {"--node", "+3"}, "--node: from 1 to 191, not +3"},
        {"node beyond the letters", {"--node", "192"}, "--node: from 1 to 191, not 192"},
        {"idle beyond a day", {"--idle", "86401"}, "--idle: seconds from 0 to 86400, not 86401"},
        {"the last one wins", {"--node", "1", "--node", "2"}, "", 2},
        {"every one is checked", {"--node", "x", "--node", "2"}, "--node: from 1 to 191, not x"},
        {"no value", {"--node"}, "--node needs a value"},
        {"empty value with =", {"--page-log="}, "--page-log: give a file"},
        {"unknown option", {"--node", "1", "--colour"}, "unknown option --colour"},
        {"unknown short option", {"-x"}, "unknown option -x"},
        {"unknown charset", {"--charset", "latin1"}, "--charset: must be cp437 or utf8, not latin1"},
        {"unknown stream", {"--io", "pipe"}, "--io: must be auto, stdio or socket, not pipe"},
        {"options end at the first argument",
         {"--node", "1", "e", "--colour", "-h"},
         "",
         1,
         std::nullopt,
         {"e", "--colour", "-h"}},
        {"options end at --", {"--node", "1", "--", "-e"}, "", 1, std::nullopt, {"-e"}},
    };
    for (const std::string& program : kDoorPrograms) {
        for (const HostRow& row : rows) {
            SCOPED_TRACE(program + ": " + row.name);
            // The parser expects the program's name in front, as in main().
            std::vector<std::string> argv = {program};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            ParsedOptions parsed = parse_host_options(argv);
            EXPECT_EQ(parsed.error, row.error);
            // Output is text to print for help or version, and no row asks for either.
            EXPECT_EQ(parsed.output, "");
            // After an error the options mean nothing, so they are not looked at.
            if (!row.error.empty()) continue;
            EXPECT_EQ(parsed.options.node, row.node);
            EXPECT_EQ(parsed.options.time_minutes, row.minutes);
            EXPECT_EQ(parsed.options.extension_args, row.extension_args);
        }
    }
}

TEST(HostCommandLine, AnEmptyValueWithEqualsIsEmpty) {
    // The "=" with nothing behind it is the whole value; "e" must not be swallowed as the user
    // name.
    ParsedOptions parsed = parse_host_options({"torvelchat", "--user=", "e"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.user, "");
    EXPECT_EQ(parsed.options.extension_args, std::vector<std::string>{"e"});
}

TEST(HostCommandLine, MissingNodeOrNameIsAUsageError) {
    // Parsing succeeds without a node or a name. It is resolve_caller() that misses them, so the
    // errors are looked for there.
    ResolvedCaller no_node = resolve_caller(parse_host_options({"vommsg", "--user", "Anna"}).options);
    EXPECT_EQ(no_node.error, "no node number: give --node N (see --help)");
    ResolvedCaller no_name = resolve_caller(parse_host_options({"vommsg", "--node", "2"}).options);
    EXPECT_EQ(no_name.error, "no caller name: give --user NAME (see --help)");
}

TEST(HostCommandLine, HelpSaysWhatTheProgramDoesThenItsOptions) {
    for (const std::string& program : kDoorPrograms) {
        SCOPED_TRACE(program);
        // Started by a full path, the program must still show only its bare name in the usage
        // line.
        ParsedOptions parsed = parse_host_options({"/some/where/" + program, "--node", "1", "-h"});
        ASSERT_EQ(parsed.error, "");
        const std::string& help = parsed.output;
        const std::size_t first_line_end = help.find('\n');
        ASSERT_NE(first_line_end, std::string::npos) << help;
        // More than 20 characters, so that an empty or one-word first line does not pass as a
        // description.
        EXPECT_GT(first_line_end, 20u) << "a line on what it does first:\n" << help;
        // The usage line has to start directly after the first line end, which leaves exactly one
        // line before it.
        EXPECT_EQ(help.find("Usage: " + program + " [OPTIONS] [--] [e]\n"), first_line_end + 1) << help;
        for (const char* option :
             {"--node N", "--time MIN", "--dropfile PATH", "-V,--version", "TORVEL_DROP_DIR"})
            EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
    }
    // Each says what it does itself.
    EXPECT_NE(parse_host_options({"vommsg", "--help"}).output.substr(0, 30),
              parse_host_options({"vogmsg", "--help"}).output.substr(0, 30));
}

// As HostRow, for torvel-bbs. The defaults are what the parser gives when nothing else is asked
// for: serve, with 60 minutes.
struct BbsRow {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    bbs::BbsCommand::Kind kind = bbs::BbsCommand::Kind::Serve;
    int minutes = 60;
};

TEST(BbsOptions, OptionsAndSysopCommandsGiveWhatToDoOrOneError) {
    using Kind = bbs::BbsCommand::Kind;
    // Unlike a door, the BBS takes no time of 0. After the command word "time", "-5" is read as
    // minutes and not as an option, and the sign is required: "5" is refused. A node number must
    // not carry one, so "+3" is refused too.
    const BbsRow rows[] = {
        {"a day", {"--time", "1440"}, "", Kind::Serve, 1440},
        {"no time at all", {"--time", "0"}, "--time: minutes from 1 to 1440, not 0"},
        {"more than a day", {"--time", "1441"}, "--time: minutes from 1 to 1440, not 1441"},
        {"options before a command", {"--nodes", "3", "who"}, "", Kind::Sysop},
        {"less time", {"time", "3", "-5"}, "", Kind::Sysop},
        {"unsigned minutes", {"time", "3", "5"}, "not +MIN or -MIN with 1 to 1440 minutes: 5"},
        {"minutes beyond a day", {"time", "3", "+1441"}, "not +MIN or -MIN with 1 to 1440 minutes: +1441"},
        {"time without minutes", {"time", "3"}, "time needs NODE and +MIN or -MIN"},
        {"logoff without node", {"logoff"}, "logoff needs NODE alone"},
        {"who with more", {"who", "3"}, "who takes nothing more, not 3"},
        {"signed node",
         {"logoff", "+3"},
         "not a valid node: +3 (torvel-bbs's own lines are 1 to 12; door nodes may be 1 to 191)"},
        {"help", {"-h"}, "", Kind::Help},
        {"version", {"-V"}, "", Kind::Version},
    };
    for (const BbsRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {"torvel-bbs"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        bbs::BbsCommand command = bbs::parse_bbs_command(argv);
        EXPECT_EQ(command.error, row.error);
        if (!row.error.empty()) continue;
        EXPECT_EQ(command.kind, row.kind);
        // Rows without --time expect the default of 60, also where the command is one for the
        // sysop.
        EXPECT_EQ(command.settings.time_minutes, row.minutes);
        // Both sides are truth values: the output must be empty exactly when the row is neither
        // help nor version.
        EXPECT_EQ(command.output.empty(), row.kind != Kind::Help && row.kind != Kind::Version);
    }
}

// For TORVEL_SCAN_MS, 0 means Local, 10 to 60000 means Shared with that interval, and unset means
// Auto. An unusable value is reported by environment_problem(), while drop_scan_from_environment()
// falls back to Auto and 100 ms as if the variable were unset.
TEST(Environment, EveryVariableThatIsSetMustBeUsable) {
    struct Row {
        const char* name;
        const char* scan_ms;
        const char* drop_dir;
        std::string problem;
        DropSharing sharing;
        int interval_ms;
    } rows[] = {
        {"neither set", nullptr, nullptr, "", DropSharing::Auto, 100},
        {"this machine's alone", "0", nullptr, "", DropSharing::Local, 100},
        {"shared", "250", "/tmp/", "", DropSharing::Shared, 250},
        {"too long", "60001", nullptr, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not 60001",
         DropSharing::Auto, 100},
        {"not a number", "abc", nullptr, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not abc",
         DropSharing::Auto, 100},
        {"empty number", "", nullptr, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not ", DropSharing::Auto,
         100},
        {"negative", "-1", nullptr, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not -1", DropSharing::Auto,
         100},
        {"a busy loop", "5", nullptr, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not 5",
         DropSharing::Auto, 100},
        {"empty directory", nullptr, "", "TORVEL_DROP_DIR: empty; name a directory, or unset it for /tmp/",
         DropSharing::Auto, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so both variables get their old values back before the next
        // row. A nullptr row also unsets what the test run itself was started with.
        ScopedVariable scan(kScanVariable, row.scan_ms);
        ScopedVariable drop(kDropDirVariable, row.drop_dir);
        EXPECT_EQ(environment_problem(), row.problem);
        DropScan found = drop_scan_from_environment();
        EXPECT_EQ(found.sharing, row.sharing);
        EXPECT_EQ(found.interval_ms, row.interval_ms);
    }
}

// The programs themselves, as a user or BBS software starts them.
std::string program_path(const std::string& program) {
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // name begins with "bench_". Those programs are in a directory beside the others.
    return program.rfind("bench_", 0) == 0 ? bin_path("../bench/" + program) : bin_path(program);
}

// The doors, the BBS and the benchmarks, which have to agree on how help, version and usage errors
// look.
const std::vector<std::string> kAllPrograms = {
    "torvelchat",         "vommsg",          "vogmsg",         "vosget",          "torvel-bbs",
    "bench_chat_latency", "bench_bbs_load",  "bench_key_cost", "bench_floor_chain", "bench_idle_cost",
    "bench_message_latency"};

bool is_ascii(const std::string& text) {
    // The unsigned type matters: where plain char is signed, a byte above 127 is negative and
    // would never be greater than 127.
    for (unsigned char c : text)
        if (c > 127) return false;
    return true;
}

TEST(Programs, HelpAndVersionGoToStandardOutput) {
    for (const std::string& program : kAllPrograms) {
        // The version line must be the same with and without a UTF-8 locale.
        for (const char* lang : {"C.UTF-8", "C"}) {
            for (const char* flag : {"-V", "--version"}) {
                SCOPED_TRACE(program + " " + flag + " under " + lang);
                RunResult r = testing::run_program({program_path(program), flag}, {{"LANG", lang}});
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, program + " 0.16beta\n");
                EXPECT_TRUE(is_ascii(r.out));
                EXPECT_EQ(r.err, "");
            }
        }
        SCOPED_TRACE(program + " --help");
        RunResult help = testing::run_program({program_path(program), "--help"}, {});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // The search includes the line end before "Usage", so its position can be compared with
        // that of the first line end: equal means a single line comes before it.
        std::size_t usage = help.out.find("\nUsage: " + program + " ");
        EXPECT_NE(usage, std::string::npos) << help.out;
        EXPECT_EQ(help.out.find('\n'), usage) << "one line on what it does first:\n" << help.out;
        EXPECT_NE(help.out.find("-h,--help"), std::string::npos) << help.out;
    }
}

// A usage error leaves standard output empty, puts one line on standard error and exits with 2,
// whichever parser found it. The programs are started by path but must name themselves without it.
TEST(Programs, UsageErrorsAreOneLineNamingTheProgramAndExit2) {
    struct Row {
        // The programs that must give this same error for these arguments.
        std::vector<std::string> programs;
        std::vector<std::string> args;
        std::string error;
    } rows[] = {
        {kAllPrograms, {"--x"}, "unknown option --x (see --help)"},
        {kDoorPrograms, {"--node"}, "--node needs a value (see --help)"},
        {kDoorPrograms,
         {"--node", "1", "--user", "Anna", "--time", "1441"},
         "--time: minutes from 0 to 1440, not 1441 (see --help)"},
        {kDoorPrograms, {"--user", "Anna"}, "no node number: give --node N (see --help)"},
        {{"torvel-bbs"}, {"--time", "0"}, "--time: minutes from 1 to 1440, not 0 (see --help)"},
        {{"torvel-bbs"}, {"time", "3"}, "time needs NODE and +MIN or -MIN (see --help)"},
        {{"torvel-bbs"}, {"kick", "3"}, "unknown command kick (see --help)"},
        {{"bench_bbs_load"}, {"--callers", "1"}, "--callers: from 2 to 12, not 1 (see --help)"},
        {{"bench_chat_latency"},
         {"--nodes", "2,13"},
         "--nodes: node counts from 2 to 12, not 13 (see --help)"},
    };
    for (const Row& row : rows) {
        for (const std::string& program : row.programs) {
            SCOPED_TRACE(program + ": " + row.error);
            // A drop directory of its own, so that a program which wrongly starts does not touch
            // the shared one.
            TempDir drop;
            std::vector<std::string> argv = {program_path(program)};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            RunResult r = testing::run_program(argv, {{"TORVEL_DROP_DIR", drop.path()}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, program + ": " + row.error + "\n");
        }
    }
}

// The exit status is 2 as for a bad command line, but the message lacks "(see --help)", since the
// fault is in the environment and not in the arguments.
TEST(Programs, AnUnusableVariableStopsThemAtStart) {
    struct Row {
        std::map<std::string, std::string> env;
        std::string error;
    } rows[] = {
        {{{"TORVEL_SCAN_MS", "abc"}}, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not abc"},
        {{{"TORVEL_SCAN_MS", "60001"}}, "TORVEL_SCAN_MS: milliseconds: 0, or from 10 to 60000, not 60001"},
        {{{"TORVEL_DROP_DIR", ""}}, "TORVEL_DROP_DIR: empty; name a directory, or unset it for /tmp/"},
    };
    for (const Row& row : rows) {
        // Lines that would run to their end without the check: a door whose
        // caller has hung up already, and the sysop's who.
        const std::vector<std::pair<std::string, std::vector<std::string>>> lines = {
            {"torvelchat", {"--node", "1", "--user", "Anna"}},
            {"vommsg", {"--node", "1", "--user", "Anna"}},
            {"vogmsg", {"--node", "1", "--user", "Anna"}},
            {"vosget", {"--node", "1", "--user", "Anna"}},
            {"torvel-bbs", {"who"}},
        };
        for (const auto& [program, args] : lines) {
            SCOPED_TRACE(program + " with " + row.error);
            TempDir drop;
            std::map<std::string, std::string> env = {{"TORVEL_DROP_DIR", drop.path()}};
            // The row's variables go in last, so the row with an empty TORVEL_DROP_DIR replaces
            // the temporary directory set above.
            for (const auto& [name, value] : row.env) env[name] = value;
            std::vector<std::string> argv = {bin_path(program)};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult r = testing::run_program(argv, env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, program + ": " + row.error + "\n");
        }
    }
}

}  // namespace
}  // namespace torvel
