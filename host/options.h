// Host options, the same in every program: `PROGRAM [host options] [--] [args]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/charset.h"

namespace torvel {

struct HostOptions {
    std::optional<int> node;
    std::optional<std::string> user;  // code page 437
    std::optional<std::uint32_t> speed;
    std::optional<int> time_minutes;
    std::string dropfile;
    std::optional<Charset> charset;
    std::string text_dir;
    bool help = false;
    bool version = false;
    std::vector<std::string> extension_args;
};

struct ParsedOptions {
    HostOptions options;
    std::string error;  // empty when the options are good
};

ParsedOptions parse_host_options(const std::vector<std::string>& argv);

// What the caller is, once options and a drop file are put together.
struct CallerValues {
    int node = 0;
    std::string name;  // code page 437
    std::uint32_t speed = 38400;
    int time_minutes = 60;
    Charset charset = Charset::Cp437;
    std::string text_dir;
    // A telnet socket handed over by BBS software, or -1 for standard I/O.
    int socket_fd = -1;
};

struct ResolvedCaller {
    CallerValues values;
    std::string error;
};

ResolvedCaller resolve_caller(const HostOptions& options);

// A name the host accepts: 1 to 35 code page 437 characters, no control codes.
bool is_valid_user_name(const std::string& cp437);

// The folder of the running program, where the others and text/ are.
std::string program_dir();

std::string host_usage(const std::string& program);

}  // namespace torvel
