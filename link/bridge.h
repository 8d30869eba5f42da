// The bridge's loop: the board's callers out to the network, the other
// boards' callers into the own transcript, on one thread. The local chat
// never waits on the network: what cannot go now waits in the engine.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "common/drop_dir.h"
#include "common/drop_watch.h"
#include "common/log_limiter.h"
#include "link/limits.h"
#include "link/local_reader.h"
#include "link/network.h"
#include "link/remote_writer.h"
#include "link/roster.h"
#include "link/settings.h"

namespace torvel::link {

class Bridge {
public:
    Bridge(const DropDir& drop, BridgeSettings settings, Network& network);
    // Takes the node; empty on success, else why not (the node is in use).
    std::string start();
    // Until SIGTERM, SIGINT or SIGHUP (blocked by the caller and read here):
    // 0; 1 when the engine gave up for good.
    int run(int signal_fd);
    // Tells the network the board's callers are gone and gives the node back.
    void stop();

private:
    // A caller of this board, as the network knows them.
    struct Caller {
        std::string id;
        std::string name;          // code page 437
        std::uint32_t line = 1;    // the line being typed
        std::string typed;         // its bytes so far (code page 437)
        std::size_t sent = 0;      // how many of them went out
        std::int64_t last_sent_ms = -1;
    };

    void on_local(const LocalEvent& event);
    void typed(Caller& caller, std::string_view bytes);
    void flush_keys(Caller& caller, bool end);
    void finish_line(Caller& caller);
    void on_network(const NetworkEvent& event);
    bool trusted(const NetworkEvent& event, const WireMessage& message) const;
    void log_bad(const NetworkEvent& event, const std::optional<WireMessage>& message);
    void on_history(const WireMessage& message);
    void on_message(const NetworkEvent& event, const WireMessage& message);
    void on_presence(const WireMessage& message);
    void on_private(const WireMessage& message);
    void deliver_private();
    bool flooding(FloodGuard& guard, const WireMessage& message, std::int64_t board_ms, std::int64_t caller_ms);
    void on_timers();
    std::int64_t next_timer_ms() const;

    void publish(WireMessage message);
    void publish_presence(bool leaving = false);
    void say(std::string_view text);
    void show(std::string bytes);
    void write_out();
    void write_roster();

    WireMessage from_caller(WireMessage::Kind kind, const Caller& caller) const;

    const DropDir& drop_;
    BridgeSettings settings_;
    Network& network_;
    DropWatch watch_;
    LocalReader reader_;
    RemoteWriter writer_;
    Roster roster_;
    FloodGuard keys_guard_, lines_guard_, presence_guard_;
    // What other boards and the hub cause, keyed by board: never by the
    // caller ids a board makes up.
    LogLimiter log_limits_;

    std::string run_;
    std::uint64_t seq_[3] = {0, 0, 0};  // per channel
    std::map<int, Caller> callers_;     // by node
    // Private lines for a caller, each in the node's message file once the
    // one before it has been shown (a second file would replace the first).
    std::map<int, std::deque<std::string>> private_;
    std::uint64_t next_caller_ = 1;

    std::string out_;  // for the own transcript, written once per pass
    std::string presence_shown_, roster_shown_;
    bool connected_once_ = false, offline_said_ = false;
    bool closed_ = false;  // the engine gave up
    std::int64_t next_beat_ms_ = 0;
};

}  // namespace torvel::link
