// An installed tree moved to another place still finds its text screens:
// the programs look beside themselves, not where they were built.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "tests/support/pty_process.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {
namespace {

namespace fs = std::filesystem;

// Installs the build into a temporary stage, renames the result to a new place and runs the moved
// torvelchat there, comparing the screen it shows first with what the layout expects. Each layout
// changes the moved tree through its `arrange` before the chat starts, so the program meets the
// files already in their final state. The install status is checked before the tree is touched,
// and with no cmake to be found the test is skipped.
const std::string kIntro = "Welcome to TORVEL-CHAT!";

// An unset PATH gives an empty string, which the caller takes as a reason to skip. Empty entries,
// as in "/bin::/usr/bin", are passed over, or the candidate would become "/cmake".
std::string find_cmake() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/cmake";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Two steps up from the program: X/bin/torvelchat gives X, the directory that cmake --install
// needs.
fs::path build_dir() { return fs::path(bin_path("torvelchat")).parent_path().parent_path(); }

// Installs under DESTDIR, so that nothing outside `work` is written even
// for a build whose config goes to /etc, then moves the tree to `work`/moved.
RunResult install_and_move(const std::string& cmake, const TempDir& work, fs::path& moved) {
    const std::string stage = work.file("stage");
    // DESTDIR goes in front of the prefix, so the files land in stage/opt/torvel.
    RunResult run = run_program({cmake, "--install", build_dir().string(), "--prefix", "/opt/torvel"},
                                {{"DESTDIR", stage}});
    // Set even when the install fails, though nothing is there then: check the returned status
    // before using `moved`.
    moved = work.file("moved");
    if (run.status == 0) fs::rename(stage + "/opt/torvel", moved);
    return run;
}

void write_own_intro(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    write_file((dir / "torvel2e.ans").string(), text + "\r\n");
}

struct Layout {
    const char* name;
    std::function<void(const fs::path& tree)> arrange;
    std::string intro;  // what the chat shows first; empty: no intro screen
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class InstalledTree : public ::testing::TestWithParam<Layout> {
protected:
    TempDir work;
    TempDir drop;
};

TEST_P(InstalledTree, TorvelchatShowsTheIntroScreenOfItsOwnTree) {
    const std::string cmake = find_cmake();
    if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH, so there is no installed tree to try";
    fs::path tree;
    RunResult install = install_and_move(cmake, work, tree);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    ASSERT_TRUE(file_exists((tree / "share/torvel/text/torvel2e.ans").string()));
    GetParam().arrange(tree);
    // An empty config of its own: the machine's could name a text_dir.
    const std::string config = work.file("torvel.conf");
    write_file(config, "");

    PtyProcess chat({(tree / "bin/torvelchat").string(), "--config", config, "--node", "1", "--user", "Anna", "e"},
                    {{"TORVEL_DROP_DIR", drop.path()}});
    ASSERT_TRUE(chat.wait_for("starting TORVEL-CHAT...")) << chat.output();
    const std::size_t start = chat.output().find("starting TORVEL-CHAT...");
    chat.write("\x1b");
    // Waiting for the farewell means that everything the chat printed before it has arrived, the
    // intro included.
    ASSERT_TRUE(chat.wait_for("returning to BBS...", 10s, start)) << chat.output();
    EXPECT_EQ(chat.wait_exit(), 0);

    const std::string shown = plain(chat.output().substr(start));
    const std::string before_leaving = shown.substr(0, shown.find("returning to BBS..."));
    // "Welcome" begins both intro texts used here, so this catches either of them.
    if (GetParam().intro.empty())
        EXPECT_EQ(before_leaving.find("Welcome"), std::string::npos) << before_leaving;
    else
        EXPECT_NE(before_leaving.find(GetParam().intro), std::string::npos) << before_leaving;
}

// The last layout leaves share/torvel in place, so its own text can appear only if bin/text is
// preferred to the installed one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InstalledTree,
    ::testing::Values(Layout{"AsInstalled", [](const fs::path&) {}, kIntro},
                      Layout{"WithoutItsShareDir", [](const fs::path& tree) { fs::remove_all(tree / "share/torvel"); }, ""},
                      Layout{"WithTextBesideThePrograms",
                             [](const fs::path& tree) { write_own_intro(tree / "bin/text", "Welcome from bin/text"); },
                             "Welcome from bin/text"}),
    [](const ::testing::TestParamInfo<Layout>& layout) { return std::string(layout.param.name); });

}  // namespace
}  // namespace torvel::testing
