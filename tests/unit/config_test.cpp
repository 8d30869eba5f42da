// The config file: every setting read, and a bad line named with its file
// and number.
#include <gtest/gtest.h>

#include "common/config.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ConfigFile, EverySettingIsRead) {
    TempDir dir;
    const std::string path = dir.file("torvel.conf");
    // The text also holds what must not end up in a value: a comment line, a comment after the
    // number of idle, and blanks around names, values and the comma.
    write_file(path,
               "# the sysop's\n[bbs]\nlisten = 0.0.0.0:2323\nnodes = 4\ntime = 90\nlogin_timeout = 30\n"
               "per_address = 2\nlanguage = en\ncharset = utf8\nregistrations_per_address_hour = 1\n"
               "registrations_per_hour = 10\nipv6_prefix = 56\nreserved_names = Bernd das Brot , Moderator\n"
               "\n[node]\ndrop_dir = /srv/drop\n"
               "scan_ms = 250\ntext_dir = /srv/text\nidle = 300 ; five minutes\npage_log = /srv/pages.log\n"
               "[log]\nlevel = debug\nfile = /srv/torvel.log\n[chat]\nmacros = /srv/macros.txt\n");
    ConfigResult r = read_config(path);
    ASSERT_EQ(r.error, "");
    const ConfigValues& c = r.values;
    EXPECT_EQ(c.listen, "0.0.0.0:2323");
    EXPECT_EQ(c.nodes, 4);
    EXPECT_EQ(c.time_minutes, 90);
    EXPECT_EQ(c.login_timeout_seconds, 30);
    EXPECT_EQ(c.per_address, 2);
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.charset, "utf8");
    EXPECT_EQ(c.registrations_per_address_hour, 1);
    EXPECT_EQ(c.registrations_per_hour, 10);
    EXPECT_EQ(c.ipv6_prefix, 56);
    // The setting is an optional and is dereferenced next, so the test has to stop here if it is
    // missing.
    ASSERT_TRUE(c.reserved_names);
    // Only commas separate names. Blanks around each are trimmed, those inside a name stay.
    EXPECT_EQ(comma_list(*c.reserved_names), (std::vector<std::string>{"Bernd das Brot", "Moderator"}));
    EXPECT_EQ(c.drop_dir, "/srv/drop");
    EXPECT_EQ(c.scan_ms, 250);
    EXPECT_EQ(c.text_dir, "/srv/text");
    EXPECT_EQ(c.idle_seconds, 300);
    EXPECT_EQ(c.page_log, "/srv/pages.log");
    EXPECT_EQ(c.log_level, "debug");
    EXPECT_EQ(c.log_file, "/srv/torvel.log");
    EXPECT_EQ(c.macros, "/srv/macros.txt");
    // This directory is derived from where the config file lies, and a text_dir set in the file
    // does not change it.
    EXPECT_EQ(c.own_text_dir(), dir.file("text"));
}

TEST(ConfigFile, ABadLineIsNamedWithFileAndNumber) {
    struct Row {
        const char* name;
        std::string content;
        std::string error;  // after "FILE:"
    } rows[] = {
        {"outside a section", "nodes = 4\n", "1: setting nodes outside any [section]"},
        {"unknown setting", "[node]\n\nport = 23\n", "3: unknown setting port in [node]"},
        {"unknown section", "[chat]\nmacros = m\n[ssh]\nlisten = :22\n", "4: unknown setting listen in [ssh]"},
        {"number out of range", "[bbs]\nnodes = 13\n", "2: bbs.nodes: lines from 1 to 12, not 13"},
        {"not a number", "[node]\nidle = ten\n", "2: node.idle: seconds from 0 to 86400, not ten"},
        {"bad address", "[bbs]\nlisten = everywhere\n", "2: bbs.listen: not ADDR:PORT: everywhere"},
        {"not one of the names", "[bbs]\nlanguage = fr\n", "2: bbs.language: must be one of en, de, not fr"},
        {"empty value", "[node]\ndrop_dir =\n", "2: node.drop_dir: empty; leave the line out for the default"},
        {"no equals sign", "[bbs]\nnodes\n", "2: not a setting (NAME = VALUE) or [section]"},
        {"unclosed section", "[bbs\nnodes = 4\n", "1: not a setting (NAME = VALUE) or [section]"},
        {"the first of two", "[bbs]\nnodes = 0\ntime = 0\n", "2: bbs.nodes: lines from 1 to 12, not 0"},
        {"set twice", "[bbs]\nnodes = 4\n[node]\nidle = 5\n[bbs]\nnodes = 5\n", "6: bbs.nodes set twice"},
        // inih takes an indented line as more of the setting above.
        {"indented line", "[node]\ndrop_dir = /srv/drop\n  scan_ms = 100\n", "3: node.drop_dir set twice"},
        {"too long a line", "[node]\ndrop_dir = /" + std::string(250, 'd') + "\nidle = 5\n",
         "2: a line of more than 198 characters"},
        {"a prefix shorter than a site's", "[bbs]\nipv6_prefix = 40\n",
         "2: bbs.ipv6_prefix: bits from 48 to 128, not 40"},
        {"commas alone", "[bbs]\nreserved_names = , ,\n",
         "2: bbs.reserved_names: give a name, or several separated by commas"},
        {"a busy loop", "[node]\nscan_ms = 5\n", "2: node.scan_ms: milliseconds: 0, or from 10 to 60000, not 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row keeps one row's file from being read by the next.
        TempDir dir;
        const std::string path = dir.file("torvel.conf");
        write_file(path, row.content);
        // The row's text starts with the line number, so the whole reads FILE:NUMBER: message.
        EXPECT_EQ(read_config(path).error, path + ":" + row.error);
    }
    // With no line to blame, the message has the path but no number.
    EXPECT_EQ(read_config("/nonexistent/torvel.conf").error, "/nonexistent/torvel.conf: cannot be read");
}

// The option is found among the other arguments, with its value as the next word or after an
// equals sign.
TEST(ConfigFile, TheCommandLineNamesItOrTheInstalledOneIsTaken) {
    EXPECT_EQ(config_path_from_args({"torvelchat", "--config", "/a.conf", "e"}), "/a.conf");
    EXPECT_EQ(config_path_from_args({"torvel-bbs", "--config=/b.conf", "who"}), "/b.conf");
    // Past "--" it is an argument, not an option.
    std::string installed = config_path_from_args({"torvelchat", "--", "--config", "/c.conf"});
    // Whether a config file is installed depends on the machine running the test, so both an empty
    // path and the default one are right. What must not come back is /c.conf.
    EXPECT_TRUE(installed.empty() || installed == default_config_path()) << installed;
}

}  // namespace
}  // namespace torvel
