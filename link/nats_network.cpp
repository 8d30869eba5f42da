#include "link/nats_network.h"
#include "link/wire.h"

#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

namespace torvel::link {

namespace {

using Clock = std::chrono::steady_clock;

// Lines wait for the hub in memory; past this many the oldest go, since a
// bridge that cannot publish for that long has lost its callers' patience.
constexpr std::size_t kMaxWaitingLines = 10000;
// Keys and presence are live: what the hub cannot take now is dropped, so
// the buffer only bridges the moment a loss is noticed.
constexpr int kReconnectBufferBytes = 64 * 1024;
// Waiting events past this many mean the bridge's loop is stuck: more go.
constexpr std::size_t kMaxWaitingEvents = 10000;
// Lines kept while the hub was away go out no faster than this, within
// what the other boards take from one board.
constexpr auto kLinesEvery = std::chrono::milliseconds(125);
// At the end, how long kept lines still waiting may take to go out.
constexpr auto kLastLinesWait = std::chrono::seconds(2);
constexpr std::int64_t kRequestWaitMs = 5000;
// The same refusal again within this time is not news.
constexpr auto kRefusalQuiet = std::chrono::seconds(60);

const char* channel_token(Channel channel) {
    switch (channel) {
        case Channel::Keys: return "keys";
        case Channel::Lines: return "line";
        case Channel::Presence: return "presence";
    }
    return "keys";
}

std::optional<Channel> channel_of_token(std::string_view token) {
    if (token == "keys") return Channel::Keys;
    if (token == "line") return Channel::Lines;
    if (token == "presence") return Channel::Presence;
    return std::nullopt;
}

// The library's last words on `status`, without the place in its source
// that it puts first: "(conn.c:123): Authorization Violation".
std::string status_text(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    if (text == nullptr || last != status || *text == '\0') return natsStatus_GetText(status);
    std::string_view said = text;
    if (said.starts_with("(")) {
        if (std::size_t end = said.find("): "); end != std::string_view::npos) said.remove_prefix(end + 3);
    }
    return std::string(said);
}

// The host of "scheme://user:pass@host:port", for the certificate's check.
std::string host_of(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/,", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool is_tls(const std::string& url) { return url.rfind("tls://", 0) == 0; }

struct WaitingLine {
    std::uint64_t serial = 0;
    std::string subject;
    std::string payload;
    std::string id;
};

// Doubling from the first delay to the last, each with up to a quarter more
// at random so that bridges cut off together do not all come back at once.
std::int64_t back_off_ms(std::int64_t first_ms, std::int64_t max_ms, int attempt) {
    std::int64_t delay = std::max<std::int64_t>(first_ms, 1);
    for (int i = 1; i < attempt && delay < max_ms; ++i) delay *= 2;
    delay = std::min(delay, std::max(max_ms, first_ms));
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> jitter(0, delay / 4);
    return delay + jitter(random);
}

}  // namespace

struct NatsNetwork::State {
    NatsSettings settings;
    std::uint64_t key = 0;
    int event_fd = -1;

    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* jet_stream = nullptr;
    natsSubscription* keys = nullptr;
    natsSubscription* presence = nullptr;
    natsSubscription* lines = nullptr;  // the worker's until it has ended
    std::thread worker;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<NetworkEvent> events;
    bool reported_connected = false;
    bool link_up = false;
    bool stopping = false;
    bool closed = false;
    bool ever_connected = false;
    // Kept lines up to this stream sequence were there before we started.
    std::uint64_t history_until = 0;
    bool history_known = false;
    std::uint64_t last_line = 0;  // the stream sequence of the last line handed on
    std::deque<WaitingLine> outbox;
    std::uint64_t next_serial = 1;
    std::map<std::string, Clock::time_point> refusals;

    ~State() {
        if (event_fd >= 0) ::close(event_fd);
    }

    // Callers hold `mutex`.
    void push(NetworkEvent event) {
        if (events.size() >= kMaxWaitingEvents) return;
        events.push_back(std::move(event));
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(event_fd, &one, sizeof one);
    }
    void push_connection(bool up) {
        link_up = up;
        ever_connected = ever_connected || up;
        if (up != reported_connected) {
            reported_connected = up;
            NetworkEvent event;
            event.kind = up ? NetworkEvent::Kind::Connected : NetworkEvent::Kind::Disconnected;
            push(std::move(event));
        }
        wake.notify_all();
    }
    void push_refusal(const std::string& text) {
        auto now = Clock::now();
        auto seen = refusals.find(text);
        if (seen != refusals.end() && now - seen->second < kRefusalQuiet) return;
        refusals[text] = now;
        NetworkEvent event;
        event.kind = NetworkEvent::Kind::Refused;
        event.text = text;
        push(std::move(event));
    }
};

namespace {

using State = NatsNetwork::State;

// The library may call in on its threads even after an engine is gone (a
// consumer being rebuilt, a last ack on its way), so its callbacks carry a
// key, not a pointer, and find the engine here while it lives.
struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, State*> live;
    std::uint64_t next_key = 1;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives the library's threads at exit
    return *instance;
}

std::uint64_t enter(State& state) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::uint64_t key = r.next_key++;
    r.live[key] = &state;
    return key;
}

void leave(std::uint64_t key) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    r.live.erase(key);
}

void* closure_of(const State& state) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(state.key));
}

// Runs `action` on the engine under its lock, if the engine still lives.
template <typename Action>
void with_state(void* closure, Action action) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    auto found = r.live.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(closure)));
    if (found == r.live.end()) return;
    std::lock_guard state_guard(found->second->mutex);
    action(*found->second);
}

// --- the library's callbacks -------------------------------------------------

// Nothing for a subject that is not PREFIX.BOARD.KIND, or whose kind is not
// the subscription's: kept lines (`lines`) or the live ones.
std::optional<NetworkEvent> event_of(const State& state, natsMsg* message, bool lines) {
    std::string_view subject = natsMsg_GetSubject(message);
    const std::string& prefix = state.settings.subject_prefix;
    if (subject.size() <= prefix.size() || !subject.starts_with(prefix) || subject[prefix.size()] != '.')
        return std::nullopt;
    subject.remove_prefix(prefix.size() + 1);
    std::size_t dot = subject.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<Channel> channel = channel_of_token(subject.substr(dot + 1));
    if (!channel || (*channel == Channel::Lines) != lines) return std::nullopt;
    // No message of ours is larger; a larger one is not even copied.
    if (natsMsg_GetDataLength(message) > static_cast<int>(kMaxPayload)) return std::nullopt;
    NetworkEvent event;
    event.channel = *channel;
    event.subject_board = std::string(subject.substr(0, dot));
    const char* data = natsMsg_GetData(message);
    event.payload.assign(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    return event;
}

// Kept lines come only through the stream's consumer: a board's user may
// point a consumer of its own at the live subjects, and the hub then
// delivers old lines there under their own subjects.
void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    with_state(closure, [&](State& state) {
        if (auto event = event_of(state, message, false)) state.push(std::move(*event));
    });
    natsMsg_Destroy(message);
}

struct Kept {
    std::uint64_t sequence = 0;
    std::int64_t ms = 0;
};

Kept kept_as(natsMsg* message) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) != NATS_OK) return {};
    Kept kept{meta->Sequence.Stream, meta->Timestamp / 1'000'000};
    jsMsgMetaData_Destroy(meta);
    return kept;
}

void on_line(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    const Kept kept = kept_as(message);
    const std::uint64_t sequence = kept.sequence;
    with_state(closure, [&](State& state) {
        // The ordered consumer, rebuilding itself after a reconnect, now and
        // then hands over the last line again; the stream's order tells.
        if (sequence != 0 && sequence <= state.last_line) return;
        state.last_line = std::max(state.last_line, sequence);
        std::optional<NetworkEvent> event = event_of(state, message, true);
        if (!event) return;
        event->history = state.history_known && sequence != 0 && sequence <= state.history_until;
        event->history_ends = event->history && sequence == state.history_until;
        event->kept_ms = kept.ms;
        state.push(std::move(*event));
    });
    natsMsg_Destroy(message);
}

void on_connected(natsConnection*, void* closure) {
    with_state(closure, [](State& state) { state.push_connection(true); });
}

void on_disconnected(natsConnection*, void* closure) {
    with_state(closure, [](State& state) { state.push_connection(false); });
}

void on_closed(natsConnection* connection, void* closure) {
    const char* why = nullptr;
    natsStatus status = natsConnection_GetLastError(connection, &why);
    with_state(closure, [&](State& state) {
        state.closed = true;
        // Closed on its own: the hub said no for good (the same bad
        // password twice), and the library gives up. Before a first
        // connect it has forgotten why; the worker asks again.
        if (!state.stopping && status != NATS_OK && state.ever_connected)
            state.push_refusal("closed for good: " + std::string(why != nullptr ? why : natsStatus_GetText(status)));
        state.push_connection(false);
    });
}

void on_error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    if (status != NATS_NOT_PERMITTED && status != NATS_CONNECTION_AUTH_FAILED) return;
    std::string text = status_text(status);
    with_state(closure, [&](State& state) { state.push_refusal(text); });
}

std::int64_t reconnect_delay(natsConnection*, int attempts, void* closure) {
    std::int64_t first = 250, last = 8000;
    with_state(closure, [&](State& state) {
        first = state.settings.reconnect_first_ms;
        last = state.settings.reconnect_max_ms;
    });
    return back_off_ms(first, last, attempts);
}

// --- setting up ----------------------------------------------------------------

natsStatus set_security(natsOptions* options, const NatsSettings& settings) {
    if (!is_tls(settings.url)) return NATS_OK;
    natsStatus status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK && !settings.ca_file.empty())
        status = natsOptions_LoadCATrustedCertificates(options, settings.ca_file.c_str());
    if (status == NATS_OK) status = natsOptions_SetExpectedHostname(options, host_of(settings.url).c_str());
    return status;
}

natsStatus set_options(natsOptions* options, const NatsSettings& settings, void* closure) {
    natsStatus status = natsOptions_SetURL(options, settings.url.c_str());
    if (status == NATS_OK && !settings.user.empty())
        status = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    if (status == NATS_OK) status = set_security(options, settings);
    if (status == NATS_OK) status = natsOptions_SetName(options, ("torvel-link " + settings.board).c_str());
    if (status == NATS_OK) status = natsOptions_SetPingInterval(options, settings.ping_interval_ms);
    if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, settings.max_pings_out);
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetCustomReconnectDelay(options, reconnect_delay, closure);
    if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, kReconnectBufferBytes);
    if (status == NATS_OK) status = natsOptions_SetRetryOnFailedConnect(options, true, on_connected, closure);
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, on_disconnected, closure);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_connected, closure);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, closure);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_error, closure);
    return status;
}

natsStatus open_jet_stream(jsCtx** jet_stream, natsConnection* connection) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kRequestWaitMs;
    return natsConnection_JetStream(jet_stream, connection, &options);
}

std::string what_failed(const std::string& what, natsStatus status, jsErrCode code) {
    std::string text = what + ": " + status_text(status);
    if (code != 0) text += " (" + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

}  // namespace

std::string subject_of(const NatsSettings& settings, Channel channel, const std::string& board) {
    return settings.subject_prefix + "." + board + "." + channel_token(channel);
}

// --- the worker: the kept lines' side, which must wait on the hub ------------------

namespace {

std::string connect_once(const NatsSettings& settings);

// Lines go one at a time, each only after the one before is kept: a retry
// after a lost ack can then never land behind a later line.
class Worker {
public:
    explicit Worker(State& state) : state_(state) {}

    void run() {
        std::unique_lock lock(state_.mutex);
        while (!state_.stopping) {
            if (state_.closed) {
                std::string why = "the hub closed the connection for good";
                if (!state_.ever_connected) {
                    lock.unlock();
                    why = connect_once(state_.settings);
                    lock.lock();
                    if (why.empty()) why = "closed before it connected";
                    state_.push_refusal(why);
                }
                NetworkEvent closed;
                closed.kind = NetworkEvent::Kind::Closed;
                closed.text = why;
                state_.push(std::move(closed));
                state_.wake.wait(lock, [&] { return state_.stopping; });
                continue;
            }
            if (!state_.link_up) {
                state_.wake.wait(lock, [&] { return state_.stopping || state_.link_up || state_.closed; });
                continue;
            }
            if (state_.lines == nullptr && Clock::now() >= next_subscribe_) try_subscribe(lock);
            if (!state_.outbox.empty() && Clock::now() >= next_publish_) try_publish(lock);
            wait_for_work(lock);
        }
    }

private:
    // Until there is something to do; the time to wait for is worked out
    // again after every wake, as a line may come while the last one's pause
    // is still running.
    void wait_for_work(std::unique_lock<std::mutex>& lock) {
        for (;;) {
            const auto now = Clock::now();
            if (state_.stopping || !state_.link_up || (state_.lines == nullptr && now >= next_subscribe_) ||
                (!state_.outbox.empty() && now >= next_publish_))
                return;
            auto until = now + std::chrono::hours(1);
            if (state_.lines == nullptr) until = std::min(until, next_subscribe_);
            if (!state_.outbox.empty()) until = std::min(until, next_publish_);
            state_.wake.wait_until(lock, until);
        }
    }

    void try_subscribe(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        std::string failure = subscribe_lines();
        lock.lock();
        if (failure.empty()) {
            subscribe_attempts_ = 0;
            return;
        }
        state_.push_refusal(failure);
        next_subscribe_ = Clock::now() + delay(++subscribe_attempts_);
    }

    // The stream's last sequence first, then the consumer, so that every
    // line it delivers can be told history or live.
    std::string subscribe_lines() {
        const NatsSettings& settings = state_.settings;
        if (!history_known_) {
            jsStreamInfo* info = nullptr;
            jsErrCode code = static_cast<jsErrCode>(0);
            natsStatus status = js_GetStreamInfo(&info, state_.jet_stream, settings.stream.c_str(), nullptr, &code);
            if (status != NATS_OK) return what_failed("stream " + settings.stream, status, code);
            std::uint64_t last = info->State.LastSeq;
            jsStreamInfo_Destroy(info);
            std::lock_guard guard(state_.mutex);
            state_.history_until = last;
            state_.history_known = history_known_ = true;
        }
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = settings.stream.c_str();
        options.Ordered = true;
        options.Config.DeliverPolicy = js_DeliverAll;
        natsSubscription* subscription = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        std::string subject = settings.subject_prefix + ".*.line";
        natsStatus status = js_Subscribe(&subscription, state_.jet_stream, subject.c_str(), on_line,
                                         closure_of(state_), nullptr, &options, &code);
        if (status != NATS_OK) return what_failed("lines of " + settings.stream, status, code);
        std::lock_guard guard(state_.mutex);
        state_.lines = subscription;
        return {};
    }

    void try_publish(std::unique_lock<std::mutex>& lock) {
        WaitingLine line = state_.outbox.front();
        lock.unlock();
        std::string failure = publish(line);
        lock.lock();
        if (failure.empty()) {
            // Unless it was dropped meanwhile for want of room.
            if (!state_.outbox.empty() && state_.outbox.front().serial == line.serial) state_.outbox.pop_front();
            publish_attempts_ = 0;
            next_publish_ = Clock::now() + kLinesEvery;
            state_.wake.notify_all();
            return;
        }
        if (!failure.starts_with("-")) state_.push_refusal(failure);
        next_publish_ = Clock::now() + delay(++publish_attempts_);
    }

    // Empty once the stream has it (or had it: a duplicate is an ack too);
    // "-" for a failure that is the hub's absence, not a refusal.
    std::string publish(const WaitingLine& line) {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = kRequestWaitMs;
        if (!line.id.empty()) options.MsgId = line.id.c_str();
        jsPubAck* ack = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_Publish(&ack, state_.jet_stream, line.subject.c_str(), line.payload.data(),
                                       static_cast<int>(line.payload.size()), &options, &code);
        jsPubAck_Destroy(ack);
        if (status == NATS_OK) return {};
        if (code == 0 && status != NATS_NO_RESPONDERS) return "-";
        return what_failed("line to " + line.subject, status, code);
    }

    std::chrono::milliseconds delay(int attempt) const {
        return std::chrono::milliseconds(
            back_off_ms(state_.settings.reconnect_first_ms, state_.settings.reconnect_max_ms, attempt));
    }

    State& state_;
    bool history_known_ = false;
    Clock::time_point next_subscribe_{}, next_publish_{};
    int subscribe_attempts_ = 0, publish_attempts_ = 0;
};

std::string start_error(const std::string& what, natsStatus status) {
    return what + ": " + status_text(status);
}

natsStatus subscribe_core(State& state, Channel channel, natsSubscription** subscription) {
    std::string subject = subject_of(state.settings, channel, "*");
    return natsConnection_Subscribe(subscription, state.connection, subject.c_str(), on_message, closure_of(state));
}

}  // namespace

std::unique_ptr<NatsNetwork> NatsNetwork::start(const NatsSettings& settings, std::string& error) {
    error.clear();
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->event_fd < 0) {
        error = "eventfd failed";
        return nullptr;
    }
    state->key = enter(*state);
    // From here on the engine's destructor undoes whatever was made.
    std::unique_ptr<NatsNetwork> network(new NatsNetwork(std::move(state)));
    State& s = *network->state_;
    natsStatus status = natsOptions_Create(&s.options);
    if (status == NATS_OK) status = set_options(s.options, s.settings, closure_of(s));
    if (status != NATS_OK) {
        error = start_error("settings for " + settings.url, status);
        return nullptr;
    }
    status = natsConnection_Connect(&s.connection, s.options);
    if (status == NATS_OK) {
        std::lock_guard guard(s.mutex);
        s.push_connection(true);
    } else if (status != NATS_NOT_YET_CONNECTED) {
        error = start_error("connecting to " + settings.url, status);
        return nullptr;
    }
    if (status = open_jet_stream(&s.jet_stream, s.connection); status == NATS_OK)
        status = subscribe_core(s, Channel::Keys, &s.keys);
    if (status == NATS_OK) status = subscribe_core(s, Channel::Presence, &s.presence);
    // Closed already (the hub refused the password at once): the worker
    // finds out why and says so, as it does when that comes later.
    if (status != NATS_OK && status != NATS_CONNECTION_CLOSED) {
        error = start_error("subscribing at " + settings.url, status);
        return nullptr;
    }
    s.worker = std::thread([&s] { Worker(s).run(); });
    return network;
}

NatsNetwork::NatsNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}

NatsNetwork::~NatsNetwork() {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        // The callers' last lines, if the hub is there to take them.
        s.wake.wait_for(lock, kLastLinesWait, [&] { return s.outbox.empty() || !s.link_up; });
        s.stopping = true;
    }
    s.wake.notify_all();
    // Closing first wakes the worker from any request it waits on.
    if (s.connection != nullptr) natsConnection_Close(s.connection);
    if (s.worker.joinable()) s.worker.join();
    if (s.connection != nullptr) {
        std::unique_lock lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::seconds(2), [&] { return s.closed; });
    }
    leave(s.key);
    natsSubscription_Destroy(s.lines);
    natsSubscription_Destroy(s.presence);
    natsSubscription_Destroy(s.keys);
    jsCtx_Destroy(s.jet_stream);
    natsConnection_Destroy(s.connection);
    natsOptions_Destroy(s.options);
}

int NatsNetwork::fd() const { return state_->event_fd; }

std::vector<NetworkEvent> NatsNetwork::take() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(state_->event_fd, &count, sizeof count);
    std::vector<NetworkEvent> taken;
    std::lock_guard guard(state_->mutex);
    taken.swap(state_->events);
    return taken;
}

void NatsNetwork::publish(Channel channel, std::string_view payload, std::string_view id) {
    State& s = *state_;
    std::string subject = subject_of(s.settings, channel, s.settings.board);
    if (channel != Channel::Lines) {
        bool up = false;
        {
            std::lock_guard guard(s.mutex);
            up = s.link_up;
        }
        // Live only: typing that comes late is no live typing, and the
        // presence is sent again when the hub is back.
        if (up) natsConnection_Publish(s.connection, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
        return;
    }
    std::lock_guard guard(s.mutex);
    if (s.outbox.size() >= kMaxWaitingLines) s.outbox.pop_front();
    s.outbox.push_back({s.next_serial++, std::move(subject), std::string(payload), std::string(id)});
    s.wake.notify_all();
}

// --- the hub operator's step -----------------------------------------------------

namespace {

struct AdminConnection {
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* jet_stream = nullptr;
    ~AdminConnection() {
        jsCtx_Destroy(jet_stream);
        natsConnection_Destroy(connection);
        natsOptions_Destroy(options);
    }
};

natsStatus connect_admin(AdminConnection& admin, const NatsSettings& settings) {
    natsStatus status = natsOptions_Create(&admin.options);
    if (status == NATS_OK) status = natsOptions_SetURL(admin.options, settings.url.c_str());
    if (status == NATS_OK && !settings.user.empty())
        status = natsOptions_SetUserInfo(admin.options, settings.user.c_str(), settings.password.c_str());
    if (status == NATS_OK) status = set_security(admin.options, settings);
    if (status == NATS_OK) status = natsConnection_Connect(&admin.connection, admin.options);
    if (status == NATS_OK) status = open_jet_stream(&admin.jet_stream, admin.connection);
    return status;
}

// Why the hub will not have us, as it says it.
std::string connect_once(const NatsSettings& settings) {
    AdminConnection probe;
    natsStatus status = connect_admin(probe, settings);
    return status == NATS_OK ? std::string{} : status_text(status);
}

}  // namespace

std::string set_up_stream(const NatsSettings& admin_settings, std::int64_t max_age_s, std::int64_t max_lines) {
    AdminConnection admin;
    if (natsStatus status = connect_admin(admin, admin_settings); status != NATS_OK)
        return start_error("connecting to " + admin_settings.url, status);
    std::string subject = admin_settings.subject_prefix + ".*.line";
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = admin_settings.stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.MaxAge = max_age_s * 1'000'000'000;
    config.MaxMsgs = max_lines;
    config.Duplicates = std::int64_t{120} * 1'000'000'000;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_AddStream(nullptr, admin.jet_stream, &config, nullptr, &code);
    if (status != NATS_OK && code == JSStreamNameExistErr)
        status = js_UpdateStream(nullptr, admin.jet_stream, &config, nullptr, &code);
    return status == NATS_OK ? std::string{} : what_failed("stream " + admin_settings.stream, status, code);
}

}  // namespace torvel::link
