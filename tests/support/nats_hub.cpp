/*
 * Runs nats-server as a child process and keeps all that a test needs to reach it. prepare() picks
 * the ports, makes the TLS files and passwords and writes the config; run() then forks the server,
 * watches its log until it is ready and sets up the stream. Since run() makes nothing anew, a
 * server started again after stop() or kill() has the same address, accounts and store. A pid_
 * above 0 means a child is held, and end() is where it is signalled and reaped. What goes wrong
 * gathers in problems_, which log() puts before the server's own log.
 */
#include "tests/support/nats_hub.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/exec.h"
#include "tests/support/run.h"

namespace torvel::testing {

namespace {

// A port that was free a moment ago on loopback; the hub takes it soon after.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port is still zero here, which asks the kernel for a free one, and getsockname() reads
    // back its choice. If either call fails the result stays 0, which prepare() takes as failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Sixteen random bytes as 32 hex digits, the high half first: 0xa7 gives "a7". That is well under
// the 72 bytes bcrypt looks at.
std::string random_password() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string password;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        auto byte = static_cast<unsigned char>(random.get());
        password += digits[byte >> 4];
        password += digits[byte & 15];
    }
    return password;
}

// Escapes nothing, so the text must hold no double quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Items a and b give ["a", "b"]; no items give [].
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

// The least a board's bridge needs (packaging/share/nats-hub.conf explains each).
std::string board_permissions(const std::string& board) {
    // In a NATS subject `>` stands for one or more further tokens: board "x" may publish
    // torvel.x.keys but not torvel.y.keys. The $JS subjects carry its requests and flow control
    // replies to JetStream.
    const std::vector<std::string> publish = {
        "torvel." + board + ".>",
        "$JS.API.STREAM.INFO.TORVEL_LINES",
        "$JS.API.CONSUMER.CREATE.TORVEL_LINES",
        "$JS.FC.TORVEL_LINES.>",
    };
    // `*` stands for exactly one token, so a board hears the keys and presence of every board
    // whose name has no dot. Replies to its own requests arrive under _INBOX.
    const std::vector<std::string> subscribe = {"torvel.*.keys", "torvel.*.presence", "_INBOX.>"};
    return "permissions: { publish: { allow: " + list(publish) + " }, subscribe: { allow: " + list(subscribe) +
           " } }";
}

bool ran(const RunResult& result) { return result.status == 0; }

}  // namespace

// The body runs before the members are destroyed, so the server is gone before dir_ is.
NatsHub::~NatsHub() { kill(); }

// Returns false so that a caller can note the reason and give up in one statement.
bool NatsHub::fail(const std::string& why) {
    problems_ += why + "\n";
    return false;
}

bool NatsHub::start(const std::vector<std::string>& boards) { return prepare(boards) && run(); }

// File names are joined straight to the path, so dir_.path() must end in a slash.
bool NatsHub::make_certificates() {
    const std::string d = dir_.path();
    ca_file_ = d + "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. It is passed with -extfile when the certificate is signed, which is what
    // puts the names in.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "ca.key", "-out", ca_file_, "-days", "2", "-subj", "/CN=torvel test hub CA"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"},
        {"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", ca_file_, "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"},
    };
    // The order matters: the third step signs the second's request with the first's CA.
    for (const auto& step : steps) {
        RunResult result = run_program(step, {});
        if (!ran(result)) return fail("openssl failed: " + result.err);
    }
    return true;
}

// Cost 4, the least bcrypt takes: the hub checks a hash at each connect,
// and the tests connect often; the strength of the hash is not their matter.
bool NatsHub::hash_passwords(const std::vector<std::string>& users, std::map<std::string, std::string>& hashes) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-c",
        "import bcrypt, sys\n"
        "for p in sys.argv[1:]: print(bcrypt.hashpw(p.encode(), bcrypt.gensalt(4, prefix=b'2a')).decode())\n"};
    // One Python process hashes all the passwords, given as arguments in the order of `users`; its
    // output is matched to them by that order alone.
    for (const auto& user : users) {
        passwords_[user] = random_password();
        argv.push_back(passwords_[user]);
    }
    RunResult result = run_program(argv, {});
    if (!ran(result)) return fail("bcrypt failed: " + result.err);
    std::istringstream lines(result.out);
    for (const auto& user : users) {
        // Too few lines, or one that is no 2a hash (a stray warning, say), fails here rather than
        // as a refused login later.
        if (!std::getline(lines, hashes[user]) || hashes[user].rfind("$2a$", 0) != 0)
            return fail("bcrypt gave: " + result.out);
    }
    return true;
}

// Only hashes go into the file; the plain passwords stay in passwords_. at() throws for a board
// without a hash, so `boards` must be those that were hashed. admin gets no permissions block and
// is thus unrestricted, which run() needs to set up the stream.
void NatsHub::write_config(const std::vector<std::string>& boards, const std::map<std::string, std::string>& hashes) {
    const std::string d = dir_.path();
    std::ofstream config(config_file_);
    config << "listen: 127.0.0.1:" << port_ << "\n"
           << "server_name: torvel_test_hub\n";
    if (monitor_port_ > 0) config << "http: 127.0.0.1:" << monitor_port_ << "\n";
    config << "log_file: " << quoted(log_file_) << "\n"
           << "jetstream { store_dir: " << quoted(d + "store") << ", max_memory_store: 64MB, max_file_store: 256MB }\n"
           << "tls { cert_file: " << quoted(d + "server.pem") << ", key_file: " << quoted(d + "server.key")
           << ", timeout: 2 }\n"
           << "authorization {\n  users = [\n"
           << "    { user: admin, password: " << quoted(hashes.at("admin")) << " }\n";
    for (const auto& board : boards)
        config << "    { user: " << quoted(board) << ", password: " << quoted(hashes.at(board)) << ", "
               << board_permissions(board) << " }\n";
    config << "  ]\n}\n";
}

bool NatsHub::prepare(const std::vector<std::string>& boards) {
    config_file_ = dir_.file("hub.conf");
    log_file_ = dir_.file("hub.log");
    port_ = free_port();
    if (port_ == 0) return fail("no free port");
    // Without `monitoring` the port stays 0, and write_config() leaves the http line out.
    if (monitoring && (monitor_port_ = free_port()) == 0) return fail("no free port for the monitoring");
    std::vector<std::string> users = {"admin"};
    users.insert(users.end(), boards.begin(), boards.end());
    std::map<std::string, std::string> hashes;
    // Both must come before write_config(), which names the certificate files and embeds the
    // hashes.
    if (!make_certificates() || !hash_passwords(users, hashes)) return false;
    write_config(boards, hashes);
    return true;
}

// Searches only from `log_from` on: if an earlier run left 900 bytes of log, its "Server is ready"
// lies before byte 900 and is not taken for this run's.
bool NatsHub::wait_ready(std::size_t log_from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(log_file_);
        if (text.find("Server is ready", log_from) != std::string::npos) return true;
        int status = 0;
        // With WNOHANG this gives 0 while the server lives. Once it gives the pid the child is
        // reaped and the number may be reused, so pid_ is cleared before anything can signal it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail("nats-server ended before it was ready");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("nats-server was not ready in time");
}

bool NatsHub::run() {
    if (running()) return fail("the hub runs already");
    // Taken before the fork, or the new server's ready line might already be counted as old.
    std::size_t log_from = read_file(log_file_).size();
    // Built before the fork, so that the child has little left to do but exec.
    const ExecCommand command({"/usr/sbin/nats-server", "-c", config_file_}, clean_environment({}));
    pid_ = ::fork();
    if (pid_ < 0) return fail("fork failed");
    // exec() must not return, or the child would go on as a second copy of the test.
    if (pid_ == 0) command.exec();
    if (!wait_ready(log_from)) return false;
    // An empty string means success. On failure the server stays up and pid_ set, until stop(),
    // kill() or the destructor ends it.
    std::string problem = link::set_up_stream(settings("admin"), max_age_s, max_lines);
    return problem.empty() || fail("set_up_stream: " + problem);
}

void NatsHub::end(int signal) {
    // More than a shortcut: kill() with a pid of -1 would signal every process the user may
    // signal. It also makes a second stop() or kill() harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a frozen server would not hear SIGTERM
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void NatsHub::stop() { end(SIGTERM); }
void NatsHub::kill() { end(SIGKILL); }
// pid_ stays set, so running() is still true for a frozen server.
void NatsHub::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}
void NatsHub::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string NatsHub::url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

// Empty unless prepare() ran with `monitoring` set.
std::string NatsHub::monitor_url() const {
    return monitor_port_ > 0 ? "http://127.0.0.1:" + std::to_string(monitor_port_) : std::string{};
}

// An unknown user, or any before prepare(), gives an empty string.
std::string NatsHub::password(const std::string& user) const {
    auto found = passwords_.find(user);
    return found == passwords_.end() ? std::string{} : found->second;
}

// The board and its login share one name, as write_config() wrote them. Port, password and CA file
// come from prepare(), so call it first.
link::NatsSettings NatsHub::settings(const std::string& user) const {
    link::NatsSettings settings;
    settings.url = url();
    settings.board = user;
    settings.user = user;
    settings.password = password(user);
    settings.ca_file = ca_file_;
    return settings;
}

std::string NatsHub::log() const { return problems_ + read_file(log_file_); }

}  // namespace torvel::testing
