// Door drop files as BBS software writes them, into the caller values the
// host takes, or the error it gives.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/door/dropfile.h"
#include "host/options.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks the way from a drop file's text to a door's caller values in three stages. First, text
// built line by line goes straight to parse_drop_file, together with the file name, which can
// carry the node. Then read_drop_file gets files and folders on disk and has to find, choose and
// read the right one. Last, parse_host_options and resolve_caller combine a drop file with
// command-line options, and there a missing name or a node out of range becomes an error.
std::string joined(const std::vector<std::string>& lines, const std::string& end) {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
}

std::vector<std::string> door32(const std::string& type, const std::string& handle,
                                const std::string& real_name, const std::string& alias,
                                const std::string& minutes, const std::string& node) {
    return {type, handle, "38400", "Test BBS", "12", real_name, alias, "20", minutes, "1", node};
}

// Line n of a 52-line DOOR.SYS set to a value; the rest plausible filler.
std::vector<std::string> doorsys(const std::map<int, std::string>& set, std::size_t lines = 52) {
    std::vector<std::string> out(lines, "0");
    out[0] = "COM1:";
    out[1] = "19200";
    out[3] = "2";
    out[9] = "Dora Lange";
    out[18] = "30";
    if (lines > 35) out[35] = "";
    // Applied last, so a case's own values win over the filler. Each n has to lie between 1 and
    // the number of lines, since operator[] does not check it.
    for (const auto& [n, v] : set) out[static_cast<std::size_t>(n - 1)] = v;
    return out;
}

std::vector<std::string> dorinfo(const std::string& first, const std::string& last,
                                 const std::string& minutes) {
    return {"Test BBS", "SYSOP", "", "COM1", "38400 BAUD,N,8,1", "0", first, last, "Town", "1",
            "30", minutes, "-1"};
}

// One input and the values wanted from it. An empty optional means that the parser has to report
// the value as not given, which is different from 0. The last two fields have defaults so that the
// DOOR.SYS and DORINFO rows can leave them out and expect 0 and -1.
struct ParseCase {
    const char* name;
    std::string content;
    std::string file_name;
    DropFileKind kind;
    std::optional<int> node;
    std::optional<std::string> user;
    std::optional<std::uint32_t> speed;
    std::optional<int> minutes;
    int comm_type = 0;
    int handle = -1;
};

TEST(DropFile, ReadsEachFormatLeniently) {
    // Five characters more than the 35 a name may have: the row that uses it expects a name cut to
    // 35, not an error.
    const std::string name40(40, 'x');
    // Minutes are held between 0 and 1440, one day: 3600 and 7200 both become 1440, and -5 becomes
    // 0. The node is handed on as written, 40 included. A speed of 0 in the DOOR.SYS and DORINFO
    // rows counts as not given, so nullopt is expected there.
    const ParseCase cases[] = {
        {"DOOR32.SYS, CR LF", joined(door32("2", "7", "Anna Berg", "Anni", "45", "3"), "\r\n"),
         "DOOR32.SYS", DropFileKind::Door32Sys, 3, "Anni", 38400, 45, 2, 7},
        {"DOOR32.SYS, LF", joined(door32("2", "7", "Anna Berg", "Anni", "45", "3"), "\n"),
         "door32.sys", DropFileKind::Door32Sys, 3, "Anni", 38400, 45, 2, 7},
        {"DOOR32.SYS, type 2 and handle -1",
         joined(door32("2", "-1", "Anna Berg", "Anni", "45", "3"), "\r\n"), "DOOR32.SYS",
         DropFileKind::Door32Sys, 3, "Anni", 38400, 45, 2, -1},
        {"DOOR32.SYS, local", joined(door32("0", "0", "Anna Berg", "Anni", "45", "1"), "\r\n"),
         "DOOR32.SYS", DropFileKind::Door32Sys, 1, "Anni", 38400, 45, 0, 0},
        {"DOOR32.SYS, seconds written as minutes",
         joined(door32("2", "-1", "Anna Berg", "Anni", "3600", "3"), "\r\n"), "DOOR32.SYS",
         DropFileKind::Door32Sys, 3, "Anni", 38400, 1440, 2, -1},
        {"DOOR32.SYS, negative time",
         joined(door32("2", "-1", "Anna Berg", "Anni", "-5", "3"), "\r\n"), "DOOR32.SYS",
         DropFileKind::Door32Sys, 3, "Anni", 38400, 0, 2, -1},
        {"DOOR32.SYS, node above 12",
         joined(door32("2", "-1", "Anna Berg", "Anni", "45", "40"), "\r\n"), "DOOR32.SYS",
         DropFileKind::Door32Sys, 40, "Anni", 38400, 45, 2, -1},
        {"DOOR32.SYS, no handle: the real name",
         joined(door32("2", "-1", "Anna Berg", "", "45", "3"), "\r\n"), "DOOR32.SYS",
         DropFileKind::Door32Sys, 3, "Anna Berg", 38400, 45, 2, -1},
        {"DOOR32.SYS, no name at all", joined(door32("2", "-1", " ", "", "45", "3"), "\r\n"),
         "DOOR32.SYS", DropFileKind::Door32Sys, 3, std::nullopt, 38400, 45, 2, -1},
        {"DOOR32.SYS, short: no node line", "2\r\n-1\r\n9600\r\nBBS\r\n1\r\nAnna\r\nAnni\r\n20\r\n30\r\n",
         "DOOR32.SYS", DropFileKind::Door32Sys, std::nullopt, "Anni", 9600, 30, 2, -1},
        {"DOOR32.SYS, blanks, a DOS end mark and a long name",
         joined(door32(" 2 ", " 9 ", "A", name40, " 45 ", " 3 "), "\r\n") + "\x1a" "junk", "DOOR32.SYS",
         DropFileKind::Door32Sys, 3, std::string(35, 'x'), 38400, 45, 2, 9},
        {"DOOR32.SYS, a code page 437 name as it stands",
         joined(door32("2", "-1", "J\x81rgen Wei\xe1", "J\x81rgen", "45", "3"), "\r\n"),
         "DOOR32.SYS", DropFileKind::Door32Sys, 3, "J\x81rgen", 38400, 45, 2, -1},
        {"DOOR.SYS, the alias", joined(doorsys({{36, "Dodo"}}), "\r\n"), "DOOR.SYS",
         DropFileKind::DoorSys, 2, "Dodo", 19200, 30},
        {"DOOR.SYS, no alias: the full name", joined(doorsys({}), "\n"), "door.sys",
         DropFileKind::DoorSys, 2, "Dora Lange", 19200, 30},
        {"DOOR.SYS, short: 20 lines", joined(doorsys({}, 20), "\r\n"), "DOOR.SYS",
         DropFileKind::DoorSys, 2, "Dora Lange", 19200, 30},
        {"DOOR.SYS, node above 12, local speed, seconds as minutes",
         joined(doorsys({{1, "COM0:"}, {2, "0"}, {4, "13"}, {19, "7200"}}), "\r\n"), "DOOR.SYS",
         DropFileKind::DoorSys, 13, "Dora Lange", std::nullopt, 1440},
        {"DOOR.SYS, no name", joined(doorsys({{10, ""}}), "\r\n"), "DOOR.SYS",
         DropFileKind::DoorSys, 2, std::nullopt, 19200, 30},
        {"DORINFO1.DEF", joined(dorinfo("EMIL", "KRAUSE", "33"), "\r\n"), "DORINFO1.DEF",
         DropFileKind::DorInfo, 1, "EMIL KRAUSE", 38400, 33},
        {"DORINFO.DEF, LF", joined(dorinfo("EMIL", "KRAUSE", "33"), "\n"), "DORINFO.DEF",
         DropFileKind::DorInfo, 1, "EMIL KRAUSE", 38400, 33},
        {"dorinfo3.def, no last name", joined(dorinfo("EMIL", "", "33"), "\r\n"), "dorinfo3.def",
         DropFileKind::DorInfo, 3, "EMIL", 38400, 33},
        {"DORINFO14.DEF", joined(dorinfo("EMIL", "KRAUSE", "33"), "\r\n"), "DORINFO14.DEF",
         DropFileKind::DorInfo, 14, "EMIL KRAUSE", 38400, 33},
        {"DORINFO under another name: no node", joined(dorinfo("EMIL", "KRAUSE", "33"), "\r\n"),
         "caller.def", DropFileKind::DorInfo, std::nullopt, "EMIL KRAUSE", 38400, 33},
        {"DORINFO, short: no time line", "BBS\r\nSYSOP\r\n\r\nCOM0\r\n0 BAUD,N,8,1\r\n0\r\nEMIL\r\n",
         "DORINFO2.DEF", DropFileKind::DorInfo, 2, "EMIL", std::nullopt, std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is not told which kind to expect; it has only the text and the name. The row
        // with "caller.def" shows that the text can settle the kind when the name does not, though
        // the node is then unknown.
        DropFileResult r = parse_drop_file(c.content, c.file_name);
        // ASSERT leaves the whole test at the first row that does not parse, since its values
        // would mean nothing; the EXPECT lines let the later rows run.
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.values.kind, c.kind);
        EXPECT_EQ(r.values.node, c.node);
        EXPECT_EQ(r.values.name, c.user);
        EXPECT_EQ(r.values.speed, c.speed);
        EXPECT_EQ(r.values.time_minutes, c.minutes);
        EXPECT_EQ(r.values.comm_type, c.comm_type);
        EXPECT_EQ(r.values.handle, c.handle);
    }
}

TEST(DropFile, WhatIsNoDropFileIsAnError) {
    // The file name is a valid one each time, so the error has to come from the content: empty,
    // blank lines only, or two lines of plain text.
    for (const char* content : {"", "\r\n\r\n", "Hello\r\nWorld\r\n", "two\nlines only\n"}) {
        SCOPED_TRACE(content);
        EXPECT_NE(parse_drop_file(content, "DOOR32.SYS").error, "");
    }
}

// What one sample folder has to yield. The speed is a plain number here, not an optional as in
// ParseCase, so a 0 covers both a file that says 0 and one that gives no speed.
struct SampleCase {
    const char* file;
    DropFileKind kind;
    int node;
    std::string name;
    std::uint32_t speed;
    int minutes;
    int comm_type;
    int handle;
};

// The samples in tests/dropfiles, one per BBS style, found in their folders.
TEST(DropFile, SamplesOfEachBbsStyle) {
    const SampleCase cases[] = {
        {"synchronet", DropFileKind::Door32Sys, 3, "Bert", 115200, 57, 2, 5},
        {"mystic", DropFileKind::Door32Sys, 14, "J\x81rgen", 38400, 546, 2, -1},
        {"enigma", DropFileKind::Door32Sys, 2, "carla", 0, 90, 2, -1},
        {"magicka", DropFileKind::DoorSys, 4, "Dodo", 38400, 45, 0, -1},
        {"talisman", DropFileKind::DorInfo, 1, "EMIL KRAUSE", 19200, 33, 0, -1},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.file);
        // The path is that of a folder, so finding the file inside it is tested along with reading
        // it.
        DropFileResult r = read_drop_file(std::string(TORVEL_TESTS_DIR) + "/dropfiles/" + c.file);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.values.kind, c.kind);
        EXPECT_EQ(r.values.node, c.node);
        EXPECT_EQ(r.values.name, c.name);
        EXPECT_EQ(r.values.speed.value_or(0), c.speed);
        EXPECT_EQ(r.values.time_minutes, c.minutes);
        EXPECT_EQ(r.values.comm_type, c.comm_type);
        EXPECT_EQ(r.values.handle, c.handle);
    }
}

// Gives each test an empty folder of its own and the sample texts to fill it with, under whatever
// name the test needs. The same DORINFO text can so stand for node 2 and for node 3.
class DropFileFolder : public ::testing::Test {
protected:
    TempDir dir;
    static std::string sample(const std::string& file) {
        return read_file(std::string(TORVEL_TESTS_DIR) + "/dropfiles/" + file);
    }
};

TEST_F(DropFileFolder, FindsTheFileWhateverItsCase) {
    // The name is neither all capitals nor all small letters, so a search that tried just those
    // two spellings would miss it. The path in the result keeps the spelling found on disk.
    write_file(dir.file("Door32.Sys"), sample("synchronet/DOOR32.SYS"));
    DropFileResult r = read_drop_file(dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.path, dir.file("Door32.Sys"));
    EXPECT_EQ(r.values.name, "Bert");
}

// Files are added from the least to the most preferred kind, and the question for node 3 is put
// again after each addition. Each answer therefore shows the new file winning over all that were
// there before it.
TEST_F(DropFileFolder, PrefersDoor32ThenDoorSysThenTheNodesDorinfo) {
    write_file(dir.file("dorinfo2.def"), sample("talisman/DORINFO1.DEF"));
    write_file(dir.file("DORINFO3.DEF"), sample("talisman/DORINFO1.DEF"));
    EXPECT_EQ(read_drop_file(dir.path(), 3).path, dir.file("DORINFO3.DEF"));
    // Both files were written from the same text, so the 3 cannot come from the content.
    EXPECT_EQ(read_drop_file(dir.path(), 3).values.node, 3);
    // Without a node number two DORINFO files are a tie, and the answer is an error, not the data
    // of a caller picked at random.
    EXPECT_NE(read_drop_file(dir.path()).error.find("several DORINFOn.DEF"), std::string::npos);
    write_file(dir.file("door.sys"), sample("magicka/DOOR.SYS"));
    EXPECT_EQ(read_drop_file(dir.path(), 3).path, dir.file("door.sys"));
    write_file(dir.file("DOOR32.SYS"), sample("mystic/DOOR32.SYS"));
    EXPECT_EQ(read_drop_file(dir.path(), 3).path, dir.file("DOOR32.SYS"));
}

TEST_F(DropFileFolder, MissingOrUnreadableIsAnError) {
    // A folder with no drop file and a named file that is missing get different messages, so the
    // user can tell which of the two went wrong.
    EXPECT_NE(read_drop_file(dir.path()).error.find("no DOOR32.SYS"), std::string::npos);
    EXPECT_NE(read_drop_file(dir.file("DOOR32.SYS")).error.find("cannot read"), std::string::npos);
    // These 100,000 line ends hold no data either, but the message has to name the size and not
    // the content.
    write_file(dir.file("DOOR.SYS"), std::string(100'000, '\n'));
    EXPECT_NE(read_drop_file(dir.file("DOOR.SYS")).error.find("too large"), std::string::npos);
    // A plain open of a FIFO for reading waits until someone opens it for writing. Nobody does
    // here, so reading it like an ordinary file would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_NE(read_drop_file(dir.file("fifo")).error.find("not a regular file"), std::string::npos);
}

// Through the host options, as every program takes them.
struct ResolveCase {
    const char* name;
    std::string drop_file;  // written as DOOR32.SYS; empty: none
    std::vector<std::string> options;
    // In a row that expects an error, the values from here to the charset are not compared; they
    // just fill the places before the error text.
    int node = 0;
    std::string user;
    std::uint32_t speed = 0;
    int minutes = 0;
    Charset charset = Charset::Cp437;
    std::string error = "";  // a part of it
};

TEST(DropFileOptions, OptionsWinAndErrorsNameTheProblem) {
    const std::string good = joined(door32("2", "-1", "Anna Berg", "Anni", "45", "3"), "\r\n");
    // Nodes 0 and 192 lie just outside the range 1 to 191, so a limit that is off by one shows up.
    // A name the file lacks is an error by itself, but --user makes up for it, and the rest of the
    // file is still used.
    const ResolveCase cases[] = {
        {"drop file alone", good, {}, 3, "Anni", 38400, 45},
        {"options win", good, {"--node", "5", "--user", "Zoe", "--speed", "2400", "--time", "10"},
         5, "Zoe", 2400, 10},
        {"charset option wins", good, {"--charset", "utf8"}, 3, "Anni", 38400, 45, Charset::Utf8},
        {"missing name", joined(door32("2", "-1", "", "", "45", "3"), "\r\n"), {}, 0, "", 0, 0,
         Charset::Cp437, "gives no caller name"},
        {"missing name given as option", joined(door32("2", "-1", "", "", "45", "3"), "\r\n"),
         {"--user", "Zoe"}, 3, "Zoe", 38400, 45},
        {"missing node", "2\r\n-1\r\n9600\r\nBBS\r\n1\r\nAnna\r\nAnni\r\n20\r\n30\r\n", {}, 0, "", 0,
         0, Charset::Cp437, "gives no node number"},
        {"node 0", joined(door32("2", "-1", "Anna", "Anni", "45", "0"), "\r\n"), {}, 0, "", 0, 0,
         Charset::Cp437, "node numbers run from 1 to 191, not 0"},
        {"node 192", joined(door32("2", "-1", "Anna", "Anni", "45", "192"), "\r\n"), {}, 0, "", 0, 0,
         Charset::Cp437, "not 192"},
        {"control code in the name", joined(door32("2", "-1", "Anna", "An\x1bni", "45", "3"), "\r\n"),
         {}, 0, "", 0, 0, Charset::Cp437, "a name has 1 to 35 printable characters"},
        {"not a drop file", "hello\r\n", {}, 0, "", 0, 0, Charset::Cp437,
         ": not a DOOR32.SYS, DOOR.SYS or DORINFOn.DEF"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("DOOR32.SYS"), c.drop_file);
        // The first element is the program name, as in the argv of main, and the row's own options
        // follow the drop file.
        std::vector<std::string> argv = {"torvelchat", "--dropfile", dir.file("DOOR32.SYS")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ParsedOptions parsed = parse_host_options(argv);
        // This holds for the error rows too: the drop file's content is judged by resolve_caller,
        // not while the options are parsed.
        ASSERT_EQ(parsed.error, "");
        ResolvedCaller r = resolve_caller(parsed.options);
        if (!c.error.empty()) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            // The message has to stay on one line, whatever the drop file held.
            EXPECT_EQ(r.error.find('\n'), std::string::npos);
            continue;
        }
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.values.node, c.node);
        EXPECT_EQ(r.values.name, c.user);
        EXPECT_EQ(r.values.speed, c.speed);
        EXPECT_EQ(r.values.time_minutes, c.minutes);
        EXPECT_EQ(r.values.charset, c.charset);
        // The rows that get this far have -1 on the handle line, and it has to arrive as no handle
        // named. A real number is tried in Door32SysNamesItsHandle.
        EXPECT_EQ(r.values.named_handle, -1);
    }
}

TEST(DropFileOptions, MissingDropFileIsAnError) {
    TempDir dir;
    ParsedOptions parsed = parse_host_options({"vosget", "--dropfile", dir.file("DOOR.SYS")});
    ResolvedCaller r = resolve_caller(parsed.options);
    // The message has to name the option as well as the problem, so that the user knows which
    // argument to correct.
    EXPECT_NE(r.error.find("--dropfile: cannot read"), std::string::npos) << r.error;
}

TEST(DropFileOptions, Door32SysNamesItsHandle) {
    TempDir dir;
    // The option gets the folder and not this file, so the search for a drop file is also tried by
    // way of resolve_caller.
    write_file(dir.file("DOOR32.SYS"), joined(door32("2", "7", "Anna", "Anni", "45", "3"), "\r\n"));
    ResolvedCaller r =
        resolve_caller(parse_host_options({"torvelchat", "--dropfile", dir.path()}).options);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.values.named_handle, 7);
}

}  // namespace
}  // namespace torvel
