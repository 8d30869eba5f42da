// What the bridge needs of the engine between the boards: publish on its
// own board's channels, and hear every board's. The engine's threads stay
// inside; the bridge's loop sees only a descriptor to poll and a queue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/wire.h"

namespace torvel::link {

struct NetworkEvent {
    enum class Kind {
        Message,       // `payload` came on `channel` under `subject_board`
        Connected,     // the first time, and again after each loss
        Disconnected,  // the hub is gone; the engine tries again by itself
        Refused,       // the hub refused something of ours (`text` says what)
        Closed,        // the engine gave up for good (`text` says why): the bridge ends
    };
    Kind kind = Kind::Message;
    Channel channel = Channel::Keys;
    // The board the subject names: the receiver checks it against the
    // payload's, since only the subject is vouched for by the hub.
    std::string subject_board;
    std::string payload;
    // A kept line published before this bridge started; `history_ends` on
    // the last of them.
    bool history = false;
    bool history_ends = false;
    // When the hub kept the line (ms since the epoch, the hub's clock); 0
    // for what is not kept. Lines that come late come together, but were
    // kept as fast as they were sent.
    std::int64_t kept_ms = 0;
    std::string text;
};

class Network {
public:
    virtual ~Network() = default;
    // Readable while events wait in take().
    virtual int fd() const = 0;
    virtual std::vector<NetworkEvent> take() = 0;
    // Never waits on the hub: while it is away, messages wait in the engine.
    // `id` names the message for the engine's duplicate check (Lines only).
    virtual void publish(Channel channel, std::string_view payload, std::string_view id = {}) = 0;
};

}  // namespace torvel::link
