// The inactivity limit: a caller who sends nothing for too long is warned,
// then hung up on, which the host takes as event 7. It sits between the
// host and the caller's connection, so it covers every prompt and the chat,
// and a door whose caller vanished without a hang-up ends by itself.
#pragma once

#include <cstdint>
#include <memory>

#include "common/language.h"
#include "host/clock.h"
#include "host/terminal/connection.h"

namespace torvel {

inline constexpr std::int64_t kDefaultIdleLimitMs = 10 * 60'000;

// When the warning comes: a minute before the end, or halfway for limits
// of two minutes or less.
std::int64_t idle_warning_ms(std::int64_t limit_ms);

class IdleLimitConnection : public Connection {
public:
    IdleLimitConnection(std::unique_ptr<Connection> inner, const Clock& clock,
                        std::int64_t limit_ms);

    int input_fd() const override { return inner_->input_fd(); }
    bool receive(std::string& out) override;
    void send(std::string_view bytes) override { inner_->send(bytes); }
    bool is_open() const override { return !expired_ && inner_->is_open(); }
    std::int64_t wake_at_ms() const override;
    WindowSize window_size() const override { return inner_->window_size(); }

    void set_language(Language language) { language_ = language; }
    bool expired() const { return expired_; }
    Connection& inner() { return *inner_; }

private:
    void check(std::int64_t now);

    std::unique_ptr<Connection> inner_;
    const Clock& clock_;
    std::int64_t limit_ms_;
    std::int64_t last_input_ms_;
    Language language_ = Language::German;
    bool warned_ = false;
    bool expired_ = false;
};

}  // namespace torvel
