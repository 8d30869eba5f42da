// torvel-link's settings: the [link] section, the options over it, and the
// one-line refusals of what cannot work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/config.h"
#include "link/settings.h"
#include "tests/support/temp_dir.h"

namespace torvel::link {
namespace {

using testing::TempDir;
using testing::write_file;

// Goes through a real file, so the tests cover the reading of torvel.conf as well. A reading error
// fails the test but still returns the values.
ConfigValues config_of(const TempDir& dir, const std::string& content) {
    write_file(dir.file("torvel.conf"), content);
    ConfigResult r = read_config(dir.file("torvel.conf"));
    EXPECT_EQ(r.error, "");
    return r.values;
}

// Puts the program's name in front, as in argv. Without a config the command sees the options
// alone.
LinkCommand parsed(std::vector<std::string> words, const ConfigValues& config = {}) {
    words.insert(words.begin(), "torvel-link");
    return parse_link_command(words, config);
}

// The same config is parsed twice, first bare and then with options over it, so that a value
// changed by an option can be told from one that still comes from the file.
TEST(LinkSettings, TheFileGivesTheLinkAndOptionsWinOverIt) {
    TempDir dir;
    ConfigValues config = config_of(dir,
                                    "[bbs]\nlanguage = de\n[link]\nnode = 11\nboard = Nordlicht\nhub = tls://hub.example:4222\n"
                                    "user = nord\npassword_file = /etc/torvel/link.password\nca_file = /etc/ca.pem\n"
                                    "ban = Spam, troll@Other\nheartbeat = 10\n");
    LinkCommand c = parsed({}, config);
    ASSERT_EQ(c.error, "");
    // No command word means serving the link.
    EXPECT_EQ(c.kind, LinkCommand::Kind::Serve);
    EXPECT_EQ(c.bridge.node, 11);
    EXPECT_EQ(c.bridge.board, "Nordlicht");
    // The one board setting has to reach both the bridge and the NATS side.
    EXPECT_EQ(c.nats.board, "Nordlicht");
    EXPECT_EQ(c.nats.url, "tls://hub.example:4222");
    EXPECT_EQ(c.nats.user, "nord");
    EXPECT_EQ(c.nats.ca_file, "/etc/ca.pem");
    EXPECT_EQ(c.password_file, "/etc/torvel/link.password");
    // Heartbeats are set in seconds and kept in milliseconds: 10 becomes 10,000.
    EXPECT_EQ(c.bridge.heartbeat_ms, 10'000);
    // The language comes from the [bbs] section, not from [link].
    EXPECT_EQ(c.bridge.language, Language::German);
    // "Spam" bans a whole board, "troll@Other" one caller there, and case does not matter in
    // either. Anna on the same board stays welcome.
    EXPECT_TRUE(c.bridge.bans.banned("spam"));
    EXPECT_TRUE(c.bridge.bans.banned("Other", "Troll"));
    EXPECT_FALSE(c.bridge.bans.banned("Other", "Anna"));

    LinkCommand o = parsed({"--node", "3", "--board", "Sued", "--heartbeat", "2", "--language", "en"}, config);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.bridge.node, 3);
    EXPECT_EQ(o.bridge.board, "Sued");
    EXPECT_EQ(o.nats.user, "nord");  // still the file's
    EXPECT_EQ(o.bridge.heartbeat_ms, 2000);
    EXPECT_EQ(o.bridge.language, Language::English);
    // Without a user of its own, the board's name.
    EXPECT_EQ(parsed({"--board", "Sued"}).nats.user, "Sued");
}

// Here the file chooses the engine with kind = mrc, and the two times come as options in seconds.
// The last check shows that --kind wins over the file for the engine too.
TEST(LinkSettings, MrcTakesItsHubRoomAndTimes) {
    TempDir dir;
    ConfigValues config = config_of(dir, "[link]\nkind = mrc\nboard = Nord\nmrc_host = mrc.example\nmrc_port = 5001\n"
                                         "mrc_tls = yes\nroom = bbs\ndescription = The north\n");
    LinkCommand c = parsed({"--mrc-silence", "5", "--mrc-keepalive", "2"}, config);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.engine, LinkCommand::Engine::Mrc);
    EXPECT_EQ(c.mrc.host, "mrc.example");
    EXPECT_EQ(c.mrc.port, 5001);
    EXPECT_TRUE(c.mrc.tls);
    EXPECT_EQ(c.mrc.room, "bbs");
    EXPECT_EQ(c.mrc.description, "The north");
    EXPECT_EQ(c.mrc.silence_ms, 5000);
    EXPECT_EQ(c.mrc.keepalive_ms, 2000);
    EXPECT_EQ(parsed({"--kind", "nats"}, config).engine, LinkCommand::Engine::Nats);
}

// Each row is a command that fails for the reason given, and the message is searched for that part
// alone. The lengths sit just past a limit: 33 for any board name, and 31 for MRC, which the
// general rule would still let through. The setup-stream rows name no board, as that command does
// not ask for one.
TEST(LinkSettings, WhatCannotWorkIsRefusedInOneLine) {
    struct Row {
        std::vector<std::string> words;
        std::string error;  // a part of it
    } rows[] = {
        {{}, "give the board's name"},
        {{"--board", "two words"}, "a board's name is 1 to 32 of A-Z a-z 0-9 _ -, not two words"},
        {{"--board", std::string(33, 'b')}, "a board's name is 1 to 32"},
        {{"--board", "B", "--hub", "http://hub:80"}, "the hub is tls://HOST:PORT or nats://HOST:PORT"},
        {{"--board", "B", "--node", "13"}, "13"},
        {{"--board", "B", "--ban", "a@"}, "--ban:"},
        {{"--board", "B", "--kind", "irc"}, "nats or mrc, not irc"},
        {{"--board", "B", "--kind", "mrc"}, "an MRC link needs the hub"},
        {{"--board", std::string(31, 'b'), "--kind", "mrc", "--mrc-host", "h"}, "on MRC is at most 30 long"},
        {{"--board", "B", "--mrc-tls", "maybe"}, "yes or no, not maybe"},
        {{"--board", "B", "dance"}, "unknown command dance"},
        {{"setup-stream", "--keep-minutes", "0"}, "minutes from 1 to 10080, not 0"},
        {{"setup-stream", "--keep-lines"}, "--keep-lines needs a number"},
        {{"setup-stream", "--forever"}, "setup-stream takes no --forever"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        // No config is passed, so nothing from a file can fill in what a row leaves out.
        LinkCommand c = parsed(row.words);
        EXPECT_NE(c.error.find(row.error), std::string::npos) << c.error;
    }
    // The counterpart to the refusals: good values within the limits are taken, again without a
    // board.
    LinkCommand stream = parsed({"setup-stream", "--keep-minutes", "30", "--keep-lines", "500"});
    ASSERT_EQ(stream.error, "");
    EXPECT_EQ(stream.kind, LinkCommand::Kind::SetUpStream);
    EXPECT_EQ(stream.keep_minutes, 30);
    EXPECT_EQ(stream.keep_lines, 500);
}

TEST(LinkSettings, ThePasswordFileIsItsFirstLineAndNobodyElsesToRead) {
    TempDir dir;
    const std::string path = dir.file("link.password");
    // One string serves all the steps. Each refusal is known by different words, so a message left
    // from the step before could not pass for the next one.
    std::string error;
    // The blank inside belongs to the password; the line end and the second line do not.
    write_file(path, "s3cret word\nnot this\n");
    ::chmod(path.c_str(), 0640);
    // Mode 0640 lets the group read and is accepted. With 0644 below, anybody on the machine could
    // read the file, and that is refused.
    EXPECT_EQ(read_password_file(path, error), "s3cret word");
    EXPECT_EQ(error, "");
    ::chmod(path.c_str(), 0644);
    read_password_file(path, error);
    EXPECT_NE(error.find("others may read it"), std::string::npos) << error;
    // A file with nothing but a line end has an empty first line. Mode 0600 rules out a refusal
    // over who may read it.
    write_file(path, "\n");
    ::chmod(path.c_str(), 0600);
    read_password_file(path, error);
    EXPECT_NE(error.find("holds no password"), std::string::npos) << error;
    read_password_file(dir.file("missing"), error);
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

}  // namespace
}  // namespace torvel::link
