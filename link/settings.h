// torvel-link's command line and its [link] section of the config file:
// which node it takes, the board's name, the hub and how to log in there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/language.h"
#include "link/limits.h"
#include "link/nats_network.h"

namespace torvel::link {

struct BridgeSettings {
    int node = 12;
    std::string board;
    Language language = Language::English;
    BanList bans;
    std::int64_t heartbeat_ms = 5000;
};

// A link to Multi Relay Chat, line by line.
struct MrcOptions {
    std::string host;
    int port = 5000;
    bool tls = false;
    std::string room = "lobby";
    std::string description;
    std::int64_t keepalive_ms = 60'000;
    std::int64_t silence_ms = 180'000;  // the hub counts as gone after this long without a word
};

struct LinkCommand {
    enum class Kind { Serve, SetUpStream, Help, Version } kind = Kind::Serve;
    enum class Engine { Nats, Mrc } engine = Engine::Nats;
    BridgeSettings bridge;
    NatsSettings nats;
    MrcOptions mrc;
    std::string password_file;
    // setup-stream: how much the hub keeps for bridges that come late.
    std::int64_t keep_minutes = 60;
    std::int64_t keep_lines = 1000;
    std::string error;   // a usage error
    std::string output;  // what --help or --version print
};

// The config's [link] settings under the options of `argv`.
LinkCommand parse_link_command(const std::vector<std::string>& argv, const ConfigValues& config);

// The password file's one line; refused when others may read the file.
// Empty `error` on success.
std::string read_password_file(const std::string& path, std::string& error);

}  // namespace torvel::link
