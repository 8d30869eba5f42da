// Ending a ghost door on our node: only a process of ours that still is
// the one its record names is signalled, first SIGHUP, then SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "common/drop_dir.h"
#include "host/door/ghost_door.h"
#include "host/node/node_record.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using namespace std::chrono_literals;

// Starts real child processes, publishes node records that name them, and checks both what
// end_ghost_on_node says and what became of the process. The answer is a sentence when there is
// something to tell and an empty string when the record leads to nobody to deal with. A record
// identifies a process by its id together with its start time, so the tests read
// process_start_ticks from the running child before they publish. The refusals come first, then
// the real ending with its order of signals and its time limit.
constexpr int kNode = 2;

// A child standing in for a door, taking the signals as it is told to.
class StandIn {
public:
    // Forks the child and returns once it has reported over the pipe. The child sends its byte
    // after its signal settings and user are in place, so a signal sent by a test cannot arrive
    // too early and end a child that was meant to ignore it. Running it as another user needs
    // root.
    StandIn(bool ignores_hangup, bool ignores_terminate, uid_t user = ::geteuid()) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The test process may have handlers of its own installed.
            ::signal(SIGHUP, ignores_hangup ? SIG_IGN : SIG_DFL);
            ::signal(SIGTERM, ignores_terminate ? SIG_IGN : SIG_DFL);
            // The signal mask is inherited over fork, and a blocked signal would stay pending
            // instead of ending the child.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The group has to change first, because after setuid has given up root setgid would
            // be refused. _exit keeps the child from running the exit handlers it copied from the
            // test process.
            if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
            [[maybe_unused]] ssize_t put = ::write(ready[1], "r", 1);
            // The child must not leave this loop, or it would go on as a second copy of the test.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent's own write end is closed by now, so if the child dies before it is ready the
        // read ends with 0 bytes instead of waiting for ever.
        char byte = 0;
        [[maybe_unused]] ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    // A child that still runs gets SIGKILL, which cannot be ignored, and is then collected. One
    // already collected is left alone, since its id may by then belong to another process.
    ~StandIn() {
        if (ended_by() == 0) ::kill(pid_, SIGKILL);
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
    }
    // A copy would end and collect the same child a second time.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return pid_; }
    // The signal it died of; 0 while it runs.
    int ended_by() {
        // The system hands out an exit status once, so the first successful waitpid stores it for
        // later calls. An ordinary exit is stored as -1 to keep it apart from 0, which means still
        // running.
        int status = 0;
        if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        return reaped_ ? signal_ : 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int signal_ = 0;
};

// The child is collected before its id is returned, so no process is left under that id, not even
// a zombie.
pid_t finished_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// ASSERT_TRUE needs a void function and leaves just this one, so after a failed publish the
// calling test still goes on, with the failure noted.
void record_holder(const DropDir& drop, pid_t pid, std::uint64_t started, bool door = true) {
    NodeRecord record{kNode, "Ghost", 38400, "chat", pid, 0, false, started, door};
    ASSERT_TRUE(publish_node_record(drop, record));
}

std::string which(pid_t pid) { return "process " + std::to_string(pid) + " on node 2"; }

TEST(GhostDoor, LeavesAloneWhatIsNotCertainlyTheDoorOnRecord) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    StandIn door(false, false);
    const std::uint64_t started = process_start_ticks(door.pid());
    ASSERT_NE(started, 0u);
    struct Case {
        const char* name;
        pid_t pid;
        std::uint64_t started;
        std::string said;
    };
    // One tick of difference is enough to make it another process, and then there is nothing to
    // report. With a start time of 0 the process might be the door but cannot be proved to be, so
    // it is left alone and the answer says so.
    const Case cases[] = {
        {"its start time differs: the id was reused", door.pid(), started - 1, ""},
        {"its start time is unknown", door.pid(), 0,
         which(door.pid()) + " has no start time on record: left alone"},
        {"the process is gone", finished_process(), started, ""},
        {"this very process", ::getpid(), process_start_ticks(::getpid()), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record_holder(drop, c.pid, c.started);
        EXPECT_EQ(end_ghost_on_node(drop, kNode), c.said);
        EXPECT_EQ(door.ended_by(), 0);
    }
    // A torvel-bbs caller, or one on a terminal of their own, is never a ghost.
    record_holder(drop, door.pid(), started, false);
    EXPECT_EQ(end_ghost_on_node(drop, kNode), which(door.pid()) + " is not a door: left alone");
    EXPECT_EQ(door.ended_by(), 0);
    // Nor is another program that a forged record names.
    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    // Until the child is sleep, no longer a copy of this test.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::error_code error;
    // Waits for up to 5000 rounds of 1 ms. With the error argument a link that cannot be read
    // gives an empty path, which differs from self and ends the wait instead of throwing.
    for (int i = 0; i < 5000 && std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", error) == self; ++i)
        std::this_thread::sleep_for(1ms);
    record_holder(drop, other, process_start_ticks(other));
    EXPECT_EQ(end_ghost_on_node(drop, kNode), which(other) + " is not one of our programs: left alone");
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "still running";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    remove_node_record(drop, kNode);
    EXPECT_EQ(end_ghost_on_node(drop, kNode), "");
}

// Takes the first number after "Uid:", the real user id; substr(4) cuts off the label and stoul
// skips the blank space. When the status cannot be read, as for a process that has just ended, it
// gives our own id, so process_of_another_user passes over it.
uid_t owner_of_process(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return ::geteuid();
}

// Some process past the first that another user runs, or 0.
pid_t process_of_another_user() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Names in /proc that are not numbers, such as "meminfo", become 0 here and fail the test
        // for more than 1.
        pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
        // A process without a start time is no use here, because its record would get the answer
        // about the missing start time and not the one about the user.
        if (pid > 1 && owner_of_process(pid) != ::geteuid() && process_start_ticks(pid) != 0)
            return pid;
    }
    return 0;
}

TEST(GhostDoor, LeavesAloneAnotherUsersProcess) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    // Root may signal anyone, so there the check is all that protects them.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    std::optional<StandIn> door;
    // Root can start a child and hand it to another user. Anyone else cannot, so the test then
    // takes a process that is already running, and skips if it finds none.
    if (root) door.emplace(false, false, kNobody);
    pid_t pid = root ? door->pid() : process_of_another_user();
    if (pid == 0) GTEST_SKIP() << "no process of another user";
    ASSERT_NE(owner_of_process(pid), ::geteuid());
    record_holder(drop, pid, process_start_ticks(pid));
    // A stale record could be turned down for that alone, so this makes sure that the user is what
    // the answer is about.
    ASSERT_FALSE(read_node_record(drop, kNode)->stale);
    EXPECT_EQ(end_ghost_on_node(drop, kNode), which(pid) + " runs as another user: left alone");
    // With a borrowed process there is no child to ask, and the answer's text is the whole check.
    if (door) {
        EXPECT_EQ(door->ended_by(), 0);
    }
}

TEST(GhostDoor, HangsUpThenTerminatesWithinTwoSeconds) {
    struct Case {
        const char* name;
        bool ignores_hangup;
        bool ignores_terminate;
        int ended_by;
        bool ended;
    };
    const Case cases[] = {
        {"ends on the hang-up", false, false, SIGHUP, true},
        {"ends when terminated", true, false, SIGTERM, true},
        {"stays", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        DropDir drop(dir.path());
        StandIn door(c.ignores_hangup, c.ignores_terminate);
        record_holder(drop, door.pid(), process_start_ticks(door.pid()));
        auto begun = std::chrono::steady_clock::now();
        // The child has the test as its parent and is collected later, by ended_by. Until then a
        // dead child remains as a zombie, so end_ghost_on_node has to see that it ended although
        // its id still exists.
        std::string said = end_ghost_on_node(drop, kNode);
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(said, c.ended ? "ended ghost " + which(door.pid())
                                : which(door.pid()) + " did not end");
        EXPECT_EQ(door.ended_by(), c.ended_by);
        // The child that ignores both signals uses up the full two seconds; the third leaves room
        // for a slow machine. The lower limit below shows that the wait was not cut short.
        EXPECT_LT(took, 3s);
        if (!c.ended) {
            EXPECT_GE(took, 2s);
        }
    }
}

}  // namespace
}  // namespace torvel
