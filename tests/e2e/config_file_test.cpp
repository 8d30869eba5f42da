// One config file for every program: the server, its nodes and the sysop's
// commands agree on it with no variable set, the sysop's own screens beside
// it win, and a bad line stops every program before it starts anything.
#include <gtest/gtest.h>
#include <sstream>

#include "tests/support/nodes.h"
#include "tests/support/run.h"
#include "tests/support/telnet_caller.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

// Writes a config file into one temporary directory, starts the real programs with --config and
// checks what they print, their exit status and the files in a separate drop directory. The server
// tests listen on port 0 and read the real ports from the server's output before any caller
// connects. The failing cases run a program to its end and compare its error text exactly,
// including the file and line at fault.
class ConfigFile : public ::testing::Test {
protected:
    TempDir etc, drop;
    std::string config() const { return etc.file("torvel.conf"); }
};

TEST_F(ConfigFile, ServerNodesAndSysopCommandsAllGoByIt) {
    write_file(config(), "[bbs]\nlisten = 127.0.0.1:0\nnodes = 2\nlanguage = en\n[node]\ndrop_dir = " + drop.path() +
                             "\n");
    // The sysop's screens are looked up in a "text" directory beside the config file, so it has to
    // exist before the server starts.
    ASSERT_EQ(::mkdir(etc.file("text").c_str(), 0755), 0);
    write_file(etc.file("text/torvel2e.asc"), "The sysop's own welcome\n");
    // No TORVEL_DROP_DIR: the file alone says where the drop directory is.
    PtyProcess server({bin_path("torvel-bbs"), "--config", config()}, {});
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    ASSERT_TRUE(server.wait_for(marker)) << server.output();
    // The port can arrive in pieces, and atoi would accept half a number, so the rest of the line
    // is awaited first.
    ASSERT_TRUE(server.wait_for("\n", 10s, server.output().find(marker)));
    const int port = std::atoi(server.output().c_str() + server.output().find(marker) + marker.size());

    TelnetCaller anna(port, TelnetCaller::Terminal::Utf8);
    // The language is the sysop's choice: not asked.
    ASSERT_TRUE(anna.wait_for("Your name: ")) << anna.output();
    EXPECT_EQ(anna.output().find("Language"), std::string::npos) << anna.output();
    std::size_t mark = anna.output_size();
    anna.type("Anna\r");
    ASSERT_TRUE(anna.answer_account_questions("Anna", true, mark)) << anna.output();
    ASSERT_TRUE(anna.wait_for("Your choice: ", 10s, mark)) << anna.output();
    anna.type("1");
    EXPECT_TRUE(anna.wait_for("The sysop's own welcome")) << anna.output();
    EXPECT_EQ(anna.output().find("Welcome to TORVEL-CHAT"), std::string::npos) << "the packaged screen";

    // Run while Anna is still connected and with no variable set: it can list her only if the
    // config file leads it to the server's drop directory.
    RunResult who = run_program({bin_path("torvel-bbs"), "--config", config(), "who"}, {});
    EXPECT_EQ(who.status, 0) << who.err;
    EXPECT_NE(who.out.find("Anna"), std::string::npos) << who.out;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(ConfigFile, EveryListenAddressTakesCallers) {
    write_file(config(), "[bbs]\nlisten = 127.0.0.1:0, 127.0.0.2:0\nlanguage = en\n[node]\ndrop_dir = " +
                             drop.path() + "\n");
    PtyProcess server({bin_path("torvel-bbs"), "--config", config()}, {});
    const std::string listening = "listening on ";
    // This text ends the line, so once it is there the address list before it is complete.
    ASSERT_TRUE(server.wait_for(" nodes\r\n")) << server.output();
    std::size_t at = server.output().find(listening) + listening.size();
    // "listening on 127.0.0.1:P1 127.0.0.2:P2 with 12 nodes"
    std::istringstream where(server.output().substr(at, server.output().find(" with ", at) - at));
    std::vector<int> ports;
    for (std::string address; where >> address;) ports.push_back(std::atoi(address.c_str() + address.rfind(':') + 1));
    // Has to stop the test here, because both entries are indexed below.
    ASSERT_EQ(ports.size(), 2u) << server.output();
    TelnetCaller anna(ports[0], TelnetCaller::Terminal::Utf8, "127.0.0.1");
    TelnetCaller bob(ports[1], TelnetCaller::Terminal::Utf8, "127.0.0.2");
    for (TelnetCaller* caller : {&anna, &bob}) EXPECT_TRUE(caller->wait_for("Your name: ")) << caller->output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(ConfigFile, ABadLineStopsEveryProgramBeforeItStartsAnything) {
    write_file(config(), "[bbs]\nnodes = 13\n");
    const std::string error = config() + ":2: bbs.nodes: lines from 1 to 12, not 13\n";
    const std::vector<std::vector<std::string>> lines = {
        {"torvelchat", "--node", "1", "--user", "Anna", "e"},
        {"vommsg", "--node", "1", "--user", "Anna"},
        {"torvel-bbs", "--listen", "127.0.0.1:0"},
        {"torvel-bbs", "who"},
    };
    // Each line is taken by copy, since the loop turns its first word into a path and inserts
    // options.
    for (std::vector<std::string> line : lines) {
        SCOPED_TRACE(line[0] + (line.size() > 1 ? " " + line[1] : ""));
        // Kept before the path replaces it, because the error message starts with the bare program
        // name.
        const std::string program = line[0];
        line[0] = bin_path(program);
        // The option goes right after the program, ahead of words such as "who".
        line.insert(line.begin() + 1, {"--config", config()});
        // With the drop directory set, anything a program started by mistake would leave its files
        // where the checks after the loop look.
        RunResult r = run_program(line, {{"TORVEL_DROP_DIR", drop.path()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, program + ": " + error);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(file_exists(drop.file("torvel.ndA"))) << "nothing started";
    EXPECT_FALSE(file_exists(drop.file("torvel-bbs.run")));
}

TEST_F(ConfigFile, TheSysopsMacrosReplaceTheBuiltInOnes) {
    // One space after the key separates it from the text, and a second belongs to the text. So "en
    // x  waves" gives " waves", which follows the stars and a space on the caller's screen and the
    // name in the transcript.
    write_file(etc.file("macros.txt"), "# ours\nen 1 : hello from the sysop\nen x  waves \xC3\xBC\n");
    write_file(config(), "[chat]\nmacros = " + etc.file("macros.txt") + "\n");
    auto anna = join_chat(drop, {1, "Anna", true, {"--config", config()}});
    anna->write("#k1");
    // The caller sees the macro; the others see it after the caller's name.
    EXPECT_TRUE(anna->wait_for("*** : hello from the sysop ***")) << anna->output();
    anna->write("#kx");
    EXPECT_TRUE(anna->wait_for("***  waves \xC3\xBC ***")) << anna->output();
    // The macro file is UTF-8, but the transcript holds code page 437, where the two bytes C3 BC
    // become the single byte 81.
    EXPECT_NE(read_file(transcript_of(drop, 1)).find("\n*** Anna waves \x81 ***\n"), std::string::npos);

    // A bad line stops the chat before it starts, as a bad config file does.
    write_file(etc.file("macros.txt"), "en 1 : fine\nen 1 : again\n");
    RunResult r = run_program({bin_path("torvelchat"), "--config", config(), "--node", "2", "--user", "Bob"},
                              {{"TORVEL_DROP_DIR", drop.path()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torvelchat: " + etc.file("macros.txt") + ":2: the key 1 twice\n");
}

}  // namespace
}  // namespace torvel::testing
