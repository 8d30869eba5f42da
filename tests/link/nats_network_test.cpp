// The NATS engine against a real nats-server: TLS, a user per board, the
// stream of lines, a hub that freezes or comes late.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/nats_network.h"
#include "tests/support/nats_hub.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;
using link::Channel;
using link::NetworkEvent;
using Kind = link::NetworkEvent::Kind;

// One engine and every event it has given so far.
class Engine {
public:
    // A constructor can't use ASSERT, which returns from a void function, so a failed start is
    // only recorded here. The other methods dereference network and rely on the start having
    // succeeded.
    explicit Engine(const link::NatsSettings& settings) {
        std::string error;
        network = link::NatsNetwork::start(settings, error);
        EXPECT_TRUE(network) << error;
        EXPECT_EQ(error, "");
    }

    // Waits up to timeout_ms for the engine's descriptor to become readable, then moves everything
    // take() gives to the end of events. A timeout or a failed poll leaves events as it was, and 0
    // looks without waiting. Nothing else fills events, so a test sees only what has been pumped.
    void pump(int timeout_ms) {
        pollfd p{network->fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        for (auto& event : network->take()) events.push_back(std::move(event));
    }
    // Pumping between the checks of done is what lets a condition on events come true. The
    // condition may run many times, and some tests publish inside it on purpose.
    template <typename Done>
    bool wait(Done done, std::chrono::milliseconds timeout = 15s) {
        return eventually(done, [this] { pump(50); }, timeout);
    }
    // Counts over the engine's whole life, not since the last call.
    std::size_t count(Kind kind) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const NetworkEvent& e) { return e.kind == kind; }));
    }
    // Here times is a total, so after a reconnect the caller must ask for 2 Connected events; 1
    // would be met at once by the first join.
    bool wait_for(Kind kind, std::size_t times = 1) {
        return wait([&] { return count(kind) >= times; });
    }
    // The pointers lead into events, whose storage may move when pump() appends. Use them only
    // until the next pump or wait.
    std::vector<const NetworkEvent*> messages(Channel channel) const {
        std::vector<const NetworkEvent*> found;
        for (const auto& e : events)
            if (e.kind == Kind::Message && e.channel == channel) found.push_back(&e);
        return found;
    }
    std::vector<std::string> payloads(Channel channel) const {
        std::vector<std::string> found;
        for (const auto* e : messages(channel)) found.push_back(e->payload);
        return found;
    }
    // Gives the first match in order of arrival, or null if there is none. The pointer lasts as
    // long as those from messages().
    const NetworkEvent* message(Channel channel, const std::string& payload) const {
        for (const auto* e : messages(channel))
            if (e->payload == payload) return e;
        return nullptr;
    }
    bool wait_for_message(Channel channel, const std::string& payload, std::chrono::milliseconds timeout = 30s) {
        return wait([&] { return message(channel, payload) != nullptr; }, timeout);
    }
    // Builds one line for failure messages, such as "Connected Disconnected ", with an event's
    // text in brackets after its kind. Tests also search it for the hub's refusals, so the text
    // must stay in it unchanged.
    std::string kinds() const {
        std::string out;
        for (const auto& e : events) {
            // Indexed by the numeric value of the kind, so the order must match the enum's, and a
            // new kind needs its name here.
            static const char* names[] = {"Message", "Connected", "Disconnected", "Refused", "Closed"};
            out += std::string(names[static_cast<int>(e.kind)]) + (e.text.empty() ? "" : "(" + e.text + ")") + " ";
        }
        return out;
    }

    std::unique_ptr<link::NatsNetwork> network;
    std::vector<NetworkEvent> events;
};

// A plain client of the library, for what the engine would never send.
class RawClient {
public:
    // The options must be complete before the connect call, which uses them. The outcome stays in
    // status for the test to check, as the constructor can't return it.
    explicit RawClient(const link::NatsSettings& settings) {
        natsOptions_Create(&options_);
        natsOptions_SetURL(options_, settings.url.c_str());
        natsOptions_SetUserInfo(options_, settings.user.c_str(), settings.password.c_str());
        natsOptions_SetSecure(options_, true);
        natsOptions_LoadCATrustedCertificates(options_, settings.ca_file.c_str());
        // The handler gets this object as its closure and runs on a thread of the library, which
        // is why errors_ has a mutex.
        natsOptions_SetErrorHandler(options_, on_error, this);
        status = natsConnection_Connect(&connection_, options_);
    }
    ~RawClient() {
        natsConnection_Destroy(connection_);  // closes, and no callback comes after
        natsOptions_Destroy(options_);
    }
    // The flush makes a round trip to the hub, so the hub has read the message when this returns.
    // A refusal isn't returned here; it comes later through on_error.
    void publish(const std::string& subject, const std::string& payload) {
        natsConnection_PublishString(connection_, subject.c_str(), payload.c_str());
        natsConnection_Flush(connection_);
    }
    std::string errors() {
        std::lock_guard guard(mutex_);
        return errors_;
    }
    // Straight into the stream, as fast as the hub takes them.
    bool keep(const std::string& subject, const std::string& payload, int times) {
        // The loop stops at the first publish that fails, and the context is destroyed on either
        // path.
        jsCtx* js = nullptr;
        natsStatus kept = natsConnection_JetStream(&js, connection_, nullptr);
        for (int i = 0; kept == NATS_OK && i < times; ++i)
            kept = js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr);
        // Asynchronous publishes return before the hub has acknowledged them. Waiting for the
        // outstanding ones lets the caller count on a settled stream before it starts an engine.
        if (kept == NATS_OK) kept = js_PublishAsyncComplete(js, nullptr);
        jsCtx_Destroy(js);
        return kept == NATS_OK;
    }
    // Stream sequences start at 1, so 0 means an empty stream or a failed request. A dropped
    // duplicate takes no sequence, which lets a test count what was really stored.
    std::uint64_t stream_last_sequence(const std::string& stream) {
        jsCtx* js = nullptr;
        jsStreamInfo* info = nullptr;
        std::uint64_t last = 0;
        if (natsConnection_JetStream(&js, connection_, nullptr) == NATS_OK &&
            js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK)
            last = info->State.LastSeq;
        jsStreamInfo_Destroy(info);
        jsCtx_Destroy(js);
        return last;
    }

    natsStatus status = NATS_ERR;

private:
    static void on_error(natsConnection*, natsSubscription*, natsStatus, void* closure) {
        auto* self = static_cast<RawClient*>(closure);
        // The library keeps its last error per thread, so the text has to be read here, inside the
        // callback.
        const char* text = nats_GetLastError(nullptr);
        std::lock_guard guard(self->mutex_);
        self->errors_ += std::string(text ? text : "?") + "\n";
    }

    natsOptions* options_ = nullptr;
    natsConnection* connection_ = nullptr;
    std::mutex mutex_;
    std::string errors_;
};

// Each test gets its own hub with users for boards a and b. Engines are locals of the test body,
// so they are gone before the hub member is destroyed.
class NatsNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hub.start({"a", "b"})) << hub.log(); }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value; the engine is
    // returned even if it never connected.
    std::unique_ptr<Engine> connected(const std::string& board) {
        auto engine = std::make_unique<Engine>(hub.settings(board));
        EXPECT_TRUE(engine->wait_for(Kind::Connected)) << engine->kinds() << hub.log();
        return engine;
    }
    // Until `b` hears `a`'s line: both ends of the stream are in place.
    void await_lines_path(Engine& a, Engine& b, const std::string& payload) {
        // The payload doubles as the message id, so it must differ from the ids already used, or
        // the stream would take it for a retry.
        a.network->publish(Channel::Lines, payload, payload);
        ASSERT_TRUE(b.wait_for_message(Channel::Lines, payload)) << b.kinds() << hub.log();
    }

    NatsHub hub;
};

TEST_F(NatsNetworkTest, KeysAndPresenceOfOneBoardReachTheOtherUnderItsName) {
    auto a = connected("a");
    auto b = connected("b");
    // Live subjects keep nothing: A says it again until B has subscribed.
    for (Channel channel : {Channel::Keys, Channel::Presence}) {
        const std::string payload = channel == Channel::Keys ? "{\"keys\":\"Hallo\"}" : "{\"callers\":[]}";
        ASSERT_TRUE(b->wait([&] {
            a->network->publish(channel, payload);
            return b->message(channel, payload) != nullptr;
        })) << b->kinds();
        // The publisher passes only a channel and a payload, so the board's name must come from
        // the engine and the subject.
        EXPECT_EQ(b->message(channel, payload)->subject_board, "a");
        EXPECT_FALSE(b->message(channel, payload)->history);
    }
}

TEST_F(NatsNetworkTest, LinesKeptBeforeAStartComeAsHistoryAndLaterOnesLiveEachOnce) {
    auto a = connected("a");
    a->network->publish(Channel::Lines, "before", "run1-1");
    a->network->publish(Channel::Lines, "before", "run1-1");  // a retry: the stream drops it
    RawClient admin(hub.settings("admin"));
    ASSERT_EQ(admin.status, NATS_OK);
    // Without this wait B could start before the line is stored and get it live, and the history
    // check below would fail.
    ASSERT_TRUE(a->wait([&] { return admin.stream_last_sequence("TORVEL_LINES") >= 1; })) << a->kinds();

    auto b = connected("b");
    ASSERT_TRUE(b->wait_for_message(Channel::Lines, "before")) << b->kinds() << hub.log();
    a->network->publish(Channel::Lines, "after", "run1-2");
    a->network->publish(Channel::Lines, "last", "run1-3");
    ASSERT_TRUE(b->wait_for_message(Channel::Lines, "last")) << b->kinds();

    // Comparing the whole list checks order and duplicates together: a second "before" would make
    // it four long.
    EXPECT_EQ(b->payloads(Channel::Lines), (std::vector<std::string>{"before", "after", "last"}));
    EXPECT_TRUE(b->message(Channel::Lines, "before")->history);
    EXPECT_FALSE(b->message(Channel::Lines, "after")->history);
    EXPECT_EQ(b->message(Channel::Lines, "after")->subject_board, "a");
    // Four publishes carried three different ids, so the last sequence is 3; a stored retry would
    // make it 4.
    EXPECT_EQ(admin.stream_last_sequence("TORVEL_LINES"), 3u);
}

// Far more than the consumer's flow-control window: the hub waits for the
// engine's word to go on, which its user must be allowed to give.
TEST_F(NatsNetworkTest, ALongHistoryComesWhole) {
    RawClient admin(hub.settings("admin"));
    ASSERT_EQ(admin.status, NATS_OK);
    constexpr int kLines = 5000;
    // All 5000 payloads are equal, but keep() sends no message id, so the stream doesn't drop them
    // as retries. Together they are about 5 MB.
    ASSERT_TRUE(admin.keep("torvel.a.line", std::string(1000, 'x'), kLines));
    auto b = connected("b");
    ASSERT_TRUE(b->wait([&] { return b->messages(Channel::Lines).size() >= kLines; }, 60s))
        << b->messages(Channel::Lines).size() << " " << hub.log();
    const std::vector<const NetworkEvent*> lines = b->messages(Channel::Lines);
    // The wait above ends at 5000 or more, so this equality is what notices a line delivered
    // twice.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const NetworkEvent* e) { return e->history; }));
}

TEST_F(NatsNetworkTest, ABoardsUserMayNotSpeakUnderAnotherBoard) {
    auto b = connected("b");
    RawClient raw(hub.settings("a"));
    ASSERT_EQ(raw.status, NATS_OK);
    // The engine of a bridge that claims board b with a's password.
    link::NatsSettings impostor = hub.settings("a");
    // Only the board changes; user and password stay a's. The login therefore succeeds, and the
    // refusal comes only when the engine publishes.
    impostor.board = "b";
    Engine forged(impostor);
    ASSERT_TRUE(forged.wait_for(Kind::Connected)) << forged.kinds();

    // Each round ends with a's allowed word: once B has it, the forged ones
    // before it on the same connection would have come too.
    for (const std::string round : {"1", "2"}) {
        // The round's number is part of the payload, so the second round can't be satisfied by a
        // word left from the first.
        ASSERT_TRUE(b->wait([&] {
            raw.publish("torvel.b.keys", "forged " + round);
            raw.publish("torvel.b.line", "forged line " + round);
            raw.publish("torvel.a.keys", "allowed " + round);
            return b->message(Channel::Keys, "allowed " + round) != nullptr;
        })) << b->kinds();
    }
    forged.network->publish(Channel::Keys, "forged by the engine");
    forged.network->publish(Channel::Lines, "forged line by the engine", "x-1");
    const std::string refused_keys = "Permissions Violation for Publish to \"torvel.b.keys\"";
    const std::string refused_line = "Permissions Violation for Publish to \"torvel.b.line\"";
    // The engine reports the hub's refusals as events, and kinds() carries their text. Both
    // subjects must appear, as keys and lines are published in different ways.
    ASSERT_TRUE(forged.wait([&] {
        return forged.kinds().find(refused_keys) != std::string::npos &&
               forged.kinds().find(refused_line) != std::string::npos;
    })) << forged.kinds();
    ASSERT_TRUE(b->wait([&] {
        raw.publish("torvel.a.keys", "allowed 3");
        return b->message(Channel::Keys, "allowed 3") != nullptr;
    }));

    // The hub's refusals reach the raw client on a thread of its own.
    EXPECT_TRUE(b->wait([&] {
        return raw.errors().find(refused_keys) != std::string::npos &&
               raw.errors().find(refused_line) != std::string::npos;
    })) << raw.errors();
    // Looks at every event on every channel. All forged payloads contain this word and no allowed
    // one does.
    for (const auto& event : b->events)
        EXPECT_EQ(event.payload.find("forged"), std::string::npos) << event.payload;
}

TEST_F(NatsNetworkTest, AWrongPasswordIsRefusedAndNeverConnects) {
    link::NatsSettings settings = hub.settings("a");
    settings.password = "not-" + settings.password;
    Engine engine(settings);
    ASSERT_TRUE(engine.wait_for(Kind::Refused)) << engine.kinds() << hub.log();
    EXPECT_NE(engine.kinds().find("Authorization Violation"), std::string::npos) << engine.kinds();
    // And gives up, for the bridge to end with its error.
    ASSERT_TRUE(engine.wait_for(Kind::Closed)) << engine.kinds();
    // Checked after Closed, so a connection made at any point before giving up would be counted.
    EXPECT_EQ(engine.count(Kind::Connected), 0u) << engine.kinds();
}

TEST_F(NatsNetworkTest, AHubWhoseCertificateTheCaDoesNotVouchForIsNotJoined) {
    NatsHub stranger;
    // This second hub is prepared but never run; the test needs only its CA file, which did not
    // sign the certificate of the hub being joined.
    ASSERT_TRUE(stranger.prepare({})) << stranger.log();
    link::NatsSettings settings = hub.settings("a");
    settings.ca_file = stranger.ca_file();
    Engine engine(settings);
    // The hub logs the handshake the engine broke off.
    ASSERT_TRUE(engine.wait([&] { return hub.log().find("TLS handshake error") != std::string::npos; }))
        << hub.log();
    // The wait may end on the log before the engine's latest events are taken, so this collects
    // what is ready before the count.
    engine.pump(0);
    EXPECT_EQ(engine.count(Kind::Connected), 0u) << engine.kinds();
}

TEST_F(NatsNetworkTest, AFrozenHubIsLeftAndRejoinedWithEveryLineOnceInOrder) {
    auto a = connected("a");
    auto b = connected("b");
    await_lines_path(*a, *b, "line 0");

    hub.pause();
    std::vector<std::string> sent = {"line 0"};
    for (int i = 1; i <= 20; ++i) {
        sent.push_back("line " + std::to_string(i));
        a->network->publish(Channel::Lines, sent.back(), "run1-" + std::to_string(i));
        // The scenario: a second of the hub's silence per line.
        auto until = std::chrono::steady_clock::now() + 1s;
        // Both engines are pumped throughout, so their events are taken as they happen. Twenty
        // lines make about 20 seconds of silence, and lines are published both before and after
        // the loss is noticed.
        while (std::chrono::steady_clock::now() < until) {
            a->pump(10);
            b->pump(10);
        }
    }
    // Exactly one: the silence must be noticed within those 20 seconds, and failed attempts to
    // rejoin must not count as further losses.
    EXPECT_EQ(a->count(Kind::Disconnected), 1u) << a->kinds();
    EXPECT_EQ(b->count(Kind::Disconnected), 1u) << b->kinds();
    hub.resume();

    // Counts are totals: the first Connected came at the start, the second is the rejoin.
    ASSERT_TRUE(a->wait_for(Kind::Connected, 2)) << a->kinds();
    ASSERT_TRUE(b->wait_for(Kind::Connected, 2)) << b->kinds();
    sent.push_back("after");
    a->network->publish(Channel::Lines, sent.back(), "run1-21");
    ASSERT_TRUE(b->wait_for_message(Channel::Lines, "after", 30s)) << b->kinds() << hub.log();
    EXPECT_EQ(b->payloads(Channel::Lines), sent);
    EXPECT_EQ(a->count(Kind::Connected), 2u) << a->kinds();
    EXPECT_EQ(b->count(Kind::Disconnected), 1u) << b->kinds();
}

// Has no SetUp that starts the hub, so the test can put an engine's start between prepare() and
// run().
class LateHubTest : public ::testing::Test {
protected:
    NatsHub hub;
};

TEST_F(LateHubTest, ABridgeStartedBeforeTheHubJoinsItOnceItIsUp) {
    ASSERT_TRUE(hub.prepare({"a", "b"})) << hub.log();
    Engine a(hub.settings("a"));
    // Published with no hub to take it, so the engine has to hold the line until it joins.
    a.network->publish(Channel::Lines, "said before the hub was there", "run1-1");

    ASSERT_TRUE(hub.run()) << hub.log();
    ASSERT_TRUE(a.wait_for(Kind::Connected)) << a.kinds() << hub.log();
    Engine b(hub.settings("b"));
    ASSERT_TRUE(b.wait_for_message(Channel::Lines, "said before the hub was there")) << b.kinds() << hub.log();
    // The line may reach B as history or live, depending on when it is stored, so only its single
    // arrival is checked.
    EXPECT_EQ(b.messages(Channel::Lines).size(), 1u);
}

}  // namespace
}  // namespace torvel::testing
