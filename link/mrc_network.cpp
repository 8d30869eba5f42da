/*
 * Keeps the link to an MRC hub on a thread of its own and gives the bridge its news as network
 * events. publish decodes the bridge's messages into State::inbox and wakes the Worker, which
 * turns callers into MRC users and queues their lines; the hub's lines go through classify and
 * come back encoded, for take to hand over. State's mutex guards both queues and the stop flag,
 * while the Worker's maps belong to its thread alone. start makes the descriptors and the TLS
 * context before the thread, and the destructor signals the stop and joins before State goes.
 */
#include "link/mrc_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "host/terminal/charset.h"
#include "link/mrc.h"

namespace torvel::link {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both waits have to stay under the 60 seconds poll_wait allows, because wait_for takes a poll
// that ran out as the end of its time.
constexpr auto kConnectWait = std::chrono::seconds(10);
constexpr auto kWriteWait = std::chrono::seconds(5);
// The bridge's roster keeps a board for three intervals: MRC's users are
// told again every keepalive, well within that.
constexpr std::uint32_t kSiteInterval = 600'000;
constexpr std::size_t kMaxRead = 64 * 1024;
// What a hostile hub can make the engine keep: users of the room, and
// their sites (each a board in the roster).
constexpr std::size_t kMaxRoomUsers = 256, kMaxSites = 64;
// The version of MRC's protocol this client speaks: MRC's clients name it
// last in their platform, and a hub's operator reads it there.
constexpr const char* kProtocolVersion = "1.3.1";
// The engine's own word to a caller comes from this speaker. Its board is
// longer than any site of at most 30 can make, so no MRC user can speak as it.
constexpr const char* kOwnName = "MRC";
// Its 31 characters are one over kMaxName and still within the 32 of a board token.
constexpr const char* kOwnBoard = "this-boards-own-link-to-MRC-hub";
// The bridge knows the board's language, the engine does not: both.
constexpr const char* kTooMany = "Line not sent: too many / Zeile nicht gesendet: zu viele";

std::string default_platform() {
    utsname name{};
    std::string system = "Linux", machine = "x86_64";
    if (::uname(&name) == 0) {
        system = name.sysname;
        machine = name.machine;
    }
    return mrc::user_name("TORVEL/" + system + "_" + machine + "/" + kProtocolVersion);
}

// Doubling from the first delay to the last, each with up to a quarter more
// at random so that boards cut off together do not all come back at once.
milliseconds back_off(std::int64_t first_ms, std::int64_t max_ms, int attempt) {
    // With a first delay of 1000 and a maximum of 60000, attempt 1 waits 1000 ms, attempt 4 waits
    // 8000 and attempt 7 waits 60000, each before the random part. A first delay above the maximum
    // is kept as it is.
    std::int64_t delay = std::max<std::int64_t>(first_ms, 1);
    for (int i = 1; i < attempt && delay < max_ms; ++i) delay *= 2;
    delay = std::min(delay, std::max(max_ms, first_ms));
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> jitter(0, delay / 4);
    return milliseconds(delay + jitter(random));
}

int poll_wait(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // A deadline already past gives 0 and not a negative number, which poll would take as waiting
    // forever. A far one is cut to a minute, and the Worker's loop then works out its timers
    // again.
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

std::string ssl_error_text() {
    // Takes the oldest error and throws away the others, so that they do not turn up in the text
    // of a later failure.
    unsigned long code = ERR_get_error();
    if (code == 0) return "TLS failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The socket to the hub, in the clear or in TLS, never blocking for long:
// each wait also ends when `stop_fd` becomes readable.
class Link {
public:
    // The context and the stop descriptor are borrowed from State and have to outlive the link;
    // the socket and its SSL object belong to the link.
    Link(SSL_CTX* tls, int stop_fd) : tls_(tls), stop_fd_(stop_fd) {}
    ~Link() { close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Empty on success, else why not.
    std::string open(const std::string& host, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
            return host + ": " + ::gai_strerror(rc);
        std::string why = "no address";
        // The addresses are tried in turn until one connects. connect_to leaves fd_ at -1 when it
        // fails, which keeps the loop going, and the reason reported is that of the last one
        // tried.
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) why = connect_to(*a);
        ::freeaddrinfo(found);
        if (fd_ < 0) return why;
        if (tls_ != nullptr) {
            // A failed handshake leaves both the socket and the SSL object in place, so they are
            // released here.
            if (std::string failed = handshake(host); !failed.empty()) {
                close();
                return failed;
            }
        }
        return {};
    }

    int fd() const { return fd_; }
    // Whether TLS holds bytes already read off the socket.
    bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

    bool send(std::string_view bytes) {
        const auto deadline = Clock::now() + kWriteWait;
        while (!bytes.empty()) {
            ssize_t sent = 0;
            short wanted = POLLOUT;
            if (ssl_ != nullptr) {
                // SSL_get_error also looks at the thread's error queue, so an old entry left there
                // could make a mere wait look like a failure.
                ERR_clear_error();
                int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
                if (n > 0) sent = n;
                int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
                // TLS may have to read before it can go on writing, so the wait is for whichever
                // side it asks for. With nothing sent, the same bytes are offered again after the
                // wait, as SSL_write requires.
                if (error == SSL_ERROR_WANT_READ)
                    wanted = POLLIN;
                else if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_WRITE)
                    return false;
            } else {
                sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
            }
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            // The deadline covers the whole text, not each piece. Since writing is tried before
            // waiting, bytes the socket takes at once still go out after the stop was signalled.
            if (!wait_for(wanted, deadline)) return false;
        }
        return true;
    }

    // Appends what has come; false once the hub closed the link or it broke.
    bool receive(std::string& into) {
        char buffer[4096];
        // The cap lets a hub that never pauses be left after about 64 KiB, so timers and the
        // bridge's messages get their turn. What TLS still holds then shows in pending.
        for (std::size_t total = 0; total < kMaxRead;) {
            ssize_t got = 0;
            if (ssl_ != nullptr) {
                ERR_clear_error();
                int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n <= 0) {
                    // Wanting to read or write only means that nothing more has come for now; a
                    // closed or broken session gives another code and ends the link.
                    int error = SSL_get_error(ssl_, n);
                    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                }
                got = n;
            } else {
                got = ::recv(fd_, buffer, sizeof buffer, 0);
                if (got == 0) return false;
                if (got < 0) return errno == EAGAIN || errno == EINTR;
            }
            into.append(buffer, static_cast<std::size_t>(got));
            total += static_cast<std::size_t>(got);
        }
        return true;
    }

    void close() {
        // SSL_free does not close a socket set with SSL_set_fd, so that is done separately. Both
        // members are reset, which lets open and the destructor call this again without harm.
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // False when the time is up, the socket failed or the engine stops.
    bool wait_for(short events, Clock::time_point deadline) {
        pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, poll_wait(deadline));
            if (n < 0 && errno == EINTR) continue;
            // The stop is looked at before the socket, and nobody reads its descriptor empty, so
            // once it is signalled each later wait fails at once.
            if (n <= 0 || (fds[1].revents & POLLIN)) return false;
            return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    std::string connect_to(const addrinfo& address) {
        int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
        if (fd < 0) return "socket failed";
        // Set before the connection stands because wait_for polls fd_; the failure paths below
        // take it back through close.
        fd_ = fd;
        // A socket that does not block normally answers EINPROGRESS here. How the connection went
        // is read from SO_ERROR once the socket can be written.
        if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
            std::string why = std::strerror(errno);
            close();
            return why;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (!wait_for(POLLOUT, Clock::now() + kConnectWait) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            // A zero error means that the wait itself ended, so there is no system text to show.
            std::string why = error != 0 ? std::strerror(error) : "no answer";
            close();
            return why;
        }
        return {};
    }

    std::string handshake(const std::string& host) {
        ssl_ = SSL_new(tls_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return ssl_error_text();
        // The certificate must name the hub: its address, or its host name.
        in6_addr any{};
        // An address is checked against the certificate's address entries and sent without a
        // server name; a host name is both sent as the server name and checked.
        const bool numeric =
            ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
        if (numeric
                ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1
                : SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1)
            return ssl_error_text();
        const auto deadline = Clock::now() + kConnectWait;
        for (;;) {
            ERR_clear_error();
            int n = SSL_connect(ssl_);
            if (n == 1) return {};
            int error = SSL_get_error(ssl_, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // A refused certificate has its own reason, such as an expired date, which says
                // more than the general handshake error.
                long verified = SSL_get_verify_result(ssl_);
                if (verified != X509_V_OK)
                    return std::string("TLS: ") + X509_verify_cert_error_string(verified);
                return "TLS: " + ssl_error_text();
            }
            if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return "TLS: no answer";
        }
    }

    SSL_CTX* tls_;
    int stop_fd_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

void signal_fd(int fd) {
    // An eventfd takes exactly eight bytes and adds them to its count, so several signals before a
    // read become one wake-up.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
    // One read brings the count back to zero. If there was none, the read fails without waiting,
    // which is why its result is ignored.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
}

std::string room_or_lobby(std::string_view room) {
    std::string name = mrc::room_name(room);
    return name.empty() ? "lobby" : name;
}

}  // namespace

struct MrcNetwork::State {
    MrcSettings settings;
    int event_fd = -1;  // the bridge's: events wait
    int wake_fd = -1;   // the worker's: the bridge published
    int stop_fd = -1;   // the worker's: the engine ends
    SSL_CTX* tls = nullptr;
    std::thread worker;

    // Guards events, inbox and stopping, which both threads use. The settings and the descriptors
    // are set before the worker starts and only read after that.
    std::mutex mutex;
    std::vector<NetworkEvent> events;
    std::vector<WireMessage> inbox;
    bool stopping = false;

    ~State() {
        // The worker uses these descriptors and the context, so it must have been joined by now. A
        // start that failed halfway comes here too, hence the checks.
        for (int fd : {event_fd, wake_fd, stop_fd})
            if (fd >= 0) ::close(fd);
        if (tls != nullptr) SSL_CTX_free(tls);
    }

    void push(std::vector<NetworkEvent> more) {
        if (more.empty()) return;
        std::lock_guard guard(mutex);
        for (NetworkEvent& event : more) events.push_back(std::move(event));
        // Signalled after the events are in place, so whoever wakes and takes the lock finds them.
        signal_fd(event_fd);
    }
};

namespace {

using State = MrcNetwork::State;

// The hub's side of things, on the engine's own thread: the link, the
// board's callers as MRC users, and the room's users as boards.
class Worker {
public:
    // The settings are copied, and the copy is declared before the site, room and run because
    // members are set up in that order and two of these read it.
    explicit Worker(State& state)
        : state_(state),
          settings_(state.settings),
          site_(mrc::user_name(settings_.site)),
          room_(room_or_lobby(settings_.room)),
          run_(new_run()) {
        if (settings_.platform.empty()) settings_.platform = default_platform();
    }

    void run() {
        while (!stopping()) {
            if (!link_) {
                if (Clock::now() >= next_attempt_) open_link();
                // The greeting sent by open_link may already have failed; the link then goes
                // before the wait, which would otherwise be skipped.
                drop_if_broken();
                if (!link_) wait(next_attempt_);
                continue;
            }
            wait(next_timer());
            // A failed send only marks the link: it goes here, between steps,
            // never under a loop over the callers.
            drop_if_broken();
            if (link_) read_link();
            drop_if_broken();
            if (link_) on_timers();
            drop_if_broken();
        }
        // What was published just before the stop is still taken in. Each caller's next line goes
        // if it is due, then the logoffs; lines still waiting after that are lost with the engine.
        take_inbox();
        say_goodbye();
        flush();
    }

private:
    struct Local {
        std::string base;                 // their name made an MRC name
        std::string nick;                 // `base`, or with a number while another caller has it
        std::deque<std::string> waiting;  // room messages' bodies
        // The earliest time for the next room line. It starts in the past, so a first line goes at
        // once.
        Clock::time_point next_send{};
        // No longer in the chat, but kept until the waiting lines are out and the logoff can
        // follow. Most lookups treat such a caller as gone.
        bool leaving = false;
    };
    struct RoomUser {
        std::string nick;
        std::string site;   // empty: not known (the user list names no sites)
        bool here = false;  // else only their site is remembered
    };

    bool stopping() {
        std::lock_guard guard(state_.mutex);
        return state_.stopping;
    }

    // Callers' packets may go out only once the hub has answered the greeting. Before that,
    // callers and their lines are kept and sent later.
    bool ready() const { return link_ && hello_ && !broken_; }

    // --- the link -------------------------------------------------------------

    void open_link() {
        auto link = std::make_unique<Link>(state_.tls, state_.stop_fd);
        if (std::string why = link->open(settings_.host, settings_.port); !why.empty()) {
            // The same reason is logged once and not at each attempt. It is forgotten when a link
            // has held, so a later outage is logged again.
            if (why != last_failure_)
                std::fprintf(stderr, "torvel-link: MRC hub %s:%d: %s\n", settings_.host.c_str(),
                             settings_.port, why.c_str());
            last_failure_ = why;
            next_attempt_ = Clock::now() +
                            back_off(settings_.reconnect_first_ms, settings_.reconnect_max_ms, ++attempts_);
            return;
        }
        link_ = std::move(link);
        lines_.clear();
        hello_ = false;
        broken_ = false;
        // The silence is counted from here, so a hub that connects and never says a word is
        // dropped as well.
        last_heard_ = Clock::now();
        new_presence_run();
        // The greeting is no packet: it has two parts, one tilde and no tilde at the end, so it
        // does not go through format.
        send_raw(std::string(site_) + "~" + settings_.platform + "\n");
    }

    void drop_if_broken() {
        if (link_ && broken_) drop_link();
    }

    void drop_link() {
        link_.reset();
        lines_.clear();
        broken_ = false;
        // Reported only if Connected was, so the bridge sees the two in turn and hears nothing of
        // a link that never got past the greeting.
        if (reported_up_) out_.push_back(connection_event(NetworkEvent::Kind::Disconnected));
        reported_up_ = false;
        hello_ = false;
        // Everyone of MRC is gone with the link; after it, everyone comes again.
        leave_room_users();
        // With the link gone there is nothing to log off from. Those who stay keep their waiting
        // lines for the next link.
        std::erase_if(locals_, [](const auto& entry) { return entry.second.leaving; });
        next_attempt_ =
            Clock::now() + back_off(settings_.reconnect_first_ms, settings_.reconnect_max_ms, ++attempts_);
        flush();
    }

    bool send_raw(const std::string& line) {
        // After one failed send nothing more is written, so the hub cannot get half a line with
        // another one stuck to it. Callers of this may go on without checking; drop_if_broken
        // clears up after the step.
        if (!link_ || broken_) return false;
        if (!link_->send(line)) broken_ = true;
        return !broken_;
    }

    bool send(const mrc::Packet& packet) { return send_raw(mrc::format(packet)); }

    void send_command(const std::string& from, const std::string& to_site, const std::string& body) {
        // The board's own packets, sent as CLIENT, name no room; those of a caller name the room
        // they are in.
        send({from, site_, from == mrc::kClient ? std::string() : room_, std::string(mrc::kServer), to_site,
              "", body});
    }

    void read_link() {
        std::string bytes;
        // Bytes and the end of the link can come together, so the lines are handled first and the
        // link is marked afterwards.
        const bool open = link_->receive(bytes);
        if (!bytes.empty()) last_heard_ = Clock::now();
        // A line whose end never came before the link's did is not shown.
        for (const std::string& line : lines_.feed(bytes)) {
            // An answer to an earlier line may have failed to go out, and the lines after it would
            // then change a roster that is about to be emptied.
            if (broken_) break;
            on_line(line);
        }
        if (!open) broken_ = true;
        flush();
    }

    void on_line(std::string_view line) {
        // Whatever the hub says first counts as its answer to the greeting and is not read as a
        // packet.
        if (!hello_) {
            on_hello();
            return;
        }
        auto packet = mrc::parse(line);
        if (!packet) return;
        mrc::Heard heard = mrc::classify(*packet, site_, room_);
        using Kind = mrc::Heard::Kind;
        // With none of ours in the room, nobody is told who is there.
        const bool room_news =
            heard.kind == Kind::UserList || heard.kind == Kind::Arrived || heard.kind == Kind::Room;
        // The bridge keeps no roster of a room without our callers. Pings still pass, since they
        // hold the link itself.
        if (room_news && !anyone_here()) return;
        switch (heard.kind) {
        case Kind::Nothing: return;
        case Kind::Ping:
            send_command(std::string(mrc::kClient), "ALL", "IMALIVE:" + site_);
            link_stayed_up();
            return;
        case Kind::UserList: take_user_list(heard.nicks); return;
        case Kind::Arrived: arrived(heard.nick, heard.site); return;
        case Kind::Left: left(heard.nick); return;
        case Kind::Room: room_line(heard); return;
        case Kind::Private: private_line(heard); return;
        }
    }

    void on_hello() {
        hello_ = true;
        stayed_up_ = false;
        up_since_ = Clock::now();
        std::string description = mrc::to_ascii(utf8_to_cp437(settings_.description, '?'));
        // The description is cut to 120 characters, which makes a body of 128 with "INFODSC:",
        // under the 140 a body may have.
        if (!description.empty())
            send_command(std::string(mrc::kClient), "ALL", "INFODSC:" + description.substr(0, 120));
        for (auto& [id, local] : locals_)
            if (!local.leaving) join(local);
        ask_user_list();
        // Any of the sends above may have failed, and a link that is about to be dropped is not
        // reported as up.
        if (!broken_ && !reported_up_) {
            out_.push_back(connection_event(NetworkEvent::Kind::Connected));
            reported_up_ = true;
        }
        next_keepalive_ = Clock::now() + milliseconds(settings_.keepalive_ms);
    }

    // A hub that greets and drops at once is tried ever more slowly; one that
    // kept the link is tried soon again.
    void link_stayed_up() {
        if (stayed_up_) return;
        stayed_up_ = true;
        attempts_ = 0;
        last_failure_.clear();
    }

    // --- timers -----------------------------------------------------------------

    Clock::time_point next_timer() const {
        Clock::time_point next = last_heard_ + milliseconds(settings_.silence_ms);
        // Before the hub's answer only the silence counts: the other timers lead to sends that
        // would not be made yet, and a time already past would keep the loop spinning.
        if (!ready()) return next;
        next = std::min(next, next_keepalive_);
        for (const auto& [id, local] : locals_)
            if (!local.waiting.empty() || local.leaving) next = std::min(next, local.next_send);
        return next;
    }

    void on_timers() {
        const auto now = Clock::now();
        // Checked before the rest, so nothing is sent on a link that has been given up.
        if (now - last_heard_ >= milliseconds(settings_.silence_ms)) {
            std::fprintf(stderr, "torvel-link: the MRC hub has been silent too long\n");
            broken_ = true;
            return;
        }
        if (!ready()) return;
        // A hub that sends no ping proves itself by lasting one keepalive interval; only then does
        // the reconnect delay start again from the first step.
        if (now - up_since_ >= milliseconds(settings_.keepalive_ms)) link_stayed_up();
        if (now >= next_keepalive_) keep_alive(now);
        send_waiting(now);
        flush();
    }

    void keep_alive(Clock::time_point now) {
        next_keepalive_ = now + milliseconds(settings_.keepalive_ms);
        for (const std::string& nick : present_nicks()) send_command(nick, "", "IAMHERE");
        ask_user_list();
        // The sites are told again even when nothing changed, because the bridge drops a board it
        // has not heard of for too long.
        for (const std::string& token : tokens_here()) publish_site(token);
    }

    // A line leaves its queue only once it went; a leaving caller logs off
    // when their last one has.
    void send_waiting(Clock::time_point now) {
        // One line per caller goes in each pass. With an interval of 1000 ms, three waiting bodies
        // leave at 0, 1000 and 2000 ms, and callers do not hold each other up. A failed send makes
        // ready false, which ends the loop.
        for (auto it = locals_.begin(); ready() && it != locals_.end();) {
            Local& local = it->second;
            if (!local.waiting.empty() && now >= local.next_send &&
                send({local.nick, site_, room_, "", "", room_, local.waiting.front()})) {
                local.waiting.pop_front();
                local.next_send = now + milliseconds(settings_.line_interval_ms);
            }
            // Asked again because the send above may have broken the link; the caller then stays
            // in the map for drop_link to remove.
            if (ready() && local.leaving && local.waiting.empty()) {
                log_off(local.nick);
                it = locals_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void wait(Clock::time_point until) {
        // Without a link the third descriptor is -1, which poll passes over. The stop only wakes
        // the thread here; run finds it in the flag.
        pollfd fds[3] = {
            {state_.wake_fd, POLLIN, 0}, {state_.stop_fd, POLLIN, 0}, {link_ ? link_->fd() : -1, POLLIN, 0}};
        // Bytes TLS has already read do not make the socket readable, so waiting for it would
        // leave them lying until more came.
        int timeout = link_ && link_->pending() ? 0 : poll_wait(until);
        ::poll(fds, 3, timeout);
        // The result of poll needs no check: the flags start at zero, so after an interrupted or
        // failed call nothing seems to be ready.
        if (fds[0].revents & POLLIN) {
            drain_fd(state_.wake_fd);
            take_inbox();
        }
    }

    // --- the bridge's messages ----------------------------------------------------

    void take_inbox() {
        std::vector<WireMessage> inbox;
        {
            // The lock is held for the swap only. Handling a message can send to the hub and wait
            // for seconds, and the bridge must be able to publish meanwhile.
            std::lock_guard guard(state_.mutex);
            inbox.swap(state_.inbox);
        }
        for (const WireMessage& message : inbox) {
            if (message.kind == WireMessage::Kind::Presence)
                take_presence(message);
            else if (message.kind == WireMessage::Kind::Line || message.kind == WireMessage::Kind::Action)
                take_line(message);
        }
        if (ready()) send_waiting(Clock::now());
        flush();
    }

    void take_presence(const WireMessage& presence) {
        std::set<std::string> now;
        // A presence lists everyone in the chat, so whoever is not named has gone. One that says
        // the board is leaving counts as naming nobody.
        if (!presence.leaving)
            for (const RemoteCaller& caller : presence.callers) now.insert(caller.id);
        // The leaving are marked before anyone is placed, so a newcomer can have the nick of a
        // caller who left in the same message.
        for (auto& [id, local] : locals_)
            if (!now.contains(id)) local.leaving = true;
        for (const RemoteCaller& caller : presence.callers)
            if (now.contains(caller.id)) place(caller);
        // Comes after the placing, so an exchange of one caller for another does not empty the
        // room in between.
        if (!anyone_here()) empty_room();
    }

    // A caller of the chat as a user of the room, under a nick none of the
    // board's other callers there has.
    void place(const RemoteCaller& caller) {
        std::string base = mrc::user_name(utf8_to_cp437(caller.name, '?'));
        auto [it, added] = locals_.try_emplace(caller.id);
        Local& local = it->second;
        local.leaving = false;  // perhaps back before their last line went
        // A known caller under the same name needs no new join, even when they had been leaving:
        // as long as they are in the map, no logoff went out for them.
        if (!added && local.base == base) return;
        const std::string old = local.nick;
        local.base = std::move(base);
        local.nick = unique_nick(local.base, it->first);
        // The new nick is already stored, so log_off no longer counts this caller as a holder of
        // the old one. A change of case alone is the same user to the hub and needs no logoff.
        if (!old.empty() && !mrc::same_name(old, local.nick)) log_off(old);
        forget_room_user(local.nick);
        if (ready()) {
            join(local);
            ask_user_list();
        }
    }

    std::string unique_nick(const std::string& base, const std::string& id) const {
        std::string nick = base;
        // A second Anna becomes Anna2 and a third Anna3. A base of 30 characters gives up its last
        // one for the digit, so the result keeps within kMaxName.
        for (int n = 2; nick_taken(nick, id); ++n) {
            const std::string number = std::to_string(n);
            nick = base.substr(0, mrc::kMaxName - number.size()) + number;
        }
        return nick;
    }

    bool nick_taken(std::string_view nick, const std::string& except_id = {}) const {
        return std::any_of(locals_.begin(), locals_.end(), [&](const auto& entry) {
            // A caller who is leaving does not hold their nick, so someone new may have it at
            // once; log_off then keeps the late logoff from removing the new one.
            return entry.first != except_id && !entry.second.leaving &&
                   mrc::same_name(entry.second.nick, nick);
        });
    }

    // Not while another caller of ours is there under that nick: the hub
    // knows them by it alone.
    void log_off(const std::string& nick) {
        if (!nick_taken(nick)) send_command(nick, "", "LOGOFF");
    }

    bool anyone_here() const {
        return std::any_of(locals_.begin(), locals_.end(),
                           [](const auto& entry) { return !entry.second.leaving; });
    }

    std::vector<std::string> present_nicks() const {
        // Two callers can share a nick for a while, when one came back before the logoff and
        // another had taken it. The hub gets one IAMHERE for both.
        std::set<std::string> seen;
        std::vector<std::string> nicks;
        for (const auto& [id, local] : locals_)
            if (!local.leaving && seen.insert(mrc::lower(local.nick)).second) nicks.push_back(local.nick);
        return nicks;
    }

    void take_line(const WireMessage& message) {
        auto found = locals_.find(message.caller);
        if (found == locals_.end() || found->second.leaving) return;
        Local& local = found->second;
        // Backspaces are applied while a typed letter is still one byte: "Mü", Backspace, "o"
        // gives "Mo". After to_ascii the letter would be the two characters "ue" and the Backspace
        // itself would be gone. Pipe codes go last, since only then is the text what the hub would
        // read.
        std::string text =
            mrc::strip_pipe_codes(mrc::to_ascii(mrc::apply_backspaces(utf8_to_cp437(message.text, '?'))));
        const bool action = message.kind == WireMessage::Kind::Action;
        std::vector<std::string> bodies =
            mrc::wrap(action ? "* " + local.nick + " " : mrc::nick_prefix(local.nick), text);
        if (bodies.empty()) return;
        // A message is taken whole or not at all: with a limit of 10, eight waiting bodies and
        // three new ones are refused. An empty queue takes a message of any length, so a long one
        // can be sent even under a small limit.
        if (!local.waiting.empty() && local.waiting.size() + bodies.size() > settings_.max_waiting_lines) {
            out_.push_back(own_private(message.caller, kTooMany));
            return;
        }
        for (std::string& body : bodies) local.waiting.push_back(std::move(body));
    }

    void join(Local& local) {
        // The room is entered first, so the IAMHERE that follows comes from a user who is already
        // in it.
        send({local.nick, site_, "", std::string(mrc::kServer), "", room_, "NEWROOM::" + room_});
        send_command(local.nick, "", "IAMHERE");
    }

    void ask_user_list() {
        for (auto& [id, local] : locals_)
            if (!local.leaving) {
                // One answer tells of the whole room, so the first caller who is not leaving asks
                // for the rest. With none, nothing is asked.
                send_command(local.nick, "ALL", "USERLIST");
                return;
            }
    }

    void say_goodbye() {
        // The stop is already signalled, so these sends do not wait: they go as far as the socket
        // takes them at once, and ending never hangs on a slow hub.
        if (!ready()) return;
        std::set<std::string> said;
        for (auto& [id, local] : locals_)
            if (said.insert(mrc::lower(local.nick)).second) send_command(local.nick, "", "LOGOFF");
        send_command(std::string(mrc::kClient), "ALL", "SHUTDOWN");
        link_.reset();
    }

    // --- the room -------------------------------------------------------------------

    bool is_local(std::string_view nick) const {
        // Callers who are leaving count here, unlike in nick_taken, because the hub may still list
        // them and they must not come back as someone else's user.
        return std::any_of(locals_.begin(), locals_.end(),
                           [&](const auto& entry) { return mrc::same_name(entry.second.nick, nick); });
    }

    static std::string token_of(const RoomUser& user) {
        // Users whose site is not known share one board, named by kUnknownSite.
        return user.site.empty() ? std::string(mrc::kUnknownSite) : mrc::board_token(user.site);
    }

    std::set<std::string> tokens_here() const {
        std::set<std::string> tokens;
        for (const auto& [key, user] : users_)
            if (user.here) tokens.insert(token_of(user));
        return tokens;
    }

    // A hub may name any number of users and sites: past the caps, new ones
    // are not taken. A user only remembered makes room for one who is here.
    RoomUser* find_or_add_user(const std::string& nick) {
        const std::string key = mrc::lower(nick);
        if (auto found = users_.find(key); found != users_.end()) return &found->second;
        // Only at the cap is someone removed, and only a user who is not here, which costs no more
        // than their remembered site. With everyone here, the new nick gets no place.
        if (users_.size() >= kMaxRoomUsers) {
            auto gone = std::find_if(users_.begin(), users_.end(),
                                     [](const auto& entry) { return !entry.second.here; });
            if (gone == users_.end()) return nullptr;
            users_.erase(gone);
        }
        return &users_.emplace(key, RoomUser{nick, {}, false}).first->second;
    }

    bool room_for_site(const std::string& token) const {
        std::set<std::string> tokens = tokens_here();
        // A site that already has users in the room costs no further board, so it passes even at
        // the cap.
        return tokens.contains(token) || tokens.size() < kMaxSites;
    }

    // `nick` is in the room, of `site` if that is not empty; the sites whose
    // users this changes are added to `changed`.
    void place_user(const std::string& nick, const std::string& site, std::set<std::string>& changed) {
        if (is_local(nick)) return;
        RoomUser* user = find_or_add_user(nick);
        if (user == nullptr) return;
        // The change is worked out on a copy, so the old and the new state can be compared and a
        // refused one leaves the entry untouched.
        RoomUser now = *user;
        now.nick = nick;
        // The user list names no sites, so an empty one keeps what an earlier arrival or line
        // told.
        if (!site.empty()) now.site = site;
        now.here = true;
        if (user->here && now.nick == user->nick && token_of(now) == token_of(*user)) return;
        // A user who is not in the room is taken out again, so a refused one does not fill up the
        // map. One who is here stays under the old site.
        if (!room_for_site(token_of(now))) {
            if (!user->here) users_.erase(mrc::lower(nick));
            return;
        }
        // A user first known from the list sits under "MRC"; when a line then names the site
        // "oak", both boards change, and each has to be told again.
        if (user->here) changed.insert(token_of(*user));
        changed.insert(token_of(now));
        *user = std::move(now);
    }

    void publish_sites(const std::set<std::string>& tokens) {
        for (const std::string& token : tokens) publish_site(token);
    }

    void arrived(const std::string& nick, const std::string& site) {
        std::set<std::string> changed;
        place_user(nick, site, changed);
        publish_sites(changed);
    }

    void left(const std::string& nick) {
        auto found = users_.find(mrc::lower(nick));
        if (found == users_.end() || !found->second.here) return;
        // Marked before the site is told again, since publish_site lists whoever is still here.
        // The entry stays, so the site is known if they return.
        found->second.here = false;
        publish_site(token_of(found->second));
    }

    // One of ours took this nick: whoever of MRC had it is not listed as theirs.
    void forget_room_user(const std::string& nick) {
        auto found = users_.find(mrc::lower(nick));
        if (found == users_.end()) return;
        const bool was_here = found->second.here;
        // The token is taken before the entry goes, and the site is told afterwards so that its
        // new list is without this user.
        const std::string token = token_of(found->second);
        users_.erase(found);
        if (was_here) publish_site(token);
    }

    void take_user_list(const std::vector<std::string>& nicks) {
        // Both steps only gather the changed sites, so each is told once with its final list,
        // however many of its users came or went.
        std::set<std::string> named, changed;
        for (const std::string& nick : nicks) {
            named.insert(mrc::lower(nick));
            place_user(nick, {}, changed);
        }
        // The list is the whole room, so a user it does not name has left, even if the notice of
        // that was never seen.
        for (auto& [key, user] : users_)
            if (user.here && !named.contains(key)) {
                user.here = false;
                changed.insert(token_of(user));
            }
        publish_sites(changed);
    }

    // The link went, or the last of ours left: MRC's users leave the
    // bridge's roster; their sites stay remembered.
    void leave_room_users() {
        // Gathered before the users are marked as gone, since the tokens come from those who are
        // here.
        std::set<std::string> tokens = tokens_here();
        for (const std::string& token : tokens) out_.push_back(presence_event(token, {}, true));
        for (auto& [key, user] : users_) user.here = false;
        // The roster takes nothing more from a run that said it was leaving.
        if (!tokens.empty()) new_presence_run();
    }

    void empty_room() {
        leave_room_users();
        // With none of ours in the room its news is no longer followed, so what was remembered
        // would grow old; the next caller to come in asks for a new list.
        users_.clear();
    }

    // The counter makes each presence run a new one, such as "x.1" and then "x.2" for the run "x",
    // while room lines keep the plain run.
    void new_presence_run() { presence_run_ = run_ + "." + std::to_string(++presence_runs_); }

    void room_line(const mrc::Heard& heard) {
        // A speaker not listed yet is placed first, so the presence that names them stands before
        // their line in the queue.
        arrived(heard.nick, heard.site);
        const std::string token = mrc::board_token(heard.site);
        WireMessage m = from_user(WireMessage::Kind::Line, token, heard.nick);
        // One count for all: a remote caller's lines need only go up, and
        // MRC's have no keys that a gap would cut short.
        m.line = ++line_count_;
        m.text = heard.text;
        out_.push_back(message_event(m));
    }

    void private_line(const mrc::Heard& heard) {
        auto to = std::find_if(locals_.begin(), locals_.end(), [&](const auto& entry) {
            return mrc::same_name(entry.second.nick, heard.to);
        });
        // Nobody of ours has that nick, so there is no one to show the message to.
        if (to == locals_.end()) return;
        WireMessage m = from_user(WireMessage::Kind::Private, mrc::board_token(heard.site), heard.nick);
        m.to = to->first;
        m.text = heard.text;
        out_.push_back(message_event(m));
    }

    void publish_site(const std::string& token) {
        std::vector<RemoteCaller> callers;
        // A presence replaces the board's earlier list, so it always holds its users who are here,
        // up to kMaxCallers. The key in lower case is the same caller id that from_user puts on
        // lines, which ties a line to its speaker.
        for (const auto& [key, user] : users_)
            if (user.here && callers.size() < kMaxCallers && token_of(user) == token)
                callers.push_back({key, user.nick});
        out_.push_back(presence_event(token, std::move(callers), false));
    }

    // --- events for the bridge ----------------------------------------------------

    WireMessage from_user(WireMessage::Kind kind, const std::string& token, const std::string& nick) {
        WireMessage m;
        m.kind = kind;
        m.board = token;
        m.run = run_;
        // Lines and private messages share this count under run_. Presences have their own count
        // and run, so starting a new presence run does not disturb the order of lines.
        m.seq = ++lines_seq_;
        m.time_ms = wall_ms();
        m.caller = mrc::lower(nick);
        m.name = nick;
        // Room lines overwrite this with a rising number; private messages keep it.
        m.line = 1;
        return m;
    }

    NetworkEvent own_private(const std::string& to, const std::string& text) {
        WireMessage m = from_user(WireMessage::Kind::Private, kOwnBoard, kOwnName);
        m.to = to;
        m.text = text;
        return message_event(m);
    }

    NetworkEvent presence_event(const std::string& token, std::vector<RemoteCaller> callers, bool leaving) {
        WireMessage m;
        m.kind = WireMessage::Kind::Presence;
        m.board = token;
        m.run = presence_run_;
        // The count goes on rising across presence runs and is not reset.
        m.seq = ++presence_seq_;
        m.time_ms = wall_ms();
        m.callers = std::move(callers);
        m.interval_ms = kSiteInterval;
        m.leaving = leaving;
        return message_event(m);
    }

    static NetworkEvent message_event(const WireMessage& m) {
        NetworkEvent event;
        event.kind = NetworkEvent::Kind::Message;
        // The channel and the board are taken from the message itself, so the event around it and
        // the encoded payload agree.
        event.channel = channel_of(m.kind);
        event.subject_board = m.board;
        event.payload = encode(m);
        return event;
    }

    static NetworkEvent connection_event(NetworkEvent::Kind kind) {
        NetworkEvent event;
        event.kind = kind;
        return event;
    }

    // Events are gathered in out_ during a step and handed over together. The exchange leaves out_
    // empty, and push does nothing with an empty list, so an extra call costs nothing.
    void flush() { state_.push(std::exchange(out_, {})); }

    State& state_;
    MrcSettings settings_;
    const std::string site_, room_, run_;

    // Null while there is no connection, which is what run and send_raw go by. Only this thread
    // touches it.
    std::unique_ptr<Link> link_;
    mrc::LineSplitter lines_;
    bool hello_ = false;
    bool broken_ = false;  // a send failed or the hub closed: dropped after this step
    bool reported_up_ = false;
    bool stayed_up_ = false;
    int attempts_ = 0;
    // Kept so that the same failure is not logged at each attempt.
    std::string last_failure_;
    Clock::time_point next_attempt_{}, last_heard_{}, next_keepalive_{}, up_since_{};

    // A caller's id stays while their name and nick may change, so lines and private messages are
    // matched by it.
    std::map<std::string, Local> locals_;    // by the bridge's caller id
    std::map<std::string, RoomUser> users_;  // by nick in lower case
    std::string presence_run_;
    std::uint64_t presence_runs_ = 0;
    std::uint64_t lines_seq_ = 0, presence_seq_ = 0;
    std::uint32_t line_count_ = 0;
    std::vector<NetworkEvent> out_;
};

std::string make_tls(State& state) {
    // Stored in State before anything can fail, so State's destructor frees it on the error paths
    // below.
    state.tls = SSL_CTX_new(TLS_client_method());
    if (state.tls == nullptr) return ssl_error_text();
    SSL_CTX_set_min_proto_version(state.tls, TLS1_2_VERSION);
    // A handshake fails if the hub's certificate does not lead to a known CA. The match with the
    // host is set for each connection in Link::handshake.
    SSL_CTX_set_verify(state.tls, SSL_VERIFY_PEER, nullptr);
    // Lets a write that had to wait be repeated from another address, as long as the bytes are the
    // same.
    SSL_CTX_set_mode(state.tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string& ca = state.settings.ca_file;
    int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(state.tls)
                            : SSL_CTX_load_verify_locations(state.tls, ca.c_str(), nullptr);
    if (loaded != 1) return (ca.empty() ? std::string("the system's CAs") : ca) + ": " + ssl_error_text();
    return {};
}

}  // namespace

std::unique_ptr<MrcNetwork> MrcNetwork::start(const MrcSettings& settings, std::string& error) {
    error.clear();
    if (settings.host.empty()) {
        error = "no MRC hub given";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->settings = settings;
    // None of these ever blocks, so draining one that was not signalled returns at once.
    state->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->event_fd < 0 || state->wake_fd < 0 || state->stop_fd < 0) {
        error = "eventfd failed";
        return nullptr;
    }
    if (settings.tls) error = make_tls(*state);
    if (!error.empty()) return nullptr;
    std::unique_ptr<MrcNetwork> network(new MrcNetwork(std::move(state)));
    // The thread keeps a reference to the State on the heap, which stays in place when the
    // network's pointer is passed on. It starts last, when nothing can fail before the return any
    // more, and the first connection is made there and not here.
    State& s = *network->state_;
    s.worker = std::thread([&s] { Worker(s).run(); });
    return network;
}

MrcNetwork::MrcNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}

MrcNetwork::~MrcNetwork() {
    {
        // The flag is set before the descriptor is signalled, so a worker woken by it finds the
        // flag and leaves its loop.
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
    }
    signal_fd(state_->stop_fd);
    // State is destroyed after this body, and the worker uses it to the end, so the join has to
    // come first. A start that never got to the thread has nothing to join.
    if (state_->worker.joinable()) state_->worker.join();
}

int MrcNetwork::fd() const { return state_->event_fd; }

std::vector<NetworkEvent> MrcNetwork::take() {
    // Drained before the events are taken: one that comes in between signals again and at worst
    // causes a wake-up with nothing to take. The other order could clear the signal of an event
    // still in the queue.
    drain_fd(state_->event_fd);
    std::vector<NetworkEvent> taken;
    std::lock_guard guard(state_->mutex);
    taken.swap(state_->events);
    return taken;
}

void MrcNetwork::publish(Channel channel, std::string_view payload, std::string_view) {
    // MRC carries whole lines, so single keys are dropped before the cost of decoding them.
    if (channel == Channel::Keys) return;
    auto message = decode(payload);
    // A payload that cannot be decoded is dropped without a word and the worker is not woken.
    if (!message) return;
    {
        std::lock_guard guard(state_->mutex);
        state_->inbox.push_back(std::move(*message));
    }
    // Done after the lock is released, so the worker does not wake only to wait for it.
    signal_fd(state_->wake_fd);
}

}  // namespace torvel::link
