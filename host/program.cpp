#include "host/program.h"

#include <cstdio>
#include <exception>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/config.h"
#include "common/drop_dir.h"
#include "common/environment.h"
#include "host/door/caller_stream.h"
#include "host/terminal/charset.h"
#include "host/extension_registry.h"
#include "host/door/ghost_door.h"
#include "host/terminal/idle_limit.h"
#include "host/node/node_record.h"
#include "host/options.h"
#include "host/door/session_files.h"
#include "host/signals.h"
#include "host/terminal/stdio_connection.h"
#include "host/terminal/telnet_connection.h"
#include "host/terminal_host.h"

namespace torvel {
namespace {

int fail(std::string_view program, const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                 message.c_str());
    return 2;
}

// A second caller on a node would interleave two sessions in one set of files.
std::string node_in_use(const DropDir& drop, int node) {
    auto record = read_node_record(drop, node);
    if (!record || record->stale || record->pid == ::getpid()) return {};
    return "node " + std::to_string(node) + " is in use (process " + std::to_string(record->pid) + ")";
}

// A door on the socket from DOOR32.SYS: the BBS has negotiated the session
// and takes it back when we are done, so we leave it as it is.
std::unique_ptr<Connection> open_connection(const StreamChoice& stream) {
    if (stream.socket_fd >= 0) return std::make_unique<TelnetConnection>(stream.socket_fd, false);
    return std::make_unique<StdioConnection>(0, 1);
}

}  // namespace

int run_program(int argc, char** argv, std::string_view extension,
                const std::function<std::string()>& check_settings) {
    install_session_signals();
    std::vector<std::string> args(argv, argv + argc);
    ParsedOptions parsed = parse_host_options(args, std::string(extension));
    if (!parsed.error.empty()) return fail(extension, see_help(parsed.error));
    if (!parsed.output.empty()) {
        std::fputs(parsed.output.c_str(), stdout);
        return 0;
    }
    if (std::string problem = load_configuration(args); !problem.empty()) return fail(extension, problem);
    if (check_settings)
        if (std::string problem = check_settings(); !problem.empty()) return fail(extension, problem);
    if (std::string problem = environment_problem(); !problem.empty()) return fail(extension, problem);
    ResolvedCaller caller = resolve_caller(parsed.options);
    if (!caller.error.empty()) return fail(extension, caller.error);
    DropDir drop = DropDir::from_environment();
    if (std::string problem = drop.problem(); !problem.empty()) return fail(extension, problem);
    StreamChoice stream =
        decide_caller_stream(caller.values.io, gather_stream_facts(caller.values.named_handle));
    if (!stream.error.empty()) return fail(extension, stream.error);
    // Under a drop file the BBS gives the node to one caller at a time.
    std::string ghost;
    if (!parsed.options.dropfile.empty()) ghost = end_ghost_on_node(drop, caller.values.node);
    if (std::string busy = node_in_use(drop, caller.values.node); !busy.empty())
        return fail(extension, busy);
    if (!parsed.options.dropfile.empty()) begin_door_run(drop, caller.values.node, caller.values.name);
    ExtensionEntry entry = find_extension(extension);
    if (!entry) return fail(extension, "not installed in this program");

    SteadyClock clock;
    auto idle = std::make_unique<IdleLimitConnection>(open_connection(stream), clock,
                                                      caller.values.idle_limit_ms);
    idle->set_language(language_from_args(parsed.options.extension_args));
    const IdleLimitConnection& idle_limit = *idle;
    try {
        TerminalHost host(caller.values, std::move(drop), std::move(idle), clock);
        if (!ghost.empty()) host.log(ghost);
        // Said where there was a choice to make: under BBS software.
        if (!parsed.options.dropfile.empty() || caller.values.io != IoMode::Auto) host.log(stream.reason);
        host.run_extension(entry, parsed.options.extension_args);
        host.reset_terminal();
        if (host.ended_by_host() || idle_limit.expired()) return kStatusLoggedOff;
    } catch (const std::exception& e) {
        // The host and its connection are gone by now: files closed, terminal restored.
        fail(extension, e.what());
        return 1;
    }
    return 0;
}

}  // namespace torvel
