/*
 * Wraps a CLI11 app so that help, version and bad input come back as a ParsedCommandLine and not
 * as exceptions. Options and commands are declared first; parse() then mends empty values, hands
 * the words to CLI11, turns what it throws into a result, and otherwise gathers the program's own
 * words into rest. The callbacks given with the options check and keep the values during that
 * parse. finish() prints the result and picks the exit status.
 */
#include "common/command_line.h"

#include <cstdio>
#include <sstream>

#include "common/version.h"

namespace torvel {
namespace {

using UsageLines = std::map<const CLI::App*, std::string>;

// CLI11's help with our usage lines, and commands shown with their words.
class Formatter : public CLI::Formatter {
public:
    // The map is shared, not copied: the formatter is installed before any command exists, and
    // add_command() goes on filling it.
    explicit Formatter(std::shared_ptr<const UsageLines> usage) : usage_(std::move(usage)) {}

    std::string make_usage(const CLI::App* app, std::string name) const override {
        auto found = usage_->find(app);
        if (found == usage_->end()) return CLI::Formatter::make_usage(app, name);
        return get_label("Usage") + ": " + name + " " + found->second + "\n";
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        auto found = usage_->find(sub);
        std::string words = sub->get_name() + (found == usage_->end() ? "" : " " + found->second);
        std::ostringstream out;
        CLI::detail::format_help(out, words, sub->get_description(), get_column_width());
        return out.str();
    }

private:
    std::shared_ptr<const UsageLines> usage_;
};

// A lone "-" is a plain word, "-5" is an option. "--" passes too, so code that gives it a meaning
// tests for it first.
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

// app_ is built from program_, the filled member and not the emptied parameter, so program_ has to
// stay declared before app_.
CommandLine::CommandLine(std::string program, std::string summary, std::string usage)
    : program_(std::move(program)),
      app_(std::move(summary), program_),
      usage_(std::make_shared<UsageLines>()) {
    (*usage_)[&app_] = std::move(usage);
    app_.formatter(std::make_shared<Formatter>(usage_));
    app_.get_formatter()->column_width(26);
    app_.set_help_flag("-h,--help", "print this help and exit");
    app_.set_version_flag("-V,--version", version_line(program_), "print the version and exit");
}

CLI::Option* CommandLine::add_value(const std::string& name, const std::string& value_name,
                                    const std::string& description, Take take) {
    // Every value given is checked, in order; the last one stays.
    CLI::callback_t check_all = [name, take](const CLI::results_t& values) {
        for (const std::string& value : values)
            if (std::string why = take(value); !why.empty()) throw CLI::ValidationError(name, why);
        return true;
    };
    // By default CLI11 refuses a repeated option, and its take-last policy would drop the earlier
    // values unchecked. With all of them kept, "--idle 5x --idle 9" still fails on 5x.
    return app_.add_option(name, check_all, description)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* CommandLine::add_number(const std::string& name, const std::string& value_name,
                                     NumberRange range, const std::string& unit,
                                     const std::string& description, std::function<void(long long)> store) {
    return add_value(name, value_name, description, [range, unit, store](const std::string& text) {
        auto number = parse_number(text, range);
        if (!number) return number_refused(unit, range, text);
        store(*number);
        return std::string();
    });
}

CLI::App* CommandLine::add_command(const std::string& name, const std::string& usage,
                                   const std::string& description) {
    CLI::App* command = app_.add_subcommand(name, description);
    command->group("Commands");
    command->footer("");
    // Its words ("-5" too) are checked by whoever runs it.
    command->allow_extras();
    if (!usage.empty()) (*usage_)[command] = usage;
    return command;
}

// CLI11 reads "--name=" as "--name" and takes the next word for its value;
// here it is the empty value it says.
std::vector<std::string> CommandLine::with_empty_values(std::vector<std::string> argv) const {
    // Options have to be told from their values: in "--board --room=" the second word is the value
    // of the first and stays as it is. A plain word ends the walk only when the rest belongs to
    // the program.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (!looks_like_option(word)) {
            if (takes_rest_) break;
            continue;
        }
        std::size_t equals = word.find('=');
        const CLI::Option* option = app_.get_option_no_throw(word.substr(0, equals));
        if (!option || option->get_type_size_max() == 0) continue;
        if (equals == std::string::npos) {
            ++i;  // its value, whatever it looks like
        } else if (equals + 1 == word.size()) {
            // With {"prog", "--board=", "x"} the word becomes "--board" and an empty one goes in
            // at 2; i moves onto it, and the loop steps on to "x".
            argv[i].pop_back();
            argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(++i), std::string());
        }
    }
    return argv;
}

ParsedCommandLine CommandLine::unknown_word(std::vector<std::string> extras) const {
    ParsedCommandLine parsed;
    parsed.kind = ParsedCommandLine::Kind::UsageError;
    const std::string& word = extras.front();
    // extras must hold a word; only the first is named. The filter below makes get_subcommands()
    // list the declared commands, where without one it lists those given.
    if (looks_like_option(word))
        parsed.text = "unknown option " + word;
    else if (!app_.get_subcommands([](const CLI::App*) { return true; }).empty())
        parsed.text = "unknown command " + word;
    else
        parsed.text = "unexpected argument " + word;
    return parsed;
}

ParsedCommandLine CommandLine::rest_after_options() const {
    ParsedCommandLine parsed;
    if (auto commands = app_.get_subcommands(); !commands.empty()) {
        parsed.rest.push_back(commands.front()->get_name());
        for (const std::string& word : commands.front()->remaining()) parsed.rest.push_back(word);
        return parsed;
    }
    std::vector<std::string> rest = app_.remaining();
    if (rest.empty() || !takes_rest_) return parsed;
    // Only a leading "--" is dropped, so {"--", "-5"} hands on "-5". Without it, an option-like
    // first word is one CLI11 did not know, and is refused.
    if (rest.front() == "--")
        rest.erase(rest.begin());
    else if (looks_like_option(rest.front()))
        return unknown_word(rest);
    parsed.rest = std::move(rest);
    return parsed;
}

ParsedCommandLine CommandLine::parse(std::vector<std::string> argv) {
    argv = with_empty_values(std::move(argv));
    // CLI11 takes the words last first, and not the program's name.
    std::vector<std::string> words(argv.rbegin(), argv.rend());
    if (!words.empty()) words.pop_back();
    // Makes CLI11 stop at the first word it does not know and leave the rest in remaining();
    // otherwise it would go on picking options out of the program's arguments.
    if (takes_rest_) app_.prefix_command();
    using Kind = ParsedCommandLine::Kind;
    // The catches run from special to general: the first four types derive from ParseError, which
    // would swallow them if it came first.
    try {
        app_.parse(words);
    } catch (const CLI::CallForHelp&) {
        return {Kind::Help, app_.help(), {}};
    } catch (const CLI::CallForVersion& version) {
        return {Kind::Version, std::string(version.what()) + "\n", {}};
    } catch (const CLI::ExtrasError&) {
        return unknown_word(app_.remaining());
    } catch (const CLI::ArgumentMismatch& e) {
        // "--node: 1 required N missing"
        std::string what = e.what();
        // Here the colon is at 6 and " required " follows at 9, so the text becomes "--node needs
        // a value"; a mismatch worded otherwise passes as it is.
        std::size_t colon = what.find(": ");
        if (colon != std::string::npos && what.find(" required ", colon) != std::string::npos)
            what = what.substr(0, colon) + " needs a value";
        return {Kind::UsageError, what, {}};
    } catch (const CLI::ParseError& e) {
        return {Kind::UsageError, e.what(), {}};
    }
    return rest_after_options();
}

CommandLine::Take store_in(std::string& target) {
    // Holds a reference: target must live until parse() has run.
    return [&target](const std::string& value) {
        target = value;
        return std::string();
    };
}

int finish(const std::string& program, const ParsedCommandLine& parsed) {
    switch (parsed.kind) {
    case ParsedCommandLine::Kind::Help:
    case ParsedCommandLine::Kind::Version: std::fputs(parsed.text.c_str(), stdout); return 0;
    case ParsedCommandLine::Kind::UsageError:
        print_error(program, see_help(parsed.text));
        return kStatusUsage;
    case ParsedCommandLine::Kind::Run: break;
    }
    return 0;
}

std::string see_help(std::string_view error) { return std::string(error) + " (see --help)"; }

void print_error(std::string_view program, std::string_view message) {
    // A string_view need not end in a zero byte, so its length goes along as the precision, which
    // printf wants as an int.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(message.size()), message.data());
}

std::string version_line(std::string_view program) {
    return std::string(program) + " " + std::string(kVersionAscii);
}

}  // namespace torvel
