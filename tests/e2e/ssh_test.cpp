// Callers over SSH with Debian's own client (ssh, with sshpass for the
// password) under a pseudo-terminal: the same session as telnet, on the
// same lines, with the accounts' passwords.
#include <csignal>
#include <gtest/gtest.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// Runs a real ssh client against a live server and checks both what the caller sees and what the
// server logs. A test calls start() first, because ssh_command() puts the port found there into
// its arguments, and then makes the accounts it needs with add_account(). ssh_caller() starts the
// client, and log_in_over_ssh() answers the questions up to the main menu.
class Ssh : public BbsFixture {
public:
    void start(std::vector<std::string> options = {"--nodes", "2"}) {
        // Port 0 has the kernel pick a free one, so that runs side by side do not collide;
        // server.ssh_port must then hold the real number.
        options.insert(options.end(), {"--ssh-listen", "127.0.0.1:0"});
        BbsFixture::start(options);
        ASSERT_GT(server.ssh_port, 0) << server.log();
    }
    // The sysop makes the account, as a script would.
    void add_account(const std::string& name, const std::string& password) {
        RunResult added = run_program({bin_path("torvel-bbs"), "user", "add", name},
                                      {{"TORVEL_DROP_DIR", drop.path()}}, password + "\n" + password + "\n");
        ASSERT_EQ(added.status, 0) << added.out << added.err;
    }
    std::vector<std::string> ssh_command(const std::string& user, const std::string& password,
                                         const std::vector<std::string>& remote = {}) const {
        // -tt forces a terminal even when a remote command is given, where ssh would ask for none.
        // The host key is accepted unseen and stored nowhere, so the user's known_hosts plays no
        // part; without PubkeyAuthentication=no a key of the user's could be tried before the
        // password.
        std::vector<std::string> argv = {"/usr/bin/sshpass", "-p", password, "/usr/bin/ssh", "-tt",
                                         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                         "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR",
                                         "-p", std::to_string(server.ssh_port), user + "@127.0.0.1"};
        argv.insert(argv.end(), remote.begin(), remote.end());
        return argv;
    }
    std::unique_ptr<PtyProcess> ssh_caller(const std::string& user, const std::string& password) {
        return std::make_unique<PtyProcess>(ssh_command(user, password), std::map<std::string, std::string>{});
    }
    // A pseudo-terminal answers no probe: the charset is asked.
    static bool log_in_over_ssh(PtyProcess& caller) {
        // No name or password is asked here, since ssh has sent both. The first prompt that fails
        // to show ends the login with false. The key 1 picks UTF-8, as the login line in the log
        // shows.
        if (!caller.wait_for("Sprache / Language")) return false;
        caller.write("e");
        if (!caller.wait_for("Press 1 or 2: ")) return false;
        caller.write("1");
        return caller.wait_for("Your choice: ");
    }
};

TEST_F(Ssh, ACallerOverSshChatsWithATelnetCallerAndHangsUpCleanly) {
    start();
    add_account("J\xC3\xBCrgen", "gr\xC3\xBCn-und-blau");
    EXPECT_NE(log_line("SSH host key SHA256:"), "") << server.log();
    auto jurgen = ssh_caller("J\xC3\xBCrgen", "gr\xC3\xBCn-und-blau");
    ASSERT_TRUE(log_in_over_ssh(*jurgen)) << jurgen->output();
    EXPECT_NE(jurgen->output().find("Welcome, J\xC3\xBCrgen!"), std::string::npos) << jurgen->output();
    EXPECT_NE(log_line("J\xC3\xBCrgen on node 1: login, English, UTF-8, terminal"), "") << server.log();
    EXPECT_NE(log_line("J\xC3\xBCrgen on node 1: login").find(", over SSH"), std::string::npos);

    auto anna = logged_in("Anna", true);
    jurgen->write("1");
    // The name is looked for in CP437, where ü is the byte 0x81, although he logged in with UTF-8.
    ASSERT_TRUE(wait_past_chat_start(drop, 1, "J\x81rgen", [&] { jurgen->settle(20ms); })) << jurgen->output();
    enter_chat(*anna, 2, "Anna");
    // The literal is split because e is a hex digit and would otherwise be read as part of the
    // \x9F escape.
    jurgen->write("Gr\xC3\xBC\xC3\x9F" "e");
    ASSERT_TRUE(anna->wait_for("Gr\xC3\xBC\xC3\x9F" "e")) << anna->output();
    anna->type("sch\xC3\xB6n");
    ASSERT_TRUE(jurgen->wait_for("sch\xC3\xB6n")) << jurgen->output();

    // The client killed outright: the node sees the connection go.
    std::size_t mark = server.log().size();
    jurgen->signal(SIGKILL);
    EXPECT_NE(log_line("J\xC3\xBCrgen on node 1: disconnect", mark), "") << server.log();
    EXPECT_TRUE(eventually([&] { return !files_left(1); }, [&] { anna->settle(20ms); }));
    EXPECT_TRUE(anna->wait_for("left TORVEL")) << anna->output();
}

// Somebody without an account comes in as "new" and registers as over telnet.
TEST_F(Ssh, NewComesInToRegister) {
    start();
    // No account is made beforehand and the password is arbitrary: the name "new" must be enough.
    // log_in_over_ssh() does not fit here, since a name is asked after the charset.
    auto newcomer = ssh_caller("new", "anything");
    ASSERT_TRUE(newcomer->wait_for("Sprache / Language")) << newcomer->output();
    newcomer->write("e");
    ASSERT_TRUE(newcomer->wait_for("Press 1 or 2: "));
    newcomer->write("1");
    ASSERT_TRUE(newcomer->wait_for("Your name: "));
    newcomer->write("Carla\r");
    ASSERT_TRUE(newcomer->wait_for("Register as a new user? (Y/N) "));
    newcomer->write("y");
    for (const char* prompt : {"Choose a password: ", "Password again: "}) {
        ASSERT_TRUE(newcomer->wait_for(prompt));
        newcomer->write("carla-pw\r");
    }
    ASSERT_TRUE(newcomer->wait_for("Your choice: ")) << newcomer->output();
    newcomer->write("5");
    // ssh ends with the status of the remote session, so 0 means it was closed in good order.
    EXPECT_EQ(newcomer->wait_exit(), 0);
    // From now on Carla is an account like any other.
    auto carla = ssh_caller("Carla", "carla-pw");
    ASSERT_TRUE(log_in_over_ssh(*carla)) << carla->output();
}

TEST_F(Ssh, WrongPasswordsAndCommandsAreRefused) {
    start();
    add_account("Anna", "richtig-1");
    // The first two rows fail at the password. The third has the right one and is turned away for
    // bringing a command, so its log entry is a disconnect, not a refused login.
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        const char* logged;
    } rows[] = {
        {"wrong password", ssh_command("Anna", "falsch-1"), "SSH login as Anna refused"},
        {"nobody's name", ssh_command("Nobody", "falsch-1"), "SSH login as Nobody refused"},
        {"a command", ssh_command("Anna", "richtig-1", {"cat", "/etc/passwd"}), "disconnect (127.0.0.1:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one server, so each looks only at the log from here on; otherwise the
        // disconnect of the row before would satisfy the next.
        std::size_t mark = server.log().size();
        PtyProcess client(row.argv, {});
        EXPECT_NE(client.wait_exit(20s), 0) << client.output();
        EXPECT_EQ(client.output().find("root:"), std::string::npos) << client.output();
        EXPECT_EQ(client.output().find("Your choice"), std::string::npos) << client.output();
        EXPECT_TRUE(server.process->wait_for(row.logged, 10s, mark)) << server.log().substr(mark);
        EXPECT_TRUE(server.process->wait_for("disconnect", 10s, mark)) << server.log().substr(mark);
        // Nobody got as far as the session.
        EXPECT_EQ(server.log().find(": login, ", mark), std::string::npos) << server.log().substr(mark);
    }
    // Searched from the start of the log: a wrong password is often a near miss of the right one
    // and must not be written down.
    EXPECT_EQ(server.log().find("falsch-1"), std::string::npos) << server.log();
}

TEST_F(Ssh, ASysopOverSshKeepsTheSysopsMenu) {
    start();
    RunResult added = run_program({bin_path("torvel-bbs"), "user", "add", "Chef", "--sysop"},
                                  {{"TORVEL_DROP_DIR", drop.path()}}, "chef-secret\nchef-secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    auto chef = ssh_caller("Chef", "chef-secret");
    ASSERT_TRUE(log_in_over_ssh(*chef)) << chef->output();
    EXPECT_NE(chef->output().find("7  Sysop: who, time, log off"), std::string::npos) << chef->output();
    EXPECT_NE(log_line("Chef on node 1: login").find(", over SSH, sysop"), std::string::npos) << server.log();
}

TEST_F(Ssh, SshCallersTakeTheSameLinesAsTelnet) {
    // One line only, and Bob takes it before Anna calls, so her right password still gets her no
    // session.
    start({"--nodes", "1"});
    add_account("Anna", "richtig-1");
    auto bob = logged_in("Bob", true);
    std::size_t mark = server.log().size();
    auto anna = ssh_caller("Anna", "richtig-1");
    EXPECT_GT(anna->wait_exit(20s), 0) << anna->output();
    EXPECT_TRUE(server.process->wait_for(": all lines busy", 10s, mark)) << server.log().substr(mark);
    EXPECT_EQ(anna->output().find("Your choice"), std::string::npos) << anna->output();
}

}  // namespace
}  // namespace torvel::testing
