#include "web/gateway.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <libwebsockets.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log_limiter.h"
#include "host/options.h"
#include "web/allowed_hosts.h"
#include "web/assets.h"
#include "web/handoff.h"

namespace torvel::web {
namespace {

// What one read from a node's stream takes, and what one frame carries.
constexpr std::size_t kChunk = 4096;
// Typing and pasting come in far smaller messages; the page splits its own.
constexpr std::size_t kMaxMessage = 8192;
// Browser input the node has not taken yet; reading the browser pauses long
// before, so only a client that ignores that gets here, and is cut.
constexpr std::size_t kMaxToNode = 65536;
// What is still in a stream when the node closed it (its goodbye, a busy
// notice) is read at once; the kernel's buffer bounds it, this too.
constexpr std::size_t kMaxDrain = 1u << 20;
constexpr std::size_t kHttpChunk = 16384;
// Connections at once from one address: a browser opens a few; more are
// somebody keeping the others out.
constexpr std::size_t kPerAddress = 8;
// What of a refused Host the log shows.
constexpr std::size_t kLoggedHost = 64;

const char* const kWebProtocol = "torvel-web";
const char* const kStreamProtocol = "torvel-stream";
const char* const kControlProtocol = "torvel-control";

// On every HTTP response.
const lws_protocol_vhost_options kReferrer{nullptr, nullptr, "referrer-policy:", "no-referrer"};
const lws_protocol_vhost_options kNoSniff{&kReferrer, nullptr, "x-content-type-options:", "nosniff"};
const lws_protocol_vhost_options kSecurityHeaders{
    &kNoSniff, nullptr,
    "content-security-policy:", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'"};

// One browser terminal: its WebSocket and the node's stream, each with what
// waits to go the other way. It lives until both are gone.
struct Relay {
    lws* socket = nullptr;
    lws* stream = nullptr;
    std::string to_browser;
    std::size_t browser_sent = 0;
    std::string to_node;
    std::size_t message_size = 0;
    bool stream_ended = false;
};

// An HTTP connection the server handed over, until lws lets it go.
struct Caller {
    std::string peer;
    const Asset* asset = nullptr;  // the response being written
    std::size_t sent = 0;
    Relay* relay = nullptr;  // once it is a WebSocket
};

std::string header(lws* wsi, lws_token_indexes token) {
    int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return {};
    std::string value(static_cast<std::size_t>(length) + 1, '\0');
    int copied = lws_hdr_copy(wsi, value.data(), length + 1, token);
    value.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return value;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A page from elsewhere may open a WebSocket to us with the caller's
// browser; only our own page, whose origin is the host it asked, may.
bool same_origin(std::string_view origin, std::string_view host) {
    if (host.empty()) return false;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.starts_with(scheme) && equal_ignoring_case(origin.substr(scheme.size()), host))
            return true;
    return false;
}

// A remote party's text in the log: printable ASCII, cut short.
std::string loggable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kLoggedHost)) out += c >= ' ' && c <= '~' ? c : '?';
    return text.size() > kLoggedHost ? out + "..." : out;
}

class Gateway {
public:
    Gateway(int control_fd, const WebSettings& settings)
        : control_fd_(control_fd),
          max_connections_(static_cast<std::size_t>(std::max(1, settings.max_connections))),
          hosts_(settings.hosts),
          log_(settings.log),
          log_limits_([this](const std::string& line) {
              if (log_) log_(line);
          }),
          assets_(load_assets(settings)) {}
    ~Gateway();

    bool start();
    void run();

    static int on_web(lws* wsi, lws_callback_reasons reason, void*, void* in, std::size_t len);
    static int on_stream(lws* wsi, lws_callback_reasons reason, void*, void* in, std::size_t len);
    static int on_control(lws* wsi, lws_callback_reasons reason, void*, void* in, std::size_t len);

private:
    static Gateway& of(lws* wsi) { return *static_cast<Gateway*>(lws_context_user(lws_get_context(wsi))); }
    Caller* caller_of(lws* wsi);

    bool adopt_control(int fd);
    int take_socket();
    std::size_t from_that_address(const std::string& peer) const;
    bool refused_for_host(lws* wsi);
    void log_refusal(lws* wsi, const std::string& host);
    void schedule_summary();
    static void on_summary_due(lws_sorted_usec_list_t* timer);
    int serve(lws* wsi, const char* path);
    int write_body(lws* wsi);
    int confirm_upgrade(lws* wsi, const char* upgrade);
    int open_stream(lws* wsi);
    void end_stream(lws* wsi);
    void socket_closed(lws* wsi);

    int from_browser(lws* wsi, const char* data, std::size_t size);
    int to_browser(lws* wsi);
    int from_node(lws* stream);
    int to_node(Relay& relay);
    void stream_closed(lws* stream);
    void release_if_done(Relay* relay);

    int control_fd_;
    bool control_adopted_ = false;
    int signal_fd_ = -1;
    std::size_t max_connections_;
    std::vector<std::string> hosts_;
    std::function<void(const std::string&)> log_;
    LogLimiter log_limits_;  // refusals, by address
    // Set only while a summary waits: an idle gateway is never woken.
    struct SummaryTimer {
        lws_sorted_usec_list_t sul{};  // first: the callback gets its address
        Gateway* gateway = nullptr;
    } summary_timer_{{}, this};
    Assets assets_;
    lws_context* context_ = nullptr;
    lws_vhost* vhost_ = nullptr;
    bool stopping_ = false;
    std::unordered_map<lws*, Caller> callers_;
    std::vector<std::unique_ptr<Relay>> relays_;
};

const lws_protocols kProtocols[] = {
    {kWebProtocol, &Gateway::on_web, 0, kChunk, 0, nullptr, 0},
    {kStreamProtocol, &Gateway::on_stream, 0, 0, 0, nullptr, 0},
    {kControlProtocol, &Gateway::on_control, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

Gateway::~Gateway() {
    stopping_ = true;
    log_limits_.flush();
    if (context_) {
        lws_sul_cancel(&summary_timer_.sul);
        lws_context_destroy(context_);
    }
    if (!control_adopted_) ::close(control_fd_);
}

bool Gateway::start() {
    lws_context_creation_info info{};
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_VALIDATE_UTF8;
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = kProtocols;
    info.headers = &kSecurityHeaders;
    info.server_string = "torvel-bbs";
    info.max_http_header_data = 4096;
    info.max_http_header_pool = static_cast<unsigned short>(std::min<std::size_t>(max_connections_, 1024));
    info.vhost_name = kWebProtocol;
    info.user = this;
    context_ = lws_create_context(&info);
    if (!context_) return false;
    vhost_ = lws_create_vhost(context_, &info);
    if (!vhost_ || !adopt_control(control_fd_)) return false;
    control_adopted_ = true;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    signal_fd_ = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ >= 0 && adopt_control(signal_fd_)) return true;
    if (signal_fd_ >= 0) ::close(signal_fd_);
    return false;
}

bool Gateway::adopt_control(int fd) {
    lws_sock_file_fd_type desc{};
    desc.filefd = fd;
    return lws_adopt_descriptor_vhost(vhost_, LWS_ADOPT_RAW_FILE_DESC, desc, kControlProtocol, nullptr) !=
           nullptr;
}

void Gateway::run() {
    while (!stopping_ && lws_service(context_, 0) >= 0) {
    }
}

Caller* Gateway::caller_of(lws* wsi) {
    auto it = callers_.find(wsi);
    return it == callers_.end() ? nullptr : &it->second;
}

// ---- The control socket: HTTP connections come in, the end comes.

int Gateway::on_control(lws* wsi, lws_callback_reasons reason, void*, void*, std::size_t) {
    Gateway& gateway = of(wsi);
    switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
        if (lws_get_socket_fd(wsi) == gateway.control_fd_) return gateway.take_socket();
        gateway.stopping_ = true;  // SIGTERM
        return 0;
    case LWS_CALLBACK_RAW_CLOSE_FILE: gateway.stopping_ = true; return 0;
    default: return 0;
    }
}

// "127.0.0.1:5555" and "[::1]:5555" without their ports.
std::string address_of(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

std::size_t Gateway::from_that_address(const std::string& peer) const {
    const std::string address = address_of(peer);
    return static_cast<std::size_t>(std::count_if(callers_.begin(), callers_.end(), [&](const auto& entry) {
        return address_of(entry.second.peer) == address;
    }));
}

int Gateway::take_socket() {
    Received received = receive_socket(control_fd_);
    if (received.gone) {
        stopping_ = true;
        return -1;
    }
    if (!received.handed) return 0;
    std::optional<Handed>& handed = received.handed;
    if (callers_.size() >= max_connections_ || from_that_address(handed->peer) >= kPerAddress) {
        ::close(handed->fd);
        return 0;
    }
    // lws closes the socket itself when it cannot take it.
    if (lws* wsi = lws_adopt_socket_vhost(vhost_, handed->fd)) callers_[wsi].peer = std::move(handed->peer);
    return 0;
}

// ---- HTTP: the fixed files, and the upgrade to a WebSocket.

int Gateway::on_web(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    Gateway& gateway = of(wsi);
    switch (reason) {
    case LWS_CALLBACK_HTTP: return gateway.serve(wsi, static_cast<const char*>(in));
    case LWS_CALLBACK_HTTP_WRITEABLE: return gateway.write_body(wsi);
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: return gateway.confirm_upgrade(wsi, static_cast<const char*>(in));
    case LWS_CALLBACK_ESTABLISHED: return gateway.open_stream(wsi);
    case LWS_CALLBACK_RECEIVE: return gateway.from_browser(wsi, static_cast<const char*>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE: return gateway.to_browser(wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: gateway.end_stream(wsi); return 0;
    case LWS_CALLBACK_CLOSED: gateway.socket_closed(wsi); return 0;
    case LWS_CALLBACK_WSI_DESTROY:
        gateway.socket_closed(wsi);
        gateway.callers_.erase(wsi);
        return 0;
    default: return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

// Before anything else a request gets, the page or an upgrade.
bool Gateway::refused_for_host(lws* wsi) {
    const std::string host = header(wsi, WSI_TOKEN_HOST);
    if (host_allowed(host, hosts_)) return false;
    log_refusal(wsi, host);
    return true;
}

void Gateway::log_refusal(lws* wsi, const std::string& host) {
    const Caller* caller = caller_of(wsi);
    const std::string peer = caller ? caller->peer : std::string("?");
    log_limits_.log("web terminal: Host refused", address_of(peer),
                    "web terminal: " + (host.empty() ? std::string("no Host") : "Host " + loggable(host)) +
                        " from " + peer + " refused, not in [web] hosts");
    schedule_summary();
}

void Gateway::schedule_summary() {
    const std::int64_t due = log_limits_.next_due_ms();
    if (due < 0) return;
    const std::int64_t in_ms = std::max<std::int64_t>(0, due - LogLimiter::steady_ms());
    lws_sul_schedule(context_, 0, &summary_timer_.sul, &Gateway::on_summary_due, in_ms * 1000);
}

void Gateway::on_summary_due(lws_sorted_usec_list_t* timer) {
    Gateway& gateway = *reinterpret_cast<SummaryTimer*>(timer)->gateway;
    gateway.log_limits_.tick();
    gateway.schedule_summary();
}

int Gateway::serve(lws* wsi, const char* path) {
    Caller* caller = caller_of(wsi);
    if (!caller) return -1;
    if (refused_for_host(wsi)) {
        if (lws_return_http_status(wsi, HTTP_STATUS_FORBIDDEN, nullptr)) return -1;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
        // Nothing here takes a body: answered, and the connection ends.
        lws_return_http_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return -1;
    }
    auto found = assets_.find(std::string_view(path ? path : ""));
    if (found == assets_.end()) {
        if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) return -1;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    const Asset& asset = found->second;
    unsigned char buffer[LWS_PRE + 1024];
    unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer - 1;
    static const unsigned char kNoCache[] = "no-cache";
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, asset.content_type, asset.body.size(), &p, end) ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL, kNoCache, sizeof kNoCache - 1, &p,
                                     end) ||
        lws_finalize_write_http_header(wsi, start, &p, end))
        return -1;
    caller->asset = &asset;
    caller->sent = 0;
    lws_callback_on_writable(wsi);
    return 0;
}

int Gateway::write_body(lws* wsi) {
    Caller* caller = caller_of(wsi);
    if (!caller || !caller->asset) return 0;
    const std::string& body = caller->asset->body;
    const std::size_t size = std::min(kHttpChunk, body.size() - caller->sent);
    std::vector<unsigned char> frame(LWS_PRE + size);
    std::memcpy(frame.data() + LWS_PRE, body.data() + caller->sent, size);
    caller->sent += size;
    const bool last = caller->sent == body.size();
    if (lws_write(wsi, frame.data() + LWS_PRE, size, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) !=
        static_cast<int>(size))
        return -1;
    if (!last) {
        lws_callback_on_writable(wsi);
        return 0;
    }
    caller->asset = nullptr;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// Returns as lws has it: 0 lets the upgrade go on, 1 says it was answered.
int Gateway::confirm_upgrade(lws* wsi, const char* upgrade) {
    unsigned status = 0;
    if (refused_for_host(wsi))
        status = HTTP_STATUS_FORBIDDEN;
    else if (!upgrade || std::strcmp(upgrade, "websocket") != 0)
        status = HTTP_STATUS_FORBIDDEN;
    else if (header(wsi, WSI_TOKEN_GET_URI) != "/ws")
        status = HTTP_STATUS_NOT_FOUND;
    else if (!same_origin(header(wsi, WSI_TOKEN_ORIGIN), header(wsi, WSI_TOKEN_HOST)))
        status = HTTP_STATUS_FORBIDDEN;
    if (status == 0) return 0;
    return lws_return_http_status(wsi, status, nullptr) ? -1 : 1;
}

// ---- A WebSocket and the node's stream.

// The node's stream exists before the server hears of it, so the first
// thing the node writes has somewhere to go.
int Gateway::open_stream(lws* wsi) {
    Caller* caller = caller_of(wsi);
    if (!caller) return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    Relay* relay = relays_.emplace_back(std::make_unique<Relay>()).get();
    relay->socket = wsi;
    caller->relay = relay;
    lws_adopt_desc_t desc{};
    desc.vh = vhost_;
    desc.type = LWS_ADOPT_RAW_FILE_DESC;
    desc.fd.filefd = pair[0];
    desc.vh_prot_name = kStreamProtocol;
    desc.opaque = relay;
    relay->stream = lws_adopt_descriptor_vhost_via_info(&desc);
    if (!relay->stream) ::close(pair[0]);
    const bool handed = relay->stream && send_socket(control_fd_, pair[1], caller->peer);
    ::close(pair[1]);
    return handed ? 0 : -1;
}

// The WebSocket is closing: the node hears of it now, not once the close
// handshake is through. The stream sees its end on the loop's next turn.
void Gateway::end_stream(lws* wsi) {
    Caller* caller = caller_of(wsi);
    if (caller && caller->relay && caller->relay->stream)
        ::shutdown(lws_get_socket_fd(caller->relay->stream), SHUT_RDWR);
}

void Gateway::socket_closed(lws* wsi) {
    end_stream(wsi);
    Caller* caller = caller_of(wsi);
    if (!caller || !caller->relay) return;
    Relay* relay = std::exchange(caller->relay, nullptr);
    relay->socket = nullptr;
    release_if_done(relay);
}

void Gateway::release_if_done(Relay* relay) {
    if (relay->socket || relay->stream) return;
    std::erase_if(relays_, [relay](const std::unique_ptr<Relay>& r) { return r.get() == relay; });
}

int Gateway::from_browser(lws* wsi, const char* data, std::size_t size) {
    Caller* caller = caller_of(wsi);
    if (!caller || !caller->relay) return -1;
    Relay& relay = *caller->relay;
    if (lws_is_first_fragment(wsi)) relay.message_size = 0;
    relay.message_size += size;
    if (relay.message_size > kMaxMessage) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        end_stream(wsi);
        return -1;
    }
    // Typed after the node went: nobody to read it.
    if (!relay.stream) return 0;
    relay.to_node.append(data, size);
    if (relay.to_node.size() > kMaxToNode) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
        end_stream(wsi);
        return -1;
    }
    return to_node(relay);
}

// Sends what the node can take now; the browser waits for the rest.
int Gateway::to_node(Relay& relay) {
    if (!relay.stream) return 0;
    const int fd = lws_get_socket_fd(relay.stream);
    std::size_t done = 0;
    while (done < relay.to_node.size()) {
        ssize_t sent =
            ::send(fd, relay.to_node.data() + done, relay.to_node.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The node is gone; its end of file follows on the stream.
        done = relay.to_node.size();
    }
    relay.to_node.erase(0, done);
    const bool waiting = !relay.to_node.empty();
    if (relay.socket) lws_rx_flow_control(relay.socket, waiting ? 0 : 1);
    if (waiting) lws_callback_on_writable(relay.stream);
    return 0;
}

int Gateway::to_browser(lws* wsi) {
    Caller* caller = caller_of(wsi);
    if (!caller || !caller->relay) return -1;
    Relay& relay = *caller->relay;
    const std::size_t size = std::min(kChunk, relay.to_browser.size() - relay.browser_sent);
    if (size > 0) {
        std::vector<unsigned char> frame(LWS_PRE + size);
        std::memcpy(frame.data() + LWS_PRE, relay.to_browser.data() + relay.browser_sent, size);
        // Binary: a UTF-8 character split between two reads stays whole in
        // the page's decoder, where a text frame would have to be valid alone.
        if (lws_write(wsi, frame.data() + LWS_PRE, size, LWS_WRITE_BINARY) != static_cast<int>(size))
            return -1;
        relay.browser_sent += size;
        if (relay.browser_sent < relay.to_browser.size()) {
            lws_callback_on_writable(wsi);
            return 0;
        }
        relay.to_browser.clear();
        relay.browser_sent = 0;
        if (relay.stream) lws_rx_flow_control(relay.stream, 1);
        if (relay.stream_ended) lws_callback_on_writable(wsi);
        return 0;
    }
    if (!relay.stream_ended) return 0;
    static const unsigned char kBye[] = "connection ended";
    lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, const_cast<unsigned char*>(kBye), sizeof kBye - 1);
    return -1;
}

int Gateway::on_stream(lws* wsi, lws_callback_reasons reason, void*, void*, std::size_t) {
    Gateway& gateway = of(wsi);
    auto* relay = static_cast<Relay*>(lws_get_opaque_user_data(wsi));
    if (!relay) return 0;
    switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE: return gateway.from_node(wsi);
    case LWS_CALLBACK_RAW_WRITEABLE_FILE: return gateway.to_node(*relay);
    case LWS_CALLBACK_RAW_CLOSE_FILE: gateway.stream_closed(wsi); return 0;
    default: return 0;
    }
}

// One chunk at a time: the stream is not read again until the browser has it.
int Gateway::from_node(lws* stream) {
    auto& relay = *static_cast<Relay*>(lws_get_opaque_user_data(stream));
    if (!relay.socket) return -1;
    char buffer[kChunk];
    ssize_t got = ::recv(lws_get_socket_fd(stream), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) return -1;
    relay.to_browser.append(buffer, static_cast<std::size_t>(got));
    lws_rx_flow_control(stream, 0);
    lws_callback_on_writable(relay.socket);
    return 0;
}

// Also when the node closed while its stream was not being read: what it
// wrote before that still goes to the browser, then the close.
void Gateway::stream_closed(lws* stream) {
    auto* relay = static_cast<Relay*>(lws_get_opaque_user_data(stream));
    lws_set_opaque_user_data(stream, nullptr);
    relay->stream = nullptr;
    relay->stream_ended = true;
    if (relay->socket && !stopping_) {
        const int fd = lws_get_socket_fd(stream);
        char buffer[kChunk];
        ssize_t got;
        while (relay->to_browser.size() < kMaxDrain &&
               (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            relay->to_browser.append(buffer, static_cast<std::size_t>(got));
        lws_rx_flow_control(relay->socket, 1);
        lws_callback_on_writable(relay->socket);
    }
    release_if_done(relay);
}

}  // namespace

std::string packaged_web_dir() {
    const std::string here = program_dir();
    struct stat st {};
    if (::stat((here + "/web").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return here + "/web";
    return here + "/../share/torvel/web";
}

int run_web_gateway(int control_fd, const WebSettings& settings) {
    // The server ends us, by SIGTERM or by closing the control socket; the
    // sysop's Ctrl-C and hang-up are its to handle.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &before);
    // What a remote party gets lws to complain of is no news for the sysop.
    lws_set_log_level(0, nullptr);
    int status = 1;
    {
        Gateway gateway(control_fd, settings);
        if (gateway.start()) {
            gateway.run();
            status = 0;
        } else {
            std::fprintf(stderr, "torvel-bbs: web terminal: cannot start: %s\n", std::strerror(errno));
        }
    }
    // A SIGTERM that ended us, or came meanwhile, is not to kill us now.
    const timespec now{0, 0};
    while (::sigtimedwait(&term, nullptr, &now) == SIGTERM) {
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return status;
}

}  // namespace torvel::web
