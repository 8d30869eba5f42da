// torvel-link: the bridge between this board's chat and the other boards'.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <vector>

#include "common/command_line.h"
#include "common/config.h"
#include "common/drop_dir.h"
#include "link/bridge.h"
#include "link/mrc_network.h"
#include "link/nats_network.h"
#include "link/settings.h"

namespace {

constexpr const char* kProgram = "torvel-link";

// The loop reads the stop signals from a descriptor, between passes.
int stop_signals() {
    // SIGTERM, SIGINT and SIGHUP are blocked so that they stay pending for the descriptor and do
    // not end the process on arrival. A new thread takes over the mask of the thread that makes
    // it, so this has to run before an engine starts one; a thread without the mask would still
    // take these signals the default way.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A write to a socket the other side closed then fails with EPIPE, which the engines can treat
    // as a lost link. A plain send can ask for that with MSG_NOSIGNAL, but writes made inside
    // OpenSSL are not given that flag.
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// The engine the settings name, connecting (or trying to) from now on.
std::unique_ptr<torvel::link::Network> start_network(const torvel::link::LinkCommand& command, std::string& error) {
    using namespace torvel::link;
    if (command.engine == LinkCommand::Engine::Nats) return NatsNetwork::start(command.nats, error);
    MrcSettings mrc;
    mrc.host = command.mrc.host;
    mrc.port = command.mrc.port;
    mrc.tls = command.mrc.tls;
    // The CA file is kept with the NATS settings and serves whichever engine runs.
    mrc.ca_file = command.nats.ca_file;
    mrc.site = command.bridge.board;
    mrc.description = command.mrc.description;
    mrc.room = command.mrc.room;
    mrc.keepalive_ms = command.mrc.keepalive_ms;
    mrc.silence_ms = command.mrc.silence_ms;
    return MrcNetwork::start(mrc, error);
}

// Where the log says the board is linked to.
std::string hub_of(const torvel::link::LinkCommand& command) {
    if (command.engine == torvel::link::LinkCommand::Engine::Nats) return command.nats.url;
    return std::string(command.mrc.tls ? "MRC over TLS " : "MRC ") + command.mrc.host + ":" +
           std::to_string(command.mrc.port) + ", room " + command.mrc.room;
}

int serve(torvel::link::LinkCommand& command) {
    using namespace torvel;
    using namespace torvel::link;
    DropDir drop = DropDir::from_environment();
    if (std::string problem = drop.problem(); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    // Comes before start_network because the MRC engine starts its thread there, and that thread
    // must inherit the blocked signals.
    int signals = stop_signals();
    std::string error;
    auto network = start_network(command, error);
    if (!network) {
        print_error(kProgram, error);
        return kStatusUsage;
    }
    // Declared after the network it is given by reference, so it is destroyed first.
    Bridge bridge(drop, command.bridge, *network);
    if (std::string why = bridge.start(); !why.empty()) {
        print_error(kProgram, why);
        return kStatusUsage;
    }
    std::fprintf(stderr, "%s: board %s on node %d of %s, hub %s\n", kProgram, command.bridge.board.c_str(),
                 command.bridge.node, drop.path().c_str(), hub_of(command).c_str());
    // The status is kept because stop still has to run before it can be returned.
    const int status = bridge.run(signals);
    bridge.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace torvel;
    using namespace torvel::link;
    const std::vector<std::string> args(argv, argv + argc);
    // Goes first because parse_link_command takes the loaded configuration as its second argument.
    if (std::string problem = load_configuration(args); !problem.empty()) {
        print_error(kProgram, problem);
        return kStatusUsage;
    }
    LinkCommand command = parse_link_command(args, configuration());
    if (!command.error.empty()) {
        print_error(kProgram, see_help(command.error));
        return kStatusUsage;
    }
    // Answered before the password file is read, so help works even when that file cannot be read.
    if (command.kind == LinkCommand::Kind::Help || command.kind == LinkCommand::Kind::Version) {
        std::fputs(command.output.c_str(), stdout);
        return 0;
    }
    if (!command.password_file.empty()) {
        std::string error;
        command.nats.password = read_password_file(command.password_file, error);
        if (!error.empty()) {
            print_error(kProgram, error);
            return kStatusUsage;
        }
    }
    if (command.kind == LinkCommand::Kind::SetUpStream) {
        // The stream takes its age in seconds while the command gives minutes: 90 minutes become
        // 5400. Failing here returns kStatusFailed, unlike the setup errors above, which return
        // kStatusUsage.
        std::string why = set_up_stream(command.nats, command.keep_minutes * 60, command.keep_lines);
        if (!why.empty()) {
            print_error(kProgram, why);
            return kStatusFailed;
        }
        std::printf("stream %s keeps %lld minutes, %lld lines\n", command.nats.stream.c_str(),
                    static_cast<long long>(command.keep_minutes), static_cast<long long>(command.keep_lines));
        return 0;
    }
    return serve(command);
}
