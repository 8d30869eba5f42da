// The network as Multi Relay Chat: one TCP (or TLS) link from the board to
// an MRC hub, every caller in the chat a user in one room, line by line. The
// other sites' users come to the bridge as boards of their own; keys are not
// sent, since MRC knows only whole lines. A thread of its own talks to the
// hub; the bridge sees a descriptor and a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/network.h"

namespace torvel::link {

struct MrcSettings {
    std::string host;
    int port = 5000;  // 5001 for TLS, usually
    bool tls = false;
    std::string ca_file;  // the hub's CA for TLS; empty: the system's
    std::string site;     // the board's name, its site on MRC
    std::string description;
    std::string room = "lobby";
    std::string platform;  // empty: "TORVEL/<system>_<machine>/1.3.1"
    // Each caller tells the hub this often that they are there, and the
    // room's users are asked for and handed on as often.
    std::int64_t keepalive_ms = 60'000;
    std::int64_t silence_ms = 180'000;  // a hub silent this long counts as gone
    std::int64_t reconnect_first_ms = 1000, reconnect_max_ms = 60'000;
    // A caller's room messages go at most this often; past this many
    // waiting, a line is dropped and its caller told.
    std::int64_t line_interval_ms = 1000;
    std::size_t max_waiting_lines = 5;
};

class MrcNetwork : public Network {
public:
    // Starts connecting at once and keeps trying; a first failure is not fatal.
    // Empty `error` on success; else why nothing will ever work.
    static std::unique_ptr<MrcNetwork> start(const MrcSettings& settings, std::string& error);
    ~MrcNetwork() override;

    int fd() const override;
    std::vector<NetworkEvent> take() override;
    // Presence, lines and actions of the board's callers; keys are not MRC's.
    void publish(Channel channel, std::string_view payload, std::string_view id = {}) override;

    struct State;

private:
    explicit MrcNetwork(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace torvel::link
