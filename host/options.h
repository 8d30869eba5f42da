// Host options, the same in every program: `PROGRAM [host options] [--] [args]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/chat_view.h"
#include "host/terminal/charset.h"
#include "host/terminal/idle_limit.h"

namespace torvel {

// Which stream the caller is on: chosen from the drop file and the
// descriptors the BBS handed over, or given.
enum class IoMode { Auto, Stdio, Socket };

struct HostOptions {
    std::optional<int> node;
    std::optional<std::string> user;  // code page 437
    std::optional<std::uint32_t> speed;
    std::optional<int> time_minutes;
    std::string dropfile;
    std::optional<Charset> charset;
    std::string text_dir;
    IoMode io = IoMode::Auto;
    std::optional<std::int64_t> idle_seconds;
    std::string page_log;
    std::optional<ChatView> view;
    std::string config;  // read before the rest: see common/config.h
    std::vector<std::string> extension_args;
};

struct ParsedOptions {
    HostOptions options;
    std::string error;   // a usage error; empty when the options are good
    std::string output;  // what --help or --version print: print it and stop
};

// `program` names the program in its help and version (default: argv[0]'s
// last part).
ParsedOptions parse_host_options(const std::vector<std::string>& argv, std::string program = {});

// What the caller is, once options and a drop file are put together.
struct CallerValues {
    int node = 0;
    std::string name;  // code page 437
    std::uint32_t speed = 38400;
    int time_minutes = 60;
    Charset charset = Charset::Cp437;
    std::string text_dir;
    // The sysop's own screens, looked at before text_dir; empty for none.
    std::string own_text_dir;
    // The descriptor a DOOR32.SYS names (it may be no socket at all), or -1.
    int named_handle = -1;
    IoMode io = IoMode::Auto;
    std::int64_t idle_limit_ms = kDefaultIdleLimitMs;
    std::string page_log;  // empty: pages go to the host's log only
    bool door = false;     // started with a drop file
    ChatView view = ChatView::Classic;
};

struct ResolvedCaller {
    CallerValues values;
    std::string error;
};

ResolvedCaller resolve_caller(const HostOptions& options);

struct ConfigValues;
// --view, else the config file's, else classic.
ChatView chat_view_from(const std::optional<ChatView>& option, const ConfigValues& config);

// A name the host accepts: 1 to 35 code page 437 characters, no control codes.
bool is_valid_user_name(const std::string& cp437);

// The folder of the running program, where the others are.
std::string program_dir();
// The text screens that came with the programs: text/ beside them in a
// build tree, share/torvel/text in an installed one, wherever it was moved.
std::string packaged_text_dir();

}  // namespace torvel
