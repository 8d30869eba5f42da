// The SSH front end against real clients: OpenSSH's ssh (through sshpass,
// on a pseudo-terminal), ssh-keyscan and paramiko, each talking to a server
// forked for its one connection that runs a small echo session; and the
// host key on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/clock.h"
#include "host/signals.h"
#include "ssh/host_key.h"
#include "ssh/ssh_connection.h"
#include "tests/support/pty_process.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace torvel::ssh {
namespace {

using namespace std::chrono_literals;
using torvel::testing::PtyProcess;
using torvel::testing::read_file;
using torvel::testing::run_program;
using torvel::testing::RunResult;
using torvel::testing::TempDir;

// How the server child ends: after its session, or 10 + why there was none.
constexpr int kSessionDone = 0;
// The offset keeps a failed setup apart from kSessionDone, even for an outcome whose value is 0.
int exit_for(SshSetup outcome) { return 10 + static_cast<int>(outcome); }

// The accounts the server knows.
bool known_login(const std::string& user, const std::string& password) {
    // The comparison is byte for byte, so another case, a trailing space or a different spelling
    // of ß fails. The non-ASCII letters check that UTF-8 arrives unchanged.
    return (user == "anna" && password == "pässwort") || (user == "jörg" && password == "größe");
}

// Gives the size as width x height, for example "80x24", the form the tests expect.
std::string size_of(const SshConnection& c) {
    return std::to_string(c.window_width()) + "x" + std::to_string(c.window_height());
}

// Sends until the caller has taken 512 MB or the connection gave up;
// leaves a note which it was.
void flood(SshConnection& c, const std::string& note) {
    // Blocks of 1 MiB, at most 512 of them. The connection is asked before each block, so the loop
    // ends early once it has given up.
    const std::string block(1 << 20, 'f');
    for (int sent = 0; c.is_open() && sent < 512; ++sent) c.send(block);
    std::ofstream(note) << (c.is_open() ? "all sent" : "gave up") << "\n";
}

// Says who and what the caller is, echoes what comes, tells each new window
// size, and ends on "q"; "f" floods the caller.
void echo_session(SshConnection& c, const std::string& flood_note) {
    // The size last told to the caller; a later difference is what triggers a "size=" line.
    std::string shown = size_of(c);
    c.send("user=" + c.user() + " term=" + c.terminal_type() + " size=" + shown + "\r\n");
    for (;;) {
        // The poll below waits only while wake_at_ms() is negative; otherwise receive() is called
        // at once. A signal makes poll() return -1, not 0, so an interrupted wait goes on to
        // receive() and does not end the session.
        pollfd p{c.input_fd(), POLLIN, 0};
        // A test that forgot its client does not keep the server.
        if (c.wake_at_ms() < 0 && ::poll(&p, 1, 20'000) == 0) return;
        std::string in;
        // A false result does not end the loop yet, because bytes that came with the end are still
        // in `in` and are echoed first.
        bool open = c.receive(in);
        // Checked before the input is looked at, so a resize that brings no bytes is still
        // reported.
        if (size_of(c) != shown) {
            shown = size_of(c);
            c.send("size=" + shown + "\r\n");
        }
        // Only a read of exactly "f" starts the flood; an "f" among other bytes is echoed like
        // them.
        if (in == "f") return flood(c, flood_note);
        // A "q" anywhere in what was read ends the session, and nothing from that read is echoed.
        bool quit = in.find('q') != std::string::npos;
        if (!quit && !in.empty()) c.send(in);
        if (quit || !open) return;
    }
}

// Binds to port 0, left so by the zeroed address, and the kernel picks a free one; getsockname()
// then reads it back into `port`. Tests running side by side therefore do not collide. The caller
// owns the returned descriptor.
int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A server for one connection, in a child process as the BBS runs it.
class SshServer {
public:
    // The login deadline runs from the accept, so a client slow to start on
    // a busy machine does not eat it.
    explicit SshServer(std::chrono::milliseconds deadline_in = 30s) : deadline_in_(deadline_in) {
        std::string error;
        // Loaded before the fork, so parent and child hold the same key and a test can compare
        // what a client saw with key().
        std::optional<HostKey> key = load_or_create_host_key(dir_.path(), error);
        if (!key) throw std::runtime_error(error);
        key_ = *key;
        // Listening before the fork means a client may connect as soon as the constructor returns;
        // the kernel queues it until the child accepts.
        int listener = listen_on_loopback(port_);
        // Read before the fork. The child adds the same span to a time taken after its accept, so
        // its real deadline cannot fall before this one.
        earliest_cut_ms_ = SteadyClock().now_ms() + deadline_in.count();
        // The child never leaves this constructor: it runs serve() and exits with its result.
        // std::exit() does not destroy objects on the stack, so the child's copy of dir_ does not
        // remove the directory the parent still uses.
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        // exit(), not _exit(): the leak checker runs in the child too.
        if (pid_ == 0) std::exit(serve(listener));
        ::close(listener);
    }
    ~SshServer() {
        // A known status means the child was already reaped, and its pid may belong to another
        // process by now, so it must not be signalled. Otherwise the child is killed and then
        // waited for, which leaves no zombie.
        if (status_ >= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same child a second time.
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int port() const { return port_; }
    const HostKey& key() const { return key_; }
    // No deadline can pass before this.
    std::int64_t earliest_cut_ms() const { return earliest_cut_ms_; }
    // The child's exit status; -1 if it has not ended in time.
    int wait_exit(std::chrono::milliseconds timeout = 15s) {
        // Polls with WNOHANG every 5 ms, so a server that hangs fails the test and does not block
        // it. The status is kept in status_, since a child can be reaped only once; later calls
        // return it at once. Death by a signal shows as 128 plus its number, so SIGKILL (9) gives
        // 137.
        auto until = std::chrono::steady_clock::now() + timeout;
        while (status_ < 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(5ms);
        }
        return status_;
    }
    // Call it only when the session is known to run. Before serve() has installed its handlers,
    // SIGHUP would simply kill the child.
    void hang_up() { ::kill(pid_, SIGHUP); }
    std::string flood_note() const { return read_file(dir_.file("flood")); }
    // What on_failure was told, a "user|why" line each.
    std::vector<std::string> failures() const { return lines_of(read_file(dir_.file("failures"))); }
    // The raw text, to search for things that must not be in it.
    std::string failure_log() const { return read_file(dir_.file("failures")); }

private:
    // Runs in the child, and its result becomes the exit status that wait_exit() reports: 99 if
    // the accept failed, exit_for() if no session came about, kSessionDone after one.
    int serve(int listener) const {
        // As in a node process: a hang-up shortens every wait on the caller.
        install_session_signals();
        // Blocks until the one client connects. The listener is closed right after, so a second
        // connection is never served.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (fd < 0) return 99;
        SshLoginRules rules;
        rules.check_password = known_login;
        // The file is opened, appended to and closed for each failure, so every line is on disk
        // before the child exits and the parent reads it.
        rules.on_failure = [this](const std::string& user, const std::string& why) {
            std::ofstream(dir_.file("failures"), std::ios::app) << user << "|" << why << "\n";
        };
        // An absolute time on the steady clock, not a span.
        rules.deadline_ms = SteadyClock().now_ms() + deadline_in_.count();
        SshSetup outcome = SshSetup::Gone;
        // A null result means there is no session, and `outcome` then says why.
        std::unique_ptr<SshConnection> connection = accept_ssh(fd, key_, rules, outcome);
        if (!connection) return exit_for(outcome);
        echo_session(*connection, dir_.file("flood"));
        return kSessionDone;
    }

    // Holds the host key and the notes "flood" and "failures". After the fork the child works on
    // its own copy of this object, so these files and the exit status are all that the parent
    // learns from it.
    TempDir dir_;
    HostKey key_;
    int port_ = 0;
    std::chrono::milliseconds deadline_in_;
    std::int64_t earliest_cut_ms_ = 0;
    pid_t pid_ = -1;
    // -1 until the child has been reaped; the destructor and wait_exit() both go by this.
    int status_ = -1;
};

// One scenario of tests/support/ssh_client.py against `server`; its lines.
std::vector<std::string> paramiko(const SshServer& server, const std::string& scenario,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TORVEL_TESTS_DIR) + "/support/ssh_client.py",
                                  scenario, std::to_string(server.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_program(argv, {});
    std::vector<std::string> lines = lines_of(result.out);
    // A script that fails adds its status and error output as one more line, so the comparison in
    // the test fails and shows the reason.
    if (result.status != 0) lines.push_back("status " + std::to_string(result.status) + ": " + result.err);
    return lines;
}

// Keeps the machine's own ssh setup out of the test: no configuration file, no key login and no
// remembered hosts. Each server makes a new host key, so a remembered one would not match.
std::vector<std::string> ssh_options(const SshServer& server) {
    return {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PubkeyAuthentication=no", "-p", std::to_string(server.port())};
}

// The line echo_session() sends first, as the paramiko script prints it. OpenSSH's test spells out
// its own, because the terminal type there is xterm.
std::string banner(const std::string& user) { return "banner user=" + user + " term=xterm-256color size=80x24"; }

TEST(SshFront, PasswordAndKeyboardInteractiveLoginsRunTheSession) {
    struct Case {
        const char* method;
        const char* user;
        const char* password;
    };
    // Each pass needs a server of its own, since one serves a single connection.
    for (const Case& c : {Case{"password", "anna", "pässwort"}, Case{"kbdint", "jörg", "größe"}}) {
        SCOPED_TRACE(c.method);
        SshServer server;
        // The whole list must match in order: greeting, echo, new window size, exit status 0, and
        // only then the disconnect message.
        EXPECT_EQ(paramiko(server, "shell", {c.user, c.password, c.method}),
                  (std::vector<std::string>{banner(c.user), "echo Grüße, Ärger", "resized 100x40", "ended exit=0",
                                            "disconnect Goodbye"}));
        EXPECT_EQ(server.wait_exit(), kSessionDone);
        EXPECT_EQ(server.failure_log(), "");
    }
}

TEST(SshFront, WrongPasswordsCountAndEndTheConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // user, method, then the passwords tried
        std::vector<std::string> seen;
        // Gone also stands for a login that succeeded when the client left without starting a
        // shell, as in "two wrong, then right".
        int server_exit;
        std::vector<std::string> failures;
    };
    const std::string wrong_pw = "anna|wrong password (password)";
    const std::string wrong_kbd = "jörg|wrong password (keyboard-interactive)";
    // In the first two cases the right password comes fourth, to show that it no longer helps
    // after three failures: "gone before 4".
    const Case cases[] = {
        {"three wrong passwords",
         {"anna", "password", "falsch", "Pässwort", "pässwort ", "--wait-closed", "pässwort"},
         {"rejected 1", "rejected 2", "rejected 3", "closed", "gone before 4", "disconnect Too many failed logins"},
         exit_for(SshSetup::AuthFailed),
         {wrong_pw, wrong_pw, wrong_pw}},
        {"three wrong by keyboard-interactive",
         {"jörg", "kbdint", "grösse", "", "größe!", "--wait-closed", "größe"},
         {"rejected 1", "rejected 2", "rejected 3", "closed", "gone before 4", "disconnect Too many failed logins"},
         exit_for(SshSetup::AuthFailed),
         {wrong_kbd, wrong_kbd, wrong_kbd}},
        {"two wrong, then right",
         {"anna", "password", "passwort", "pässwort2", "pässwort"},
         {"rejected 1", "rejected 2", "accepted 3"},
         exit_for(SshSetup::Gone),
         {wrong_pw, wrong_pw}},
        {"a user name is taken as sent",
         {"Anna", "password", "pässwort"},
         {"rejected 1"},
         exit_for(SshSetup::Gone),
         {"Anna|wrong password (password)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshServer server;
        EXPECT_EQ(paramiko(server, "login", c.args), c.seen);
        EXPECT_EQ(server.wait_exit(), c.server_exit);
        EXPECT_EQ(server.failures(), c.failures);
        // The log never sees a password.
        const std::string log = server.failure_log();
        // Starts after the user and the method, which the log may name. Strings shorter than two
        // bytes are skipped because the empty password would be found in any text.
        for (std::size_t i = 2; i < c.args.size(); ++i)
            EXPECT_TRUE(c.args[i].size() < 2 || log.find(c.args[i]) == std::string::npos) << c.args[i];
    }
}

TEST(SshFront, EverythingButTheShellIsRefused) {
    struct Case {
        const char* when;
        const char* what;
    };
    const Case cases[] = {
        {"before", "exec"},          {"before", "subsystem"},     {"before", "x11"},
        {"before", "shell-without-pty"}, {"before", "session"},   {"before", "tcpip-forward"},
        {"before", "direct-tcpip"},  {"after", "exec"},           {"after", "subsystem"},
        {"after", "x11"},            {"after", "session"},        {"after", "tcpip-forward"},
        {"after", "direct-tcpip"},
        // The refused channel's close sent after the next open, as a busy client may.
        {"before-close-late", "exec"}, {"before-close-late", "subsystem"}, {"before-close-late", "x11"},
        {"before-close-late", "shell-without-pty"},
    };
    // These requests are made on the shell's own channel, so after the shell has started a refusal
    // ends the session. The others open a channel or ask for a forward, and the shell lives on.
    const std::set<std::string> on_the_shell_channel{"exec", "subsystem", "x11"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.when) + " the shell: " + c.what);
        SshServer server;
        const std::string refused = std::string("refused ") + c.what;
        std::vector<std::string> expected;
        // The prefix also matches "before-close-late", which must look the same to the client. For
        // "after" with "exec" the list becomes the greeting, "refused exec", "ended" and the
        // goodbye.
        if (std::string(c.when).starts_with("before"))
            expected = {refused, banner("anna"), "echo still here", "ended exit=0"};
        else if (on_the_shell_channel.count(c.what))
            // paramiko closes a channel whose request failed: the session ends.
            expected = {banner("anna"), refused, "ended"};
        else
            expected = {banner("anna"), refused, "echo still here", "ended exit=0"};
        expected.push_back("disconnect Goodbye");
        EXPECT_EQ(paramiko(server, "refuse", {"anna", "pässwort", c.when, c.what}), expected);
        // Even where the refusal closed the shell's channel, the server counts it as a finished
        // session.
        EXPECT_EQ(server.wait_exit(), kSessionDone);
    }
}

TEST(SshFront, ACallerWhoSaysNothingIsCutAtTheDeadline) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds deadline_in;  // room for paramiko to exchange keys
        std::vector<std::string> seen;
    };
    // Only the caller who got through the key exchange is told why; the other two just see the
    // connection close.
    const Case cases[] = {
        {"silent", 1500ms, {"closed"}},
        {"banner", 1500ms, {"closed"}},
        {"kex", 4000ms, {"keys exchanged", "closed", "disconnect Login took too long"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SshServer server(c.deadline_in);
        EXPECT_EQ(paramiko(server, "idle", {c.mode}), c.seen);
        // The client has already seen the close here, so a cut made too early would show as a time
        // before the deadline.
        EXPECT_GE(SteadyClock().now_ms(), server.earliest_cut_ms());
        EXPECT_EQ(server.wait_exit(), exit_for(SshSetup::TimedOut));
    }
}

TEST(SshFront, OpenSshLogsInWithEitherMethod) {
    for (const char* method : {"password", "keyboard-interactive"}) {
        SCOPED_TRACE(method);
        SshServer server;
        // With -e, sshpass takes the password from the SSHPASS variable, not from the command
        // line.
        std::vector<std::string> argv{"/usr/bin/sshpass", "-e", "ssh"};
        for (const std::string& option : ssh_options(server)) argv.push_back(option);
        // Naming one method keeps ssh from falling back to the other, so each pass really tests
        // its own.
        argv.insert(argv.end(), {"-o", std::string("PreferredAuthentications=") + method, "anna@127.0.0.1"});
        PtyProcess ssh(argv, {{"SSHPASS", "pässwort"}});
        ASSERT_TRUE(ssh.wait_for("user=anna term=xterm size=80x24\r\n")) << ssh.output();
        // The search starts at this offset, so only output that follows the typed text can match.
        std::size_t from = ssh.output_size();
        ssh.write("Grüße\r");
        EXPECT_TRUE(ssh.wait_for("Grüße\r", 10s, from)) << ssh.output();
        ssh.write("q");
        // ssh exits with the status of the remote session, so 0 means that the server sent one.
        EXPECT_EQ(ssh.wait_exit(), 0) << ssh.output();
        EXPECT_EQ(server.wait_exit(), kSessionDone);
    }
}

TEST(SshFront, OpenSshGetsNoCommandNoBareShellAndNoForward) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    // Without ExitOnForwardFailure, ssh -N would stay connected after the refused forward and not
    // end by itself. Port 0 in the forward leaves the choice of port to the server.
    const Case cases[] = {
        {"a command", {"anna@127.0.0.1", "id"}, "exec request failed"},
        {"a shell without a terminal", {"anna@127.0.0.1"}, "shell request failed"},
        {"a remote forward",
         {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9", "anna@127.0.0.1"},
         "remote port forwarding failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshServer server;
        std::vector<std::string> argv{"/usr/bin/sshpass", "-e", "ssh"};
        for (const std::string& option : ssh_options(server)) argv.push_back(option);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run_program(argv, {{"SSHPASS", "pässwort"}});
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        // The login itself succeeds, but no shell starts before ssh leaves, so setup ends as Gone.
        EXPECT_EQ(server.wait_exit(), exit_for(SshSetup::Gone));
    }
}

TEST(SshFront, ClientsSeeTheHostKeyThatWasLoaded) {
    SshServer server;
    // ssh-keyscan prints the key the server offered and ssh-keygen turns it into a fingerprint.
    // One key type is asked for because this server takes only one connection.
    RunResult result = run_program(
        {"/bin/sh", "-c", "ssh-keyscan -t ed25519 -p " + std::to_string(server.port()) + " 127.0.0.1 | ssh-keygen -lf -"},
        {});
    // The spaces on both sides make this match the whole fingerprint field, not a part of it.
    EXPECT_NE(result.out.find(" " + server.key().fingerprint + " "), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("(ED25519)"), std::string::npos) << result.out;
    EXPECT_EQ(server.wait_exit(), exit_for(SshSetup::Gone));
}

TEST(SshFront, SendingToACallerWhoStoppedReadingEndsSoonAfterAHangUp) {
    SshServer server;
    PtyProcess client({"/usr/bin/python3", std::string(TORVEL_TESTS_DIR) + "/support/ssh_client.py", "flood",
                       std::to_string(server.port()), "anna", "pässwort"},
                      {});
    // Waiting for this line makes sure the login is over and the server is sending before the
    // client is stopped.
    ASSERT_TRUE(client.wait_for("flooding")) << client.output();
    // Not even its socket is read any more.
    client.signal(SIGSTOP);
    server.hang_up();
    // The status alone does not tell a flood that was cut short from one that went through; the
    // note checked next does.
    EXPECT_EQ(server.wait_exit(10s), kSessionDone);
    EXPECT_EQ(server.flood_note(), "gave up\n");
}

// --- The host key on disk ---

std::string key_path(const TempDir& dir) { return dir.file(kHostKeyName); }

// ssh-keygen -l prints the key size, the fingerprint and more, so the second word is the one
// wanted. If there is none, the error text is returned, which equals no fingerprint and shows up
// in the failed comparison.
std::string keygen_fingerprint(const std::string& path) {
    RunResult result = run_program({"/usr/bin/ssh-keygen", "-lf", path}, {});
    std::vector<std::string> words;
    std::istringstream in(result.out);
    for (std::string word; in >> word;) words.push_back(word);
    return words.size() > 1 ? words[1] : "ssh-keygen: " + result.err;
}

TEST(SshHostKey, IsMadeOnceForUsAloneAndThenKept) {
    TempDir dir;
    std::string error;
    std::optional<HostKey> made = load_or_create_host_key(dir.path(), error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->path, key_path(dir));
    struct stat st {};
    ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // ssh-keygen works out the fingerprint from the file on its own, which checks both the file's
    // format and our calculation.
    EXPECT_EQ(made->fingerprint, keygen_fingerprint(made->path));
    EXPECT_EQ(made->fingerprint.rfind("SHA256:", 0), 0u);
    // Nothing half-written stays beside it.
    EXPECT_EQ(run_program({"/bin/ls", "-A", dir.path()}, {}).out, std::string(kHostKeyName) + "\n");

    // Kept to show that the second call reads the key and does not write it anew.
    const std::string bytes = read_file(made->path);
    std::optional<HostKey> again = load_or_create_host_key(dir.path(), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->fingerprint, made->fingerprint);
    EXPECT_EQ(read_file(made->path), bytes);

    // A second directory must get a different key, so the key cannot be a fixed one.
    TempDir other;
    std::optional<HostKey> elsewhere = load_or_create_host_key(other.path(), error);
    ASSERT_TRUE(elsewhere) << error;
    EXPECT_NE(elsewhere->fingerprint, made->fingerprint);
}

TEST(SshHostKey, RefusesAKeyOthersCouldUseOrThatIsNone) {
    struct Case {
        const char* name;
        std::string shell;  // run in the state directory, on a fresh key
        const char* why;
    };
    const std::string key = kHostKeyName;
    // Each command spoils one thing only. The link leads to the good key with its mode unchanged,
    // the directory has mode 700, and "nonsense" is written into the file with its 0600 kept, so
    // the permission check cannot be what refuses them.
    const Case cases[] = {
        {"group-readable", "chmod 640 " + key, "group or others"},
        {"other-readable", "chmod 604 " + key, "group or others"},
        {"group-writable", "chmod 620 " + key, "group or others"},
        {"a symbolic link", "mv " + key + " real && ln -s real " + key, "symbolic link"},
        {"a directory", "rm " + key + " && mkdir -m 700 " + key, "not a regular file"},
        {"not a key", "echo nonsense > " + key, "not a private key"},
        {"an RSA key", "rm " + key + " && ssh-keygen -q -t rsa -b 2048 -N '' -f " + key, "not an ed25519 key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string error;
        ASSERT_TRUE(load_or_create_host_key(dir.path(), error)) << error;
        ASSERT_EQ(run_program({"/bin/sh", "-c", "cd " + dir.path() + " && " + c.shell}, {}).status, 0);
        // The long listing shows mode, owner, size and link target, so the comparison at the end
        // notices a key that was repaired or replaced.
        const std::string before = run_program({"/bin/ls", "-lA", dir.path()}, {}).out;
        EXPECT_FALSE(load_or_create_host_key(dir.path(), error));
        // The message must name the file as well as the reason, so that an operator can find it.
        EXPECT_NE(error.find(key_path(dir)), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // Refused, not replaced.
        EXPECT_EQ(run_program({"/bin/ls", "-lA", dir.path()}, {}).out, before);
    }
}

TEST(SshHostKey, RefusesAKeyOfAnotherUser) {
    // Only root may give a file to another user, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key away";
    TempDir dir;
    std::string error;
    ASSERT_TRUE(load_or_create_host_key(dir.path(), error)) << error;
    // The mode stays 0600, so ownership is the only thing wrong with the key.
    ASSERT_EQ(::chown(key_path(dir).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(load_or_create_host_key(dir.path(), error));
    EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
}

TEST(SshHostKey, AMissingStateDirectoryIsAnError) {
    TempDir dir;
    std::string error;
    // The directory is not created on the way, and the error names the key file that would have
    // been in it.
    EXPECT_FALSE(load_or_create_host_key(dir.file("missing"), error));
    EXPECT_NE(error.find(dir.file("missing/") + kHostKeyName), std::string::npos) << error;
}

}  // namespace
}  // namespace torvel::ssh
