// A stand-in Multi Relay Chat hub on an ephemeral loopback port, on a thread
// of its own: the handshake, PINGs, rooms, user lists, join and leave
// notices, room messages relayed to every other link and private ones to
// their user's. A test may make it fall silent, cut its links mid-line and
// send any bytes; it keeps every line the links sent, with its time. And a
// plain client of it, as another board's link would be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace torvel::testing {

struct HubLogic;

class MrcHub {
public:
    using Clock = std::chrono::steady_clock;
    struct Heard {
        int link = 0;  // 1, 2, ... in the order the links came
        std::string line;
        Clock::time_point at;
    };

    MrcHub();
    ~MrcHub();
    MrcHub(const MrcHub&) = delete;
    MrcHub& operator=(const MrcHub&) = delete;

    // With `tls`, a CA and a certificate for `names` (subjectAltName) are made first.
    // A link that leaves a PING unanswered for two of its intervals is dropped.
    bool start(bool tls = false, std::chrono::milliseconds ping_every = std::chrono::milliseconds(300),
               const std::string& names = "IP:127.0.0.1,DNS:localhost");
    int port() const { return port_; }
    const std::string& ca_file() const { return ca_file_; }
    const std::string& problems() const { return problems_; }

    // Every line the links sent so far, in order.
    std::vector<Heard> heard() const;
    // Until a line sent holds `part` (counting from the `from`th line).
    bool wait_heard(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t from = 0);
    std::size_t heard_count() const;
    // Links that finished the handshake, ever; and those open now.
    int handshakes() const;
    int open_links() const;
    bool wait_links(int handshakes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The links of `site` open now hear nothing more: no PING, no message.
    // Later ones do.
    void go_silent(const std::string& site);
    // To the links of `site`: `start`, the start of a line without its end;
    // then they close.
    void cut_mid_line(const std::string& site, const std::string& start);
    // To every link that is not silent.
    void send_raw(const std::string& bytes);
    // While on, each new link is closed right after its HELLO.
    void flap(bool on);
    // When each link's first line came, in order.
    std::vector<Clock::time_point> handshake_times() const;

    struct Link;

private:
    void serve();
    void run_command(std::function<void()> command);
    void ping_links(HubLogic& logic);
    bool make_certificates(const std::string& names);

    TempDir dir_;
    std::string ca_file_, cert_file_, key_file_;
    void* tls_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1, wake_fd_ = -1;
    int port_ = 0;
    std::chrono::milliseconds ping_every_{300};
    std::thread thread_;
    bool stopping_ = false;
    bool flapping_ = false;  // the hub thread's
    std::string problems_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
    std::vector<Clock::time_point> handshake_times_;
    std::vector<std::function<void()>> commands_;
    int handshakes_ = 0, open_ = 0;

    // The hub thread's own.
    std::map<int, std::unique_ptr<Link>> links_;  // by descriptor
    int next_link_ = 1;
    struct User {
        std::string nick, site, room;
        int link = 0;  // its descriptor
    };
    std::vector<User> users_;
    friend struct HubLogic;
};

// Another board's link to the hub, driven by the test: its users join, talk
// and whisper; a thread of its own reads what the hub relays and answers
// its PINGs.
class MrcClient {
public:
    MrcClient(int port, std::string site);
    ~MrcClient();
    MrcClient(const MrcClient&) = delete;
    MrcClient& operator=(const MrcClient&) = delete;
    bool connected() const { return fd_ >= 0 && hello_; }

    void join(const std::string& nick, const std::string& room);
    void say(const std::string& nick, const std::string& room, const std::string& body);
    void whisper(const std::string& nick, const std::string& to, const std::string& to_site,
                 const std::string& body);
    void log_off(const std::string& nick);
    void send_line(const std::string& line);
    // Until a line received holds `part` (counting from the `from`th line).
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0);
    std::vector<std::string> lines() const;
    std::size_t line_count() const;

private:
    void read_lines();

    int fd_ = -1, stop_fd_ = -1;
    std::string site_;
    bool hello_ = false;
    std::thread reader_;
    std::mutex send_mutex_;  // the test's thread and the reader's
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

}  // namespace torvel::testing
