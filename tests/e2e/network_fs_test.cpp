// Nodes on two machines sharing the drop directory over the network: each
// node sees it through its own sshfs (FUSE) mount, so inotify on one mount
// never hears of what the other node writes; only looking finds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/nodes.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

constexpr const char* kFuse = "/dev/fuse";
constexpr const char* kSshfs = "/usr/bin/sshfs";
constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// One machine's view of `shared`, spoken to by `server` (an sftp-server)
// instead of one over ssh; unmounted when it goes.
class SshfsView {
public:
    // Empty once mounted on `at`, else why it could not be.
    std::string mount(const std::string& server, const TempDir& shared, const TempDir& at) {
        // sshfs's defaults, caches and all, as a sysop would mount it.
        RunResult r =
            run_program({kSshfs, "-o", "ssh_command=" + server, "localhost:" + shared.path(), at.path()}, {});
        if (r.status != 0) return "sshfs could not mount (status " + std::to_string(r.status) + "): " + r.err;
        mount_point_ = at.path();
        return "";
    }
    // Lazily: a node killed a moment ago may still hold a file there.
    ~SshfsView() {
        if (!mount_point_.empty()) run_program({kFusermount, "-u", "-z", mount_point_}, {});
    }

private:
    std::string mount_point_;
};

std::string why_no_fuse() {
    for (const char* needed : {kFuse, kSshfs, kFusermount, kSftpServer})
        if (!file_exists(needed)) return std::string(needed) + " is missing (tools/install-deps.sh)";
    return "";
}

class NetworkFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
        // The server would get sshfs's standard error, our pipe, and keep
        // run_program waiting for as long as the mount lasts.
        const std::string server = work_.file("sftp-server");
        write_file(server, std::string("#!/bin/sh\nexec ") + kSftpServer + " 2>/dev/null\n");
        ::chmod(server.c_str(), 0755);
        for (auto [view, at] : {std::pair{&view_a_, &machine_a}, std::pair{&view_b_, &machine_b}})
            if (std::string why = view->mount(server, shared_, *at); !why.empty()) GTEST_SKIP() << why;
    }

    TempDir shared_, work_;
    TempDir machine_a, machine_b;  // the mount points, each node's drop directory

private:
    // Unmounted before their mount points go.
    SshfsView view_a_, view_b_;
};

TEST_F(NetworkFileSystem, NodesOnTwoMachinesExchangeLinesAndAPrivateMessage) {
    auto anna = join_chat(machine_a, {1, "Anna", true});
    auto bob = join_chat(machine_b, {2, "Bob", true});
    ASSERT_TRUE(anna->wait_for("Bob is already in chat")) << plain(anna->output());

    anna->write("hello from A\r");
    EXPECT_TRUE(bob->wait_for("hello from A")) << plain(bob->output());
    bob->write("hello from B\r");
    EXPECT_TRUE(anna->wait_for("hello from B")) << plain(anna->output());

    std::size_t mark = anna->output_size();
    auto carl = start_program("vommsg", machine_b, {3, "Carl", true});
    ASSERT_TRUE(carl->wait_for("send msg to node: "));
    carl->write("1\r");
    ASSERT_TRUE(carl->wait_for("Text :"));
    carl->write("psst, Anna\r");
    EXPECT_EQ(carl->wait_exit(), 0);
    const std::string shown = "\n*** Message from Carl\n\npsst, Anna\n";
    EXPECT_TRUE(
        eventually([&] { return plain(anna->output().substr(mark)).find(shown) != std::string::npos; },
                   [&] { anna->settle(20ms); }))
        << plain(anna->output().substr(mark));
    // Taken on machine A, gone for machine B as well.
    EXPECT_TRUE(
        eventually([&] { return !file_exists(machine_b.file("msg.$CA")); }, [&] { anna->settle(20ms); }));
}

}  // namespace
}  // namespace torvel::testing
