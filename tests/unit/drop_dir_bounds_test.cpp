// Files of any size under the drop directory's names: each reader takes
// at most what its file's format allows and makes of the file what it
// makes of that much alone; and no publisher replaces another user's file.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bbs/run_file.h"
#include "chat/chat.h"
#include "common/drop_dir.h"
#include "extensions/entries.h"
#include "host/door/session_files.h"
#include "host/node/node_record.h"
#include "host/scripted_host.h"
#include "messages/messages.h"
#include "syscmd/syscmd.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using namespace std::chrono_literals;
using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr off_t kHugeSize = off_t{4} << 30;
constexpr off_t kFallbackSize = off_t{1} << 30;
constexpr uid_t kOtherUser = 65534;
// /proc/self/io, read once per measurement, may grow by a digit or two.
constexpr std::uint64_t kMeasureSlack = 16;

// Bytes this process has read so far, from any file.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// `head` followed by zeros that take no disk space, up to 4 GB (1 GB where
// the file system stops short of that). The size it got, 0 on failure.
off_t make_huge(const std::string& path, const std::string& head) {
    write_file(path, head);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t size = ::ftruncate(fd, kHugeSize) == 0 ? kHugeSize : ::ftruncate(fd, kFallbackSize) == 0 ? kFallbackSize : 0;
    ::close(fd);
    return size;
}

struct Reader {
    const char* name;
    std::string file;  // in the drop directory
    std::string head;  // what the file starts with
    std::size_t bound;
    std::function<std::string(const DropDir&)> read;  // what the reader made of it
    std::string expected;
};

std::string chat_start_shows(const DropDir& drop) {
    ScriptedHost host(1, "Anna", drop);
    Chat chat(host, Language::English);
    chat.show_who();
    return host.output;
}

std::string vogmsg_shows(const DropDir& drop) {
    ScriptedHost host(1, "Anna", drop);
    deliver_messages(host, Language::English);
    return host.output;
}

std::string node_record_read(const DropDir& drop) {
    auto record = read_node_record(drop, 2);
    if (!record) return "no record";
    return record->name + ", " + record->activity + (record->stale ? ", stale" : "");
}

std::string command_applied(const DropDir& drop) {
    ScriptedHost host(1, "Anna", drop);
    apply_command_file(host);
    return "time " + std::to_string(host.time_adjusted);
}

std::string live_record_of_bob() {
    NodeRecord record;
    record.node = 2;
    record.name = "Bob";
    record.speed = 38400;
    record.activity = kActivityChat.english;
    record.pid = ::getpid();
    record.process_start = process_start_ticks(::getpid());
    return format_node_record(record);
}

std::vector<Reader> readers() {
    const std::string endless = "Anna" + std::string(300, 'x');
    return {
        {"presence: the name shown is cut", "torvel.onB", std::string(100, 'x') + "\n", kPresenceNameShown,
         chat_start_shows, "*** " + std::string(kPresenceNameShown, 'x') + " is in Chat\n"},
        {"message", "msg.$BA", "Anna\nhello\n", kMessageFileMax, vogmsg_shows,
         "\n*** Message from Anna\n\nhello\n\n"},
        {"message whose first line never ends", "msg.$BA", endless, kMessageFileMax, vogmsg_shows,
         "\n*** Message from " + endless.substr(0, kMessageFileMax) + "\n\n"},
        {"node record", "torvel.ndB", live_record_of_bob(), kNodeRecordMax, node_record_read, "Bob, chat"},
        {"last caller", "torvel.lcA", "Anna\n", kLastCallerFileMax,
         [](const DropDir& drop) { return last_caller(drop, 1).value_or("none"); }, "Anna"},
        {"command", "vosys.$$A", "+\n5\n", 2 * kCommandLineMax, command_applied, "time 5"},
        {"run file", "torvel-bbs.run",
         bbs::format_server_run({::getpid(), process_start_ticks(::getpid()), "127.0.0.1:2323"}),
         kReadFileDefaultMax,
         [](const DropDir& drop) {
             auto run = bbs::live_server_run(drop);
             return run ? run->listen : "none";
         },
         "127.0.0.1:2323"},
    };
}

// What `reader` made of the file and how many bytes it read, of any file.
std::pair<std::string, std::uint64_t> read_counting(const Reader& reader, const DropDir& drop) {
    std::uint64_t before = bytes_read_so_far();
    std::string made = reader.read(drop);
    return {made, bytes_read_so_far() - before};
}

TEST(DropDirBounds, EachReaderTakesAtMostItsBoundOfAHugeFile) {
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        TempDir dir;
        DropDir drop(dir.path());
        const std::string path = drop.file(reader.file);
        write_file(path, reader.head);
        auto [small, small_read] = read_counting(reader, drop);
        EXPECT_EQ(small, reader.expected) << "without the tail";

        ASSERT_GT(make_huge(path, reader.head), 0) << "cannot extend " << path;
        auto started = std::chrono::steady_clock::now();
        auto [huge, huge_read] = read_counting(reader, drop);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(huge, reader.expected) << "what lies past the bound is ignored";
        // The reader's other reads are the same both times; of its file, it
        // had all of the head or its bound the first time.
        const std::uint64_t of_file = huge_read - small_read + std::min(reader.head.size(), reader.bound);
        EXPECT_LE(of_file, reader.bound + kMeasureSlack);
    }
}

struct Publisher {
    const char* name;
    std::string file;  // in the drop directory
    std::function<void(const DropDir&)> publish;
};

std::vector<Publisher> publishers() {
    return {
        {"presence", "torvel.onA",
         [](const DropDir& drop) {
             ScriptedHost host(1, "Anna", drop);
             Chat(host, Language::English).write_presence();
         }},
        {"node record", "torvel.ndA",
         [](const DropDir& drop) {
             NodeRecord record;
             record.node = 1;
             record.name = "Anna";
             publish_node_record(drop, record);
         }},
        {"last caller", "torvel.lcA", [](const DropDir& drop) { begin_door_run(drop, 1, "Anna"); }},
        {"message", "msg.$AB",
         [](const DropDir& drop) {
             ScriptedHost host(1, "Anna", drop);
             host.add_input_line("2");
             host.add_input_line("hello");
             host.run(vommsg_entry, {"e"});
         }},
        {"run file", "torvel-bbs.run",
         [](const DropDir& drop) { bbs::publish_server_run(drop, {::getpid(), 0, "127.0.0.1:2323"}); }},
    };
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

TEST(DropDirBounds, PublishingLeavesAnotherUsersFileInAWorldWritableDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    for (const Publisher& publisher : publishers()) {
        SCOPED_TRACE(publisher.name);
        TempDir dir;
        const std::string shared = dir.file("shared/");
        std::filesystem::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        DropDir drop(shared);
        const std::string path = drop.file(publisher.file);

        // Our own file there is replaced: the publisher does write this name.
        write_file(path, "ours\n");
        publisher.publish(drop);
        EXPECT_NE(read_file(path), "ours\n");

        ASSERT_EQ(::unlink(path.c_str()), 0);
        write_file(path, "theirs\n");
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
        publisher.publish(drop);
        EXPECT_FALSE(drop.publish(path, "ours\n"));
        EXPECT_EQ(read_file(path), "theirs\n");
        EXPECT_EQ(owner_of(path), kOtherUser);
        for (const std::string& name : names_in(shared))
            EXPECT_EQ(name.rfind(".torvel-", 0), std::string::npos) << name << " left behind";
    }
}

}  // namespace
}  // namespace torvel
