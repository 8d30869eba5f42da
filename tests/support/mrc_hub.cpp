/*
 * Runs a chat hub on a loopback port, with TLS if asked, and a small client that plays another
 * board on it. The thread in serve() owns the links and users; test calls that change them queue a
 * function with run_command, which wakes that thread through an eventfd. Counters and recorded
 * lines are shared under mutex_ and announced through changed_. A line read is recorded first,
 * then HubLogic greets, routes or obeys it. MrcClient has a reader thread of its own, which keeps
 * the lines and answers PINGs while the test sends and waits.
 */
#include "tests/support/mrc_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "tests/support/run.h"

namespace torvel::testing {

namespace {

// A field counts only once its '~' is there: "a~b~" gives two fields, "a~b" just one. take()
// relies on this to tell malformed packets by their count.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t end; (end = line.find('~', at)) != std::string::npos; at = end + 1)
        fields.push_back(line.substr(at, end - at));
    return fields;
}

std::string packet(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) line += field + "~";
    return line + "\n";
}

std::string upper(std::string text) {
    // toupper() is undefined for negative values other than EOF, which bytes above 127 would be
    // where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool same(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

}  // namespace

// One accepted connection, keyed in links_ by its descriptor. Destroying it closes the socket, so
// erasing it from the map is how the hub hangs up on a board.
struct MrcHub::Link {
    int id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    std::string site;
    bool greeted = false;
    bool silent = false;
    bool closing = false;  // dropped once its lines are read
    // Since when a PING waits for its IMALIVE; none waits at the epoch.
    MrcHub::Clock::time_point ping_waiting{};
    std::string buffer;
    MrcHub::Clock::time_point next_ping;

    ~Link() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    void write(const std::string& bytes) {
        if (ssl != nullptr)
            SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        else [[maybe_unused]]
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // The hub's own traffic goes through here, so a silent link gets nothing while its socket
    // stays open and its lines are still read.
    void say(const std::string& bytes) {
        if (!silent) write(bytes);
    }
    // False once the other end has gone.
    bool read_into(std::string& out) {
        char chunk[4096];
        // TLS may hold decrypted bytes that poll() cannot see on the socket. They are drained now,
        // or they would lie there until more data came.
        do {
            ssize_t got =
                ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
            // Zero, an error and the five-second receive timeout set in serve() all end the link.
            if (got <= 0) return false;
            out.append(chunk, static_cast<std::size_t>(got));
        } while (ssl != nullptr && SSL_pending(ssl) > 0);
        return true;
    }
};

// What the hub does with a link's packets, on its thread.
struct HubLogic {
    // Its links_ and users_ are used without a lock, so these methods must run on the hub's
    // thread.
    MrcHub& hub;

    // Sends the line once per link, not per user: with two users of one board in the room, the
    // second finds the link in `told` and is skipped. except_fd leaves out a whole link.
    void to_room(const std::string& room, const std::string& line, int except_fd) {
        std::vector<int> told;
        for (const MrcHub::User& user : hub.users_) {
            if (!same(user.room, room) || user.link == except_fd) continue;
            if (std::find(told.begin(), told.end(), user.link) != told.end()) continue;
            told.push_back(user.link);
            hub.links_.at(user.link)->say(line);
        }
    }
    // Goes out in the user's name and skips the user's own link, so others on that same board are
    // not told.
    void notice(const MrcHub::User& user, const std::string& room, const std::string& text) {
        to_room(
            room,
            packet({user.nick, user.site, room, "NOTME", "", room, "|07- |11" + user.nick + " |03" + text}),
            user.link);
    }
    MrcHub::User* find(const std::string& nick) {
        for (MrcHub::User& user : hub.users_)
            if (same(user.nick, nick)) return &user;
        return nullptr;
    }
    void remove(const std::string& nick, const std::string& why) {
        MrcHub::User* user = find(nick);
        if (user == nullptr) return;
        // A copy, because erase_if leaves the pointer useless and the notice goes out after the
        // user is off the list.
        MrcHub::User gone = *user;
        std::erase_if(hub.users_, [&](const MrcHub::User& u) { return same(u.nick, nick); });
        notice(gone, gone.room, why);
    }
    // The nicks are gathered first since remove() erases from users_, which would upset this loop.
    // Call it before erasing the link: a user left behind would make the at() in to_room throw.
    void drop_link(int fd) {
        std::vector<std::string> nicks;
        for (const MrcHub::User& user : hub.users_)
            if (user.link == fd) nicks.push_back(user.nick);
        for (const std::string& nick : nicks) remove(nick, "left the server.");
    }

    // Needs the seven fields take() has checked: f[0] is the nick, f[1] the site, f[6] the
    // command. Other bodies are ignored.
    void command(MrcHub::Link& link, const std::vector<std::string>& f) {
        const std::string& body = f[6];
        if (body.starts_with("NEWROOM:")) {
            // The room is what follows the last colon: "NEWROOM:den:lobby" and "NEWROOM::lobby"
            // both give "lobby".
            std::string room = body.substr(body.rfind(':') + 1);
            if (MrcHub::User* user = find(f[0])) {
                // Keeps the old room for the farewell, as user->room is overwritten before the
                // notice is sent.
                MrcHub::User moved = *user;
                user->room = room;
                notice(moved, moved.room, "left the room.");
            } else {
                hub.users_.push_back({f[0], f[1], room, link.fd});
            }
            notice(*find(f[0]), room, "has arrived.");
        } else if (body == "LOGOFF") {
            remove(f[0], "left the server.");
        } else if (body == "USERLIST") {
            // An unknown asker is answered too, with an empty list. A known one is on the list
            // along with the others in the room.
            MrcHub::User* asker = find(f[0]);
            std::string list;
            for (const MrcHub::User& user : hub.users_)
                if (asker != nullptr && same(user.room, asker->room))
                    list += (list.empty() ? "" : ",") + user.nick;
            link.say(packet({"SERVER", "", "", f[0], f[1], f[2], "USERLIST:" + list}));
        }
    }

    // A link's first line is its greeting, not a packet: "Den~X" makes the site "Den" and is
    // answered with HELLO. Later lines need seven fields, and the fourth decides: SERVER means a
    // command, empty means the room in the sixth, anything else a nick, and the line is dropped
    // when nobody has it.
    void take(MrcHub::Link& link, const std::string& line) {
        if (!link.greeted) {
            link.greeted = true;
            link.site = line.substr(0, line.find('~'));
            link.say(packet({"SERVER", "", "", "CLIENT", link.site, "", "HELLO:stand-in hub"}));
            // While flapping, serve() drops the link after this HELLO, so the board sees a
            // handshake succeed and then a hang-up.
            link.closing = hub.flapping_;
            std::lock_guard guard(hub.mutex_);
            ++hub.handshakes_;
            hub.handshake_times_.push_back(MrcHub::Clock::now());
            return;
        }
        std::vector<std::string> f = split_fields(line);
        if (f.size() != 7) return;
        if (f[0] == "CLIENT" && f[6].starts_with("IMALIVE:")) {
            link.ping_waiting = {};
        } else if (f[3] == "SERVER") {
            command(link, f);
        } else if (f[3].empty()) {
            // Relayed as it came, with the newline that serve() cut off put back.
            to_room(f[5], line + "\n", link.fd);
        } else if (MrcHub::User* user = find(f[3])) {
            hub.links_.at(user->link)->say(line + "\n");
        }
    }
};

MrcHub::MrcHub() = default;

MrcHub::~MrcHub() {
    if (thread_.joinable()) {
        // Set by a queued command so that the flag is written on the thread that reads it, and the
        // eventfd ends its poll at once. The links and descriptors may be released only after the
        // join.
        run_command([this] { stopping_ = true; });
        thread_.join();
    }
    links_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (tls_ != nullptr) SSL_CTX_free(as_ctx(tls_));
}

bool MrcHub::make_certificates(const std::string& names) {
    const std::string d = dir_.path();
    ca_file_ = d + "ca.pem";
    cert_file_ = d + "server.pem";
    key_file_ = d + "server.key";
    std::ofstream(d + "server.ext") << "subjectAltName=" << names << "\n";
    // The order matters: the last step signs the second step's request with the CA key and
    // certificate from the first.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", d + "ca.key", "-out", ca_file_, "-days", "2", "-subj",
         "/CN=stand-in MRC hub CA"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key_file_, "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"},
        {"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", ca_file_, "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", cert_file_, "-days", "2", "-extfile", d + "server.ext"},
    };
    for (const auto& step : steps) {
        RunResult result = run_program(step, {});
        if (result.status != 0) {
            problems_ += "openssl failed: " + result.err + "\n";
            return false;
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the files are loaded, so the destructor frees the context even when loading
    // fails.
    tls_ = ctx;
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
        problems_ += "the hub's certificate did not load\n";
        return false;
    }
    return true;
}

bool MrcHub::start(bool tls, std::chrono::milliseconds ping_every, const std::string& names) {
    ping_every_ = ping_every;
    if (tls && !make_certificates(names)) return false;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The port stays zero, so the kernel picks a free one and getsockname() tells which. Hubs in
    // tests running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        problems_ += "cannot listen on loopback\n";
        return false;
    }
    port_ = ntohs(address.sin_port);
    // Started last: the thread uses the descriptors, the TLS context and ping_every_ without a
    // lock. After a failure above no thread runs, and the destructor closes what was opened.
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Returns before the command has run. It is queued before the wake-up is written; the other way
// round the thread could wake, find nothing and leave it until its next turn.
void MrcHub::run_command(std::function<void()> command) {
    {
        std::lock_guard guard(mutex_);
        commands_.push_back(std::move(command));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void MrcHub::serve() {
    HubLogic logic{*this};
    while (!stopping_) {
        // Slots 0 and 1 are the listener and the eventfd, links start at 2. The poll waits a third
        // of the ping interval plus 1 ms, so 300 ms gives 101, and pings come due without any
        // traffic.
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (auto& [fd, link] : links_) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>(ping_every_.count() / 3 + 1));
        if (fds[1].revents & POLLIN) {
            // One read resets the eventfd however many commands were queued, so the swap below
            // takes them all.
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
            std::vector<std::function<void()>> commands;
            {
                std::lock_guard guard(mutex_);
                commands.swap(commands_);
            }
            // Run with the lock released, because the command of cut_mid_line takes mutex_ itself
            // and a std::mutex cannot be locked twice by one thread.
            for (auto& command : commands) command();
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                auto link = std::make_unique<Link>();
                link->id = next_link_++;
                link->fd = fd;
                link->next_ping = Clock::now() + ping_every_;
                // Limits each blocking read and write, those of the TLS handshake included, as a
                // stalled board would hold up the hub's one thread.
                timeval wait{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
                bool ok = true;
                if (tls_ != nullptr) {
                    link->ssl = SSL_new(as_ctx(tls_));
                    SSL_set_fd(link->ssl, fd);
                    ok = SSL_accept(link->ssl) == 1;
                }
                // After a failed handshake the link stays in this block's pointer, whose
                // destructor closes the socket.
                if (ok) {
                    links_[fd] = std::move(link);
                    std::lock_guard guard(mutex_);
                    // links_ belongs to this thread; tests read its size from this copy, which has
                    // to follow each change of the map.
                    open_ = static_cast<int>(links_.size());
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // A command run since the poll may have erased this link, so it is looked up anew.
            auto found = links_.find(fds[i].fd);
            if (found == links_.end()) continue;
            Link& link = *found->second;
            bool open = link.read_into(link.buffer);
            // A read may end inside a line: "a\nb" yields "a" and leaves "b" in the buffer for the
            // next read.
            for (std::size_t end; (end = link.buffer.find('\n')) != std::string::npos;) {
                std::string line = link.buffer.substr(0, end);
                link.buffer.erase(0, end + 1);
                if (line.ends_with("\r")) line.pop_back();
                {
                    // Recorded before take() acts on it, so whoever sees the hub's answer also
                    // finds the request in heard(). The lock ends here because take() locks again
                    // for a greeting.
                    std::lock_guard guard(mutex_);
                    heard_.push_back({link.id, line, Clock::now()});
                }
                changed_.notify_all();
                logic.take(link, line);
            }
            // Comes after the loop, so whole lines already read are handled even when the link is
            // ending.
            if (!open || link.closing) {
                logic.drop_link(link.fd);
                links_.erase(found);
                std::lock_guard guard(mutex_);
                open_ = static_cast<int>(links_.size());
            }
        }
        ping_links(logic);
        // take() raises handshakes_ after the notification above, so this one wakes wait_links.
        changed_.notify_all();
    }
}

// A PING to each link in its turn; a link that let one go unanswered for
// two intervals is dropped, as a hub drops a dead board.
void MrcHub::ping_links(HubLogic& logic) {
    const auto now = Clock::now();
    for (auto it = links_.begin(); it != links_.end();) {
        Link& link = *it->second;
        const bool waiting = link.ping_waiting != Clock::time_point{};
        // A silent link gets no PINGs and is not dropped for an old one, so the board faces a line
        // that is open but dead.
        if (!link.silent && waiting && now - link.ping_waiting > 2 * ping_every_) {
            logic.drop_link(link.fd);
            it = links_.erase(it);
            std::lock_guard guard(mutex_);
            open_ = static_cast<int>(links_.size());
            continue;
        }
        if (link.greeted && !link.silent && now >= link.next_ping) {
            link.next_ping = now + ping_every_;
            // Stays at the first unanswered PING. With an interval of 100 ms and that PING at 0,
            // those at 100 and 200 do not move it, and the link goes on the first pass after 200.
            if (!waiting) link.ping_waiting = now;
            link.say(packet({"SERVER", "", "", "CLIENT", link.site, "", "PING"}));
        }
        ++it;
    }
}

// Returns a copy, as the hub's thread may add lines the moment the lock is released.
std::vector<MrcHub::Heard> MrcHub::heard() const {
    std::lock_guard guard(mutex_);
    return heard_;
}

std::size_t MrcHub::heard_count() const {
    std::lock_guard guard(mutex_);
    return heard_.size();
}

// `from` skips earlier lines: take heard_count() before an action and pass it here to match only
// what follows.
bool MrcHub::wait_heard(const std::string& part, std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < heard_.size(); ++i)
            if (heard_[i].line.find(part) != std::string::npos) return true;
        return false;
    });
}

int MrcHub::handshakes() const {
    std::lock_guard guard(mutex_);
    return handshakes_;
}

int MrcHub::open_links() const {
    std::lock_guard guard(mutex_);
    return open_;
}

// Counts greetings since the start, not open links: two boards of which one has reconnected once
// make 3.
bool MrcHub::wait_links(int handshakes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handshakes_ >= handshakes; });
}

// The mute sits on the link, so a board that connects again is answered as usual.
void MrcHub::go_silent(const std::string& site) {
    run_command([this, site] {
        for (auto& [fd, link] : links_)
            if (link->site == site) link->silent = true;
    });
}

void MrcHub::cut_mid_line(const std::string& site, const std::string& start) {
    run_command([this, site, start] {
        HubLogic logic{*this};
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->second->site != site) {
                ++it;
                continue;
            }
            // Sent without adding a newline, so the board is left holding half a line when the
            // link closes.
            it->second->say(start);
            logic.drop_link(it->first);
            it = links_.erase(it);
        }
        std::lock_guard guard(mutex_);
        open_ = static_cast<int>(links_.size());
    });
}

// Takes hold at a link's greeting; boards already greeted keep their links.
void MrcHub::flap(bool on) {
    run_command([this, on] { flapping_ = on; });
}

std::vector<MrcHub::Clock::time_point> MrcHub::handshake_times() const {
    std::lock_guard guard(mutex_);
    return handshake_times_;
}

// Adds no newline and checks nothing, so the bytes may be several lines or a broken one.
void MrcHub::send_raw(const std::string& bytes) {
    run_command([this, bytes] {
        for (auto& [fd, link] : links_) link->say(bytes);
    });
}

// --- another board ----------------------------------------------------------------

MrcClient::MrcClient(int port, std::string site) : site_(std::move(site)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || stop_fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    // Must run before the wait for HELLO, as the reader is what fills lines_.
    reader_ = std::thread([this] { read_lines(); });
    send_line(site_ + "~TEST/Linux/1.3.1");
    hello_ = wait_for("HELLO");
}

MrcClient::~MrcClient() {
    if (reader_.joinable()) {
        // The reader may sit in poll() with nothing coming, and this ends it. Joining before fd_
        // is closed keeps it from reading a descriptor number used again elsewhere.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
        reader_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void MrcClient::send_line(const std::string& line) {
    const std::string bytes = line + "\n";
    // The test's thread and the reader answering a PING both send; the lock keeps their lines
    // whole.
    std::lock_guard guard(send_mutex_);
    [[maybe_unused]] ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// For Ann of Den in lobby this sends "Ann~Den~~SERVER~~lobby~NEWROOM::lobby~", seven fields with
// SERVER in the fourth.
void MrcClient::join(const std::string& nick, const std::string& room) {
    send_line(nick + "~" + site_ + "~~SERVER~~" + room + "~NEWROOM::" + room + "~");
}

// The empty fourth field addresses the room. A '~' in the body would make an eighth field, and the
// hub would ignore the packet.
void MrcClient::say(const std::string& nick, const std::string& room, const std::string& body) {
    send_line(nick + "~" + site_ + "~" + room + "~~~" + room + "~" + body + "~");
}

void MrcClient::whisper(const std::string& nick, const std::string& to, const std::string& to_site,
                        const std::string& body) {
    // The hub looks the addressee up by nick alone and merely relays to_site.
    send_line(nick + "~" + site_ + "~lobby~" + to + "~" + to_site + "~lobby~" + body + "~");
}

// Takes only the nick off the hub; the connection stays open for others.
void MrcClient::log_off(const std::string& nick) {
    send_line(nick + "~" + site_ + "~lobby~SERVER~~~LOGOFF~");
}

// Until the link closes or the client ends: the lines kept, each PING answered.
void MrcClient::read_lines() {
    std::string buffer;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        // Looked at before the socket, so steady traffic cannot keep the client from ending.
        if (fds[1].revents & POLLIN) return;
        char chunk[4096];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
            std::string line = buffer.substr(0, end);
            // Without this answer the hub drops the link after two intervals. The PING is kept in
            // lines_ all the same.
            if (line.starts_with("SERVER~") && line.ends_with("~PING~"))
                send_line("CLIENT~" + site_ + "~~SERVER~ALL~~IMALIVE:" + site_ + "~");
            std::lock_guard guard(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::lock_guard guard(mutex_);
    // Lets wait_for give up early, as no further line can come.
    closed_ = true;
    changed_.notify_all();
}

bool MrcClient::wait_for(const std::string& part, std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(mutex_);
    auto seen = [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos) return true;
        return false;
    };
    changed_.wait_for(lock, timeout, [&] { return closed_ || seen(); });
    // Searches once more, so a line that came just before the close still counts.
    return seen();
}

std::vector<std::string> MrcClient::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

std::size_t MrcClient::line_count() const {
    std::lock_guard guard(mutex_);
    return lines_.size();
}

}  // namespace torvel::testing
