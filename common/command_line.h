// Every program's command line read one way: each option declared once with
// its check, -h/--help and -V/--version everywhere, "--name VALUE" and
// "--name=VALUE", the last of a repeated option winning, and the same error
// lines and exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"

namespace torvel {

// Exit statuses every program shares; doors add 3 (host/program.h).
inline constexpr int kStatusFailed = 1;  // something went wrong while running
inline constexpr int kStatusUsage = 2;   // a bad command line, or refused at start

struct ParsedCommandLine {
    enum class Kind { Run, Help, Version, UsageError } kind = Kind::Run;
    // The help or version text to print, or the usage error (without the
    // program's name).
    std::string text;
    // For programs that take arguments of their own after the options: from
    // the first word that is no option, or after "--".
    std::vector<std::string> rest;
};

class CommandLine {
public:
    // `summary` says in a line what the program does; `usage` is what
    // follows its name on the usage line.
    CommandLine(std::string program, std::string summary, std::string usage);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    const std::string& program() const { return program_; }
    CLI::App& app() { return app_; }

    // An option with a value; `take` keeps it and returns empty, or returns
    // why it is no good.
    using Take = std::function<std::string(const std::string&)>;
    CLI::Option* add_value(const std::string& name, const std::string& value_name,
                           const std::string& description, Take take);
    // An option whose value is a number in `range`; `unit` goes into the
    // error ("--idle: seconds from 0 to 86400, not 5x").
    CLI::Option* add_number(const std::string& name, const std::string& value_name, NumberRange range,
                            const std::string& unit, const std::string& description,
                            std::function<void(long long)> store);
    // A command of its own (torvel-bbs who): its words go to `rest`.
    CLI::App* add_command(const std::string& name, const std::string& usage, const std::string& description);
    // The words after the options are the program's arguments, not errors.
    void take_rest() { takes_rest_ = true; }

    ParsedCommandLine parse(std::vector<std::string> argv);

private:
    std::vector<std::string> with_empty_values(std::vector<std::string> argv) const;
    ParsedCommandLine unknown_word(std::vector<std::string> extras) const;
    ParsedCommandLine rest_after_options() const;

    std::string program_;
    CLI::App app_;
    std::shared_ptr<std::map<const CLI::App*, std::string>> usage_;
    bool takes_rest_ = false;
};

// A Take that keeps any value, the empty one too.
CommandLine::Take store_in(std::string& target);

// Prints what parse() found other than Run (help or version on standard
// output, a usage error on standard error) and returns the exit status.
int finish(const std::string& program, const ParsedCommandLine& parsed);

// A usage error as it is printed: with where to look.
std::string see_help(std::string_view error);

// "PROGRAM: message" on standard error.
void print_error(std::string_view program, std::string_view message);

// "torvelchat 0.16beta": ASCII under any locale.
std::string version_line(std::string_view program);

}  // namespace torvel
