/*
 * Passes a connection's traffic through while timing how long its receive() brings no bytes. The
 * clock is checked just in receive(), so wake_at_ms() names the next moment that matters, first
 * the warning and then the end. Input before the end restarts the count and rearms the warning;
 * expiry is final.
 */
#include "host/terminal/idle_limit.h"

#include <string>

namespace torvel {
namespace {

// Plain ASCII: the caller's charset may not be known yet.
constexpr Text kWarning{"\r\n*** No input: you will be logged off in %s seconds. ***\r\n",
                        "\r\n*** Keine Eingabe: in %s Sekunden wird die Verbindung getrennt. ***\r\n"};
constexpr Text kExpired{"\r\n*** No input for too long: logged off. ***\r\n",
                        "\r\n*** Zu lange keine Eingabe: Verbindung getrennt. ***\r\n"};

// `format` must contain "%s": without it find() gives npos and replace() throws.
std::string with_seconds(std::string_view format, std::int64_t seconds) {
    std::string text(format);
    text.replace(text.find("%s"), 2, std::to_string(seconds));
    return text;
}

}  // namespace

std::int64_t idle_warning_ms(std::int64_t limit_ms) {
    // A limit of 10 minutes warns after 9, one of 90 seconds after 45.
    return limit_ms > 120'000 ? limit_ms - 60'000 : limit_ms / 2;
}

IdleLimitConnection::IdleLimitConnection(std::unique_ptr<Connection> inner, const Clock& clock,
                                         std::int64_t limit_ms)
    : inner_(std::move(inner)), clock_(clock), limit_ms_(limit_ms), last_input_ms_(clock.now_ms()) {}

bool IdleLimitConnection::receive(std::string& out) {
    // `out` may already hold bytes, so its growth is what counts as input.
    std::size_t before = out.size();
    bool open = inner_->receive(out);
    std::int64_t now = clock_.now_ms();
    if (out.size() > before) {
        last_input_ms_ = now;
        warned_ = false;
    } else if (open) {
        check(now);
    }
    return open && !expired_;
}

std::int64_t IdleLimitConnection::wake_at_ms() const {
    std::int64_t inner = inner_->wake_at_ms();
    if (expired_ || limit_ms_ <= 0) return inner;
    return sooner(inner, last_input_ms_ + (warned_ ? limit_ms_ : idle_warning_ms(limit_ms_)));
}

void IdleLimitConnection::check(std::int64_t now) {
    if (expired_ || limit_ms_ <= 0) return;
    std::int64_t idle = now - last_input_ms_;
    if (idle >= limit_ms_) {
        inner_->send(kExpired(language_));
        expired_ = true;
    } else if (!warned_ && idle >= idle_warning_ms(limit_ms_)) {
        // Rounded up: with a limit of 600000 ms and 540200 idle, 59800 remain and the caller reads
        // 60.
        std::int64_t left_s = (limit_ms_ - idle + 999) / 1000;
        inner_->send(with_seconds(kWarning(language_), left_s));
        warned_ = true;
    }
}
}  // namespace torvel
