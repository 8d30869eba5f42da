// New accounts on an open BBS: so many an hour from one address and in
// all, kept across a restart, and names the system stands under refused
// in the forms a reader takes for them.
#include <gtest/gtest.h>

#include "tests/support/bbs_fixture.h"

namespace torvel::testing {
namespace {

using Terminal = TelnetCaller::Terminal;

constexpr std::string_view kNoneFromHere = "No new accounts from here just now; try again later.";
constexpr std::string_view kNoneAtAll = "No new accounts just now; try again later.";

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class Registration : public BbsFixture {
public:
    // Any number of connections at once, so that only the registrations are limited.
    void start_with(const std::string& bbs_lines) {
        write_file(config_, "[bbs]\nper_address = 0\n" + bbs_lines);
        start({"--config", config_});
    }
    void restart() {
        server.process->signal(SIGTERM);
        server.process->wait_exit();
        start({"--config", config_});
    }
    // A caller from `from` up to the question for the name, in English.
    std::unique_ptr<TelnetCaller> at_name(const std::string& from) {
        auto caller = std::make_unique<TelnetCaller>(server.port, Terminal::Utf8, "127.0.0.1", from);
        EXPECT_TRUE(caller->wait_for("Sprache / Language")) << caller->output();
        caller->type("e");
        EXPECT_TRUE(caller->wait_for("Your name: ")) << caller->output();
        return caller;
    }
    std::unique_ptr<TelnetCaller> registered(const std::string& name, const std::string& from) {
        auto caller = at_name(from);
        std::size_t mark = caller->output_size();
        caller->type(name + "\r");
        EXPECT_TRUE(caller->answer_account_questions(name, true, mark) && caller->wait_for("Your choice: ", 10s, mark))
            << name << " from " << from << ": " << caller->output();
        return caller;
    }
    // Gives `name` and waits for `answer`, then for the name to be asked again.
    bool answered(TelnetCaller& caller, const std::string& name, std::string_view answer) {
        const std::size_t mark = caller.output_size();
        caller.type(name + "\r");
        if (!caller.wait_for(answer, 10s, mark)) return false;
        return caller.wait_for("Your name: ", 10s, caller.output().find(answer, mark));
    }

private:
    TempDir etc_;
    std::string config_ = etc_.file("torvel.conf");
};

TEST_F(Registration, TheFourthFromOneAddressWithinTheHourIsRefusedEvenAfterARestart) {
    start_with("registrations_per_address_hour = 3\n");
    for (const char* name : {"Anna", "Bernd", "Carla"}) registered(name, "127.0.0.1");
    restart();

    auto fourth = at_name("127.0.0.1");
    EXPECT_TRUE(answered(*fourth, "Dora", kNoneFromHere)) << fourth->output();
    EXPECT_EQ(fourth->output().find("Register as a new user?"), std::string::npos) << fourth->output();
    const std::string logged = "no new accounts from 127.0.0.1: 3 made within the hour";
    EXPECT_NE(log_line(logged), "") << server.log();

    registered("Dora", "127.0.0.2");

    // Turned away again, but not logged again: the wrong password after it
    // comes from the same node, so the log has whatever it wrote before.
    auto fifth = at_name("127.0.0.1");
    EXPECT_TRUE(answered(*fifth, "Emil", kNoneFromHere)) << fifth->output();
    fifth->type("Anna\r");
    ASSERT_TRUE(fifth->wait_for("Password: ")) << fifth->output();
    fifth->type("not-her-password\r");
    EXPECT_NE(log_line("wrong password for Anna"), "") << server.log();
    EXPECT_EQ(count_of(server.log(), logged), 1u) << server.log();
}

TEST_F(Registration, PastTheLimitForAllAddressesNobodyRegisters) {
    start_with("registrations_per_hour = 2\n");
    registered("Anna", "127.0.0.1");
    registered("Bernd", "127.0.0.2");

    auto third = at_name("127.0.0.3");
    EXPECT_TRUE(answered(*third, "Carla", kNoneAtAll)) << third->output();
    EXPECT_NE(log_line("no new accounts from anywhere: 2 made within the hour"), "") << server.log();
    // A known name still gets in.
    std::size_t mark = third->output_size();
    third->type("Anna\r");
    EXPECT_TRUE(third->answer_account_questions("Anna", true, mark) && third->wait_for("Your choice: ", 10s, mark))
        << third->output();
}

TEST_F(Registration, TheSystemsNamesAndTheSysopsAreRefusedInEveryLookAlike) {
    start_with("reserved_names = Bernd das Brot, Moderator\n");
    auto caller = at_name("127.0.0.1");
    for (const char* name : {"Sysop", "SYSOP", "Sys0p", "5ysop", "sysop!", "All", "A1l", "Guest", "Network",
                             "Netw0rk", "MRC", "Node 3", "N0de 12", "Moderator", "m0derat0r", "Bernd das Brot",
                             "BERND  DAS BR0T"}) {
        const std::string answer = std::string(name) + " is not available.";
        ASSERT_TRUE(answered(*caller, name, answer)) << name << ": " << caller->output();
    }
    EXPECT_EQ(caller->output().find("Register as a new user?"), std::string::npos) << caller->output();

    std::size_t mark = caller->output_size();
    caller->type("Allan\r");
    EXPECT_TRUE(caller->answer_account_questions("Allan", true, mark) && caller->wait_for("Your choice: ", 10s, mark))
        << caller->output();
}

}  // namespace
}  // namespace torvel::testing
