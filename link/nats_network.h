// The network over NATS: a hub that every board's bridge connects to as a
// client, TLS and a user of its own per board, allowed to publish only
// under its own prefix. Keys and presence are plain subjects; lines go to a
// JetStream stream that keeps the recent ones for bridges that come late
// or come back. The client library's threads only fill a queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/network.h"

namespace torvel::link {

struct NatsSettings {
    std::string url = "tls://127.0.0.1:4222";  // nats:// for no TLS (loopback tests and labs)
    std::string board;                          // the subjects' board token
    std::string user;
    std::string password;  // read from the sysop's password file, never from the config
    std::string ca_file;   // the hub's CA; empty: the system's
    std::string subject_prefix = "torvel";
    std::string stream = "TORVEL_LINES";
    // The hub counts as gone after this many pings unanswered, one each
    // interval: 2 s × 2 finds a dead hub in about 4 to 6 s.
    std::int64_t ping_interval_ms = 2000;
    int max_pings_out = 2;
    // Back-off between tries: doubling from the first to the last, with jitter.
    std::int64_t reconnect_first_ms = 250, reconnect_max_ms = 8000;
};

// Subjects: PREFIX.BOARD.keys, PREFIX.BOARD.line, PREFIX.BOARD.presence.
std::string subject_of(const NatsSettings& settings, Channel channel, const std::string& board);

class NatsNetwork : public Network {
public:
    // Starts connecting at once and keeps trying; a first failure is not fatal.
    // Empty `error` on success; else why nothing will ever work (a bad URL,
    // an unreadable CA file).
    static std::unique_ptr<NatsNetwork> start(const NatsSettings& settings, std::string& error);
    ~NatsNetwork() override;

    int fd() const override;
    std::vector<NetworkEvent> take() override;
    void publish(Channel channel, std::string_view payload, std::string_view id = {}) override;

    struct State;

private:
    explicit NatsNetwork(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The hub operator's step: makes or updates the stream of lines (subjects
// PREFIX.*.line), keeping `max_age_s` seconds and at most `max_lines`.
// Empty on success, else what the hub said.
std::string set_up_stream(const NatsSettings& admin, std::int64_t max_age_s, std::int64_t max_lines);

}  // namespace torvel::link
