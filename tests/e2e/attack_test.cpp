// Callers and local users who mean harm: a flood of keys, a message sent in
// the last packet before the line drops, a login typed ahead by megabytes,
// and files planted under the names the programs use.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/door.h"
#include "tests/support/door_line.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// What a node may take while a caller floods it. AddressSanitizer keeps
// freed memory in quarantine (256 MB by default), so there the bound only
// catches a node that keeps everything.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFloodMemoryBoundKb = 1024L * 1024;
#else
// In kB, the unit VmRSS is given in: 64 * 1024 = 65536 kB, or 64 MB.
constexpr long kFloodMemoryBoundKb = 64L * 1024;
#endif

using Clock = std::chrono::steady_clock;

// --- what /proc tells of a process ---------------------------------------------

// Resident memory in kB, or -1 once the process is gone.
long resident_kb(pid_t pid) {
    // A process that ended has no status file, and a zombie has one without a VmRSS line. Both end
    // in the npos branch below.
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    // The 6 steps over "VmRSS:"; atol then skips the blanks before the number and stops at " kB".
    return std::atol(status.c_str() + at + 6);
}

// The fields of /proc/PID/stat after the command name, from field 3 (state) on.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // of the line marks its end.
    std::size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos) return fields;
    // Steps over ") " to the state. From here field N of the line lands at index N - 3: the state
    // (3) at 0, the parent's pid (4) at 1.
    std::size_t at = name_end + 2;
    while (at < stat.size()) {
        std::size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// User and system time, in seconds.
double cpu_seconds(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    // Index 12 is read below, so 13 fields are needed; a process that is gone gives an empty list
    // and the answer -1.
    if (fields.size() < 13) return -1;
    // utime and stime are fields 14 and 15 of the whole line.
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    // The kernel counts in clock ticks: at 100 ticks a second, utime 180 plus stime 70 is 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A killed process keeps its /proc entry until its parent has waited for it. Such a zombie ("Z")
// has ended all the same, so it counts as gone, as does "X".
bool process_gone(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Walks all of /proc and keeps the processes whose field 4 names `parent`. Grandchildren are not
// found, and if /proc can't be opened the list is empty.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR* dir = ::opendir("/proc");
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
        // atoi gives 0 for entries such as "meminfo", which the next line then skips.
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::vector<std::string> fields = stat_fields(pid);
        // A process may end between readdir and the reading of its stat file; its list is then
        // empty, and the size check keeps fields[1] from being read.
        if (fields.size() > 1 && std::atoi(fields[1].c_str()) == parent) children.push_back(pid);
    }
    if (dir) ::closedir(dir);
    return children;
}

// The process on the line, from line 4 of its node record.
pid_t pid_in_record(const TempDir& drop, int node) {
    // The node's letter ends the file name: 64 + 1 is 'A', 64 + 2 is 'B'.
    std::string record = read_file(drop.file("torvel.nd" + std::string(1, static_cast<char>(64 + node))));
    std::size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line) {
        at = record.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(record.c_str() + at));
}

// --- a caller on a bare socket ---------------------------------------------------

// No telnet client: it answers no negotiation and no cursor report, and it
// can write as fast as the kernel takes bytes without reading the screen.
class RawCaller {
public:
    explicit RawCaller(int port) {
        // Non-blocking, so that no send or recv can hold the test up; all waiting is done in poll,
        // with a timeout.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect usually returns EINPROGRESS, and the socket turns writable once
        // the attempt is decided. A failed connect isn't reported here; it shows up as a wait_for
        // that finds nothing.
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == EINPROGRESS) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10'000);
        }
    }
    ~RawCaller() { hang_up(); }
    RawCaller(const RawCaller&) = delete;
    RawCaller& operator=(const RawCaller&) = delete;

    // The kernel chose this port at connect. unread_by_server uses it to pick this caller's row
    // out of the connection table.
    int local_port() const {
        sockaddr_in self{};
        socklen_t size = sizeof self;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
        return ntohs(self.sin_port);
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
        // The search starts behind the previous match, so a prompt that was already answered can't
        // satisfy a later wait for the same text.
        std::size_t from = seen_;
        bool found = read_until(
            [&] { return contains_from(received_, needle, from); },
            [this](int left_ms) { return read_some(left_ms); }, timeout);
        // Moves past the needle only on success; after a timeout the next call searches the same
        // stretch again, with what has come since.
        if (found) seen_ = received_.find(needle, from) + needle.size();
        return found;
    }
    bool wait_closed(std::chrono::milliseconds timeout) {
        // read_some returns false on the very read that finds the line closed. Here that is the
        // result hoped for, so `|| eof_` turns it into true.
        return read_until([this] { return eof_; }, [this](int left_ms) { return read_some(left_ms) || eof_; },
                          timeout);
    }
    // All of `bytes`, reading (and forgetting) the screen meanwhile; false
    // when the line closed or the deadline passed first.
    bool send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
        // The deadline is looked at between attempts of at most 50 ms each, so a line that takes
        // no bytes can't hold the loop for long.
        auto deadline = Clock::now() + timeout;
        while (!bytes.empty() && !eof_ && Clock::now() < deadline) {
            ssize_t put = send_ready(bytes.data(), bytes.size(), 50);
            // The kernel may take only part of the bytes. Just that part is cut off, and the next
            // pass goes on with the rest.
            if (put > 0) bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return bytes.empty();
    }
    // Writes 'x' as fast as the line takes it until `deadline`; returns the bytes sent.
    std::size_t flood_until(Clock::time_point deadline) {
        // There is no '\r' in the flood, so the receiving side never gets an end of line.
        const std::string chunk(16384, 'x');
        std::size_t sent = 0;
        // The flood test runs this on a second thread. RawCaller has no lock, so no other thread
        // may touch the object until that one is joined.
        while (!eof_ && Clock::now() < deadline) {
            ssize_t put = send_ready(chunk.data(), chunk.size(), 10);
            if (put > 0) sent += static_cast<std::size_t>(put);
        }
        return sent;
    }
    // Reads (and mostly forgets) whatever arrives within `time`.
    void settle(std::chrono::milliseconds time) {
        auto deadline = Clock::now() + time;
        while (!eof_ && Clock::now() < deadline) read_some(1);
    }
    void hang_up() {
        // Setting fd_ to -1 lets the destructor call this again after an explicit hang-up without
        // closing a descriptor number that may since belong to something else.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Through the login of a terminal that never answers the probe, to the main menu.
    bool log_in(const std::string& name) {
        // The dialogue of a name not yet known: language, the choice after it, name, (Y/N),
        // password twice. The && chain stops at the first prompt that doesn't come, so received()
        // then ends near the step that failed.
        return wait_for("Sprache / Language") && send_all("e", 10s) && wait_for("Press 1 or 2: ") &&
               send_all("1", 10s) && wait_for("Your name: ") && send_all(name + "\r", 10s) &&
               wait_for("(Y/N) ") && send_all("y", 10s) && wait_for("Choose a password: ") &&
               send_all(test_password(name) + "\r", 10s) && wait_for("Password again: ") &&
               send_all(test_password(name) + "\r", 10s) && wait_for("Your choice: ");
    }
    const std::string& received() const { return received_; }

private:
    // Reads what is there (the screen is kept only while it is small), and
    // writes what the line takes.
    ssize_t send_ready(const char* data, std::size_t size, int timeout_ms) {
        // Waits for both directions at once. Were the screen not read while sending, the receive
        // buffers would fill and a server that waits to write might stop reading as well, and
        // neither side would move.
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return 0;
        // A hang-up or error goes through read_some too, whose recv then sets eof_.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_some(0);
        if (!(p.revents & POLLOUT) || eof_) return 0;
        // MSG_NOSIGNAL makes a closed line an EPIPE error; a plain send would raise SIGPIPE, which
        // ends the whole test program by default.
        ssize_t put = ::send(fd_, data, size, MSG_NOSIGNAL);
        // EAGAIN and EINTR only mean "not now". The -1 returned for them is harmless, as the
        // callers count just positive results.
        if (put < 0 && errno != EAGAIN && errno != EINTR) eof_ = true;
        return put;
    }
    bool read_some(int timeout_ms) {
        if (fd_ < 0 || eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        // With a timeout, "nothing came" still returns true, because the line is open and waiting
        // can go on. With 0 ms it returns false, for nothing was read.
        if (::poll(&p, 1, timeout_ms) <= 0) return timeout_ms == 0 ? false : true;
        char buffer[65536];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            eof_ = true;
            return false;
        }
        // Once received_ has reached 1 MiB, later bytes are read and dropped. That bounds the
        // test's own memory, but it also means wait_for finds nothing new from then on.
        if (got > 0 && received_.size() < (1u << 20)) received_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // -1 after hang_up or a failed socket call; read_some then returns at once.
    int fd_ = -1;
    // Set for good at the first end of input or hard error; the sending and reading loops all stop
    // on it.
    bool eof_ = false;
    std::string received_;
    // The index in received_ behind the last match, where the next wait_for begins.
    std::size_t seen_ = 0;
};

// Bytes the server's side of a loopback connection has received and not yet read.
long unread_by_server(int server_port, int caller_port) {
    std::string table = read_file("/proc/net/tcp");
    char local[16], remote[16];
    // The table writes ports as four hex digits: port 8080 appears as ":1F90 ". The colon and the
    // blank keep the pattern from matching inside an address.
    std::snprintf(local, sizeof local, ":%04X ", server_port);
    std::snprintf(remote, sizeof remote, ":%04X ", caller_port);
    for (std::size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = table.substr(at, end - at);
        // "sl local rem st tx_queue:rx_queue ..."
        std::size_t l = line.find(local), r = line.find(remote);
        // Over loopback both ends are listed. The server's end has the server's port in the local
        // column, so l < r; the caller's end has them the other way round and is skipped.
        if (l == std::string::npos || r == std::string::npos || l > r) continue;
        // From the remote port, the inner find reaches the blank before the state and the next one
        // the blank after it; the first ':' from there separates tx_queue from rx_queue. In "01
        // 00000000:0000001A" the answer is hex 1A, 26 bytes.
        std::size_t colon = line.find(':', line.find(' ', line.find(' ', r + 1) + 1) + 1);
        return std::strtol(line.c_str() + colon + 1, nullptr, 16);
    }
    // No such row: the connection is closed, which the typed-ahead test accepts just like 0.
    return -1;
}

// --- a server of a row's own -------------------------------------------------------

struct OwnBbs {
    // Declared before `server`, so the directory exists when start_bbs runs and goes away only
    // after the server member does.
    TempDir drop;
    BbsServer server;
    explicit OwnBbs(const std::vector<std::string>& options) : server(start_bbs(drop, options)) {}
    ~OwnBbs() {
        // Null when the server didn't start. Otherwise it is ended and waited for here, before the
        // members are destroyed, so that it isn't still using the directory when that is removed.
        if (!server.process) return;
        server.process->signal(SIGTERM);
        server.process->wait_exit();
    }
    OwnBbs(const OwnBbs&) = delete;
    OwnBbs& operator=(const OwnBbs&) = delete;
};

// Four nodes are just enough for a flood row, where Flood, Bob, Carl and Late are on at once, all
// from 127.0.0.1.
const std::vector<std::string> kOpenLines = {"--nodes", "4", "--per-address", "0"};

// Settling inside the wait keeps reading the caller's screen while the chat starts. A failed
// ASSERT ends only this helper: the failure is recorded, but the calling test runs on.
void enter_chat(const TempDir& drop, TelnetCaller& caller, int node, const std::string& name) {
    caller.type("1");
    ASSERT_TRUE(wait_past_chat_start(drop, node, name, [&caller] { caller.settle(20ms); })) << caller.output();
}

// --- 1. a flood of keys --------------------------------------------------------------

enum class FloodPlace { Menu, Chat, MessageText };

// Relies on the flooder having logged in first, which puts it on node 1. For the menu there is
// nothing to do, as log_in ends there. For the text it addresses node 2, Bob, and stops at "Text
// :", so the flood becomes the message's text.
void bring_flooder_to(FloodPlace place, const TempDir& drop, RawCaller& flooder) {
    if (place == FloodPlace::Chat) {
        ASSERT_TRUE(flooder.send_all("1", 10s));
        ASSERT_TRUE(wait_past_chat_start(drop, 1, "Flood", [&flooder] { flooder.settle(20ms); }));
    } else if (place == FloodPlace::MessageText) {
        ASSERT_TRUE(flooder.send_all("2", 10s));
        ASSERT_TRUE(flooder.wait_for("send msg to node: "));
        ASSERT_TRUE(flooder.send_all("2\r", 10s));
        ASSERT_TRUE(flooder.wait_for("Text :"));
    }
}

// Keeps the peak of a node's resident memory. sample() may be called as often as the loops like,
// since it reads /proc at most once in 100 ms.
struct FloodWatch {
    long max_rss_kb = 0;
    int samples = 0;
    Clock::time_point next_sample = Clock::now();
    void sample(pid_t pid) {
        if (Clock::now() < next_sample) return;
        next_sample = Clock::now() + 100ms;
        long rss = resident_kb(pid);
        // A node that is gone adds no sample. The test asks for more than 5, so a node that died
        // early can't pass with a peak of 0.
        if (rss < 0) return;
        ++samples;
        max_rss_kb = std::max(max_rss_kb, rss);
    }
};

TEST(AttackFlood, AFloodingCallerStaysBoundedAndTheOthersChatOnPromptly) {
    const struct Row {
        const char* place_name;
        FloodPlace place;
    } rows[] = {{"main menu", FloodPlace::Menu}, {"chat", FloodPlace::Chat}, {"vommsg's text", FloodPlace::MessageText}};
    // Each place gets a server and drop directory of its own, so no caller or file of one row
    // reaches the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.place_name);
        OwnBbs bbs(kOpenLines);
        ASSERT_GT(bbs.server.port, 0) << bbs.server.log();
        // Flood logs in first and Bob and Carl after it, which is why they are taken to be on
        // nodes 1, 2 and 3 below.
        RawCaller flooder(bbs.server.port);
        ASSERT_TRUE(flooder.log_in("Flood")) << flooder.received();
        TelnetCaller bob(bbs.server.port), carl(bbs.server.port);
        ASSERT_TRUE(bob.log_in("Bob", true)) << bob.output();
        ASSERT_TRUE(carl.log_in("Carl", true)) << carl.output();
        enter_chat(bbs.drop, bob, 2, "Bob");
        enter_chat(bbs.drop, carl, 3, "Carl");
        bring_flooder_to(row.place, bbs.drop, flooder);
        // Read after the flooder has reached its place, since the record names the process that is
        // on the line at that moment.
        const pid_t node = pid_in_record(bbs.drop, 1);
        ASSERT_GT(node, 0);

        const Clock::time_point flood_end = Clock::now() + 3s;
        std::atomic<std::size_t> flooded{0};
        // From here to join() only EXPECT is used: an ASSERT would return with the thread still
        // joinable, and its destructor would then end the whole program.
        std::thread flood([&] { flooded = flooder.flood_until(flood_end); });
        FloodWatch watch;
        // Keys no screen of the chat shows but what Bob types.
        for (char key : std::string("QWZJKVY")) {
            // Once the flood is over, a key would only measure an idle server.
            if (Clock::now() >= flood_end) break;
            // Marks the end of Carl's screen before Bob types, so that only output from after the
            // key can count as its arrival.
            std::size_t mark = carl.output_size();
            const Clock::time_point typed = Clock::now();
            bob.type(std::string(1, key));
            // Waits up to 5 s although 2 s is the limit, so that a late key fails with its real
            // delay: one seen after 2300 ms is reported as 2300, not just as missing.
            while (!contains_from(carl.output(), std::string(1, key), mark) && Clock::now() < typed + 5s) {
                carl.settle(10ms);
                bob.settle(5ms);
                watch.sample(node);
            }
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed);
            EXPECT_LT(took.count(), 2000) << "Carl saw Bob's " << key << " only after " << took.count() << " ms";
        }
        // The keys may all arrive within a fraction of the 3 s; the rest of the flood is spent
        // reading both screens and sampling memory.
        while (Clock::now() < flood_end) {
            carl.settle(10ms);
            bob.settle(5ms);
            watch.sample(node);
        }
        flood.join();
        // Three seconds at one sample per 100 ms give about 30; more than 5 leaves room for a slow
        // machine.
        EXPECT_GT(watch.samples, 5);
        EXPECT_LT(watch.max_rss_kb, kFloodMemoryBoundKb) << flooded << " bytes flooded";

        // The fourth and last node must still take a new caller while the flooder, now silent,
        // holds its line.
        TelnetCaller late(bbs.server.port);
        EXPECT_TRUE(late.log_in("Late", true)) << late.output();
        std::cout << "[ flood ] " << row.place_name << ": " << flooded / 1024 << " kB in 3 s, node's RSS at most "
                  << watch.max_rss_kb << " kB\n";
    }
}

// --- 2. the last packet before the line drops ---------------------------------------

class AttackLastPacket : public BbsFixture {};

TEST_F(AttackLastPacket, AMessageSentJustBeforeTheHangUpIsWrittenEveryTime) {
    start(kOpenLines);
    // Bob holds node 1 with a session of his own, so his messages are kept.
    auto bob = logged_in("Bob");
    // In a message's name the sender's letter comes first: $BA is from node 2 to node 1.
    const std::string message = drop.file("msg.$BA");
    // Whether the message or the hang-up is handled first depends on timing, so a single attempt
    // could pass by luck.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // The log keeps growing over the attempts; from this mark on, a disconnect line can only
        // belong to this one.
        std::size_t mark = server.log().size();
        auto sender = logged_in("Sender");
        ASSERT_NE(pid_in_record(drop, 2), 0) << "the sender is on node 2";
        const std::string text = "last words " + std::to_string(attempt);
        // One write holds it all: '2' at the main menu, "1\r" for node 1, then the text with its
        // '\r'. The hang-up follows without waiting for any prompt.
        sender->send_raw("21\r" + text + "\r");
        sender->hang_up();
        EXPECT_TRUE(eventually([&] { return read_file(message).find(text) != std::string::npos; },
                               [this, &bob] {
                                   server.process->settle(10ms);
                                   bob->settle(1ms);
                               }))
            << read_file(message) << server.log().substr(mark);
        ASSERT_NE(log_line("Sender on node 2: disconnect", mark), "") << server.log().substr(mark);
        // Node 2 has to be cleared before the next attempt, or the next Sender might be given
        // another node and $BA would be the wrong file to look for.
        ASSERT_TRUE(eventually([this] { return !files_left(2); }, [this] { server.process->settle(10ms); }));
        ::unlink(message.c_str());
    }
}

TEST(AttackLastPacketOnAPipe, VommsgWritesTheMessageWhoseLineEndsTheInput) {
    TempDir drop;
    // The input is complete and ends right behind the last '\r': "2" answers the question for the
    // node, the next line is the text. From node 1 to node 2 gives the file msg.$AB.
    RunResult run = run_program({bin_path("vommsg"), "--node", "1", "--user", "Anna", "e"},
                                {{"TORVEL_DROP_DIR", drop.path()}}, "2\rhello there\r");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(read_file(drop.file("msg.$AB")).find("hello there"), std::string::npos) << run.out << run.err;
}

// --- 3. a login typed ahead by megabytes ---------------------------------------------

class AttackTypedAhead : public BbsFixture {};

TEST_F(AttackTypedAhead, TwoMegabytesAtTheNamePromptCostLittleAndSigtermStillEndsAll) {
    start(kOpenLines);
    RawCaller caller(server.port);
    ASSERT_TRUE(caller.wait_for("Sprache / Language"));
    ASSERT_TRUE(caller.send_all("e", 10s));
    ASSERT_TRUE(caller.wait_for("Press 1 or 2: ")) << caller.received();
    ASSERT_TRUE(caller.send_all("2", 10s));
    ASSERT_TRUE(caller.wait_for("Your name: ")) << caller.received();
    const pid_t bbs = server.process->pid();
    std::vector<pid_t> nodes;
    // This is the only caller, so the server's one child is its node. The wait allows for the
    // moment before just that child is left.
    ASSERT_TRUE(eventually([&] { return (nodes = children_of(bbs)).size() == 1; }, [] { ::usleep(10'000); }));
    const pid_t node = nodes[0];
    // Taken at the name prompt, so the CPU spent on starting up and the first questions isn't
    // charged to the typed-ahead bytes.
    const double before = cpu_seconds(node);

    // 2 << 20 is 2097152 bytes, with no '\r' among them, so the name is never finished.
    const std::string typed_ahead(2 << 20, 'x');
    // Not asserted: a server that closes the line on so much input is accepted as well, and the
    // result is only printed.
    bool all_sent = caller.send_all(typed_ahead, 60s);
    const int port = caller.local_port();
    // Taken in: nothing left unread on the node's side of the line (or the line closed).
    EXPECT_TRUE(eventually([&] { return unread_by_server(server.port, port) <= 0; },
                           [&caller] { caller.settle(20ms); }, 60s))
        << unread_by_server(server.port, port) << " bytes unread";
    const double spent = cpu_seconds(node) - before;
    std::cout << "[ typed ahead ] " << (all_sent ? "all sent" : "line closed first") << ", node spent " << spent
              << " s of CPU\n";
    // CPU time and not elapsed time, so a busy machine or the waits in between don't count against
    // the node.
    EXPECT_LT(spent, 3.0);

    // One moment for all three checks below: server, node and line share the same 2 s. If the
    // server takes 1.5 s to end, the node has 0.5 s left, and the line that remainder plus 100 ms.
    const Clock::time_point asked = Clock::now();
    server.process->signal(SIGTERM);
    EXPECT_NE(server.process->wait_exit(2s), -1) << "the server ends within 2 s";
    // The node is the server's child, not the test's, so it can't be waited for and is looked up
    // in /proc.
    EXPECT_TRUE(eventually([node] { return process_gone(node); }, [] { ::usleep(10'000); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(asked + 2s - Clock::now())))
        << "the node ends within 2 s";
    EXPECT_TRUE(caller.wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(asked + 2s - Clock::now()) +
                                   100ms))
        << "the caller's line is closed";
}

// --- 4. files planted under our names ------------------------------------------------

enum class Plant { LinkToOutside, DanglingLink, Fifo, Directory, Socket, ForeignFile };

// An owner other than root, under which the tests of this kind run. Giving a file away needs root,
// hence the skip in PlantedFiles.
constexpr uid_t kForeignUser = 65534;

// The programs that create, read or remove a name, run for node 2 (Bob).
enum Program : unsigned {
    // One bit for each program, so a row can name several: kChat | kVogmsg | kDoorRun is 1 + 2 +
    // 64 = 67, and run_programs tests the bits one by one.
    kChat = 1,
    kVogmsg = 2,
    kVosget = 4,
    kVommsgToNode1 = 8,
    kWho = 16,
    kServer = 32,
    kDoorRun = 64,
};

struct PlantedName {
    const char* file;
    // What a forged file holds and what the link's target holds: what the
    // programs would show or apply, were they fooled.
    const char* content;
    // Program bits: the programs that are run against this name.
    unsigned programs;
};

const char kForgedRecord[] = "SECRET\n38400\nchat\n1\n1700000000\n0\n";
// The sender's name, then the text. Both hold SECRET, so showing either one gives the forgery
// away.
const char kForgedMessage[] = "SECRET\nSECRET text\n";

// The letter at the end is the node a file belongs to, and in msg.$XY the one it is addressed to.
// The vosys rows hold no SECRET: if they were applied, that would show in the exit status.
const PlantedName kPlantedNames[] = {
    {"torvel.tmA", "SECRET line\n", kChat},
    {"torvel.tmB", "SECRET line\n", kChat},
    {"torvel.onA", "SECRET", kChat},
    {"torvel.onB", "SECRET", kChat},
    {"torvel.ndA", kForgedRecord, kChat | kWho},
    {"torvel.ndB", kForgedRecord, kChat | kVogmsg | kVosget | kWho},
    {"torvel.lcA", "SECRET\n", kWho},
    {"torvel.lcB", "SECRET\n", kDoorRun},
    {"vosys.$$A", "l\n", kChat | kWho},
    {"vosys.$$B", "l\n", kChat | kVosget | kDoorRun},
    {"msg.$AB", kForgedMessage, kChat | kVogmsg | kDoorRun},
    {"msg.$BA", kForgedMessage, kVommsgToNode1},
    {"torvel.lck", "SECRET\n", kWho | kServer},
    {"torvel-bbs.run", "1\n0\nSECRET:1\n", kWho | kServer},
};

// What plant() left behind, kept so that expect_intact can compare afterwards. `target` stays
// empty for the kinds that aren't links.
struct Planted {
    Plant plant;
    std::string path;
    std::string target;  // the link's
    std::string content;
};

// A UNIX socket bound at `path` and closed: its name stays.
bool bind_socket_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly shorter than sun_path, because the address is zeroed and at least one zero must
    // stay behind the copied path to end it.
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

// Makes one odd thing under a name the programs use. It returns a value, so it can't use ASSERT; a
// failed step is recorded by EXPECT and the row goes on.
Planted plant(Plant kind, const TempDir& drop, const TempDir& outside, const PlantedName& name) {
    Planted planted{kind, drop.file(name.file), "", name.content};
    switch (kind) {
    case Plant::LinkToOutside:
        // The target lies in `outside`, a directory the programs are never told of, so a change
        // there can only have come through the link.
        planted.target = outside.file(std::string("target-") + name.file);
        write_file(planted.target, name.content);
        EXPECT_EQ(::symlink(planted.target.c_str(), planted.path.c_str()), 0);
        break;
    case Plant::DanglingLink:
        // The target is never created. A program that opens the name for writing and follows the
        // link would create it, and expect_intact looks for that.
        planted.target = outside.file(std::string("missing-") + name.file);
        EXPECT_EQ(::symlink(planted.target.c_str(), planted.path.c_str()), 0);
        break;
    // Nobody opens the other end, so a program that opens it the ordinary blocking way would hang
    // until the run's deadline.
    case Plant::Fifo: EXPECT_EQ(::mkfifo(planted.path.c_str(), 0600), 0); break;
    case Plant::Directory: EXPECT_EQ(::mkdir(planted.path.c_str(), 0700), 0); break;
    case Plant::Socket: EXPECT_TRUE(bind_socket_at(planted.path)); break;
    case Plant::ForeignFile:
        write_file(planted.path, name.content);
        EXPECT_EQ(::chown(planted.path.c_str(), kForeignUser, kForeignUser), 0);
        // Readable to everyone, so that leaving the content unread is the program's choice and not
        // the result of a refused open.
        EXPECT_EQ(::chmod(planted.path.c_str(), 0644), 0);
        break;
    }
    return planted;
}

bool directory_empty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    // A directory that can't be opened counts as not empty, so the check fails rather than passing
    // unseen.
    if (!dir) return false;
    int entries = 0;
    while (const dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
    ::closedir(dir);
    return entries == 0;
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string, which matches no planted target.
    ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
}

void expect_intact(const Planted& planted) {
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link and report on its target. The
    // checks of the kind below also catch a name replaced by a regular file, for instance by a
    // rename over it.
    ASSERT_EQ(::lstat(planted.path.c_str(), &st), 0) << "the planted thing was removed";
    switch (planted.plant) {
    case Plant::LinkToOutside:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(link_target(planted.path), planted.target);
        EXPECT_EQ(read_file(planted.target), planted.content) << "written through the link";
        break;
    case Plant::DanglingLink: {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(link_target(planted.path), planted.target);
        struct stat target{};
        // The target must still be missing; if lstat finds it, some program wrote through the
        // link.
        EXPECT_NE(::lstat(planted.target.c_str(), &target), 0) << "created through the link";
        break;
    }
    case Plant::Fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
    case Plant::Socket: EXPECT_TRUE(S_ISSOCK(st.st_mode)); break;
    case Plant::Directory:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(directory_empty(planted.path)) << "something was written inside";
        break;
    case Plant::ForeignFile:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kForeignUser);
        EXPECT_EQ(read_file(planted.path), planted.content);
        break;
    }
}

// One run of a program on node 2; what it showed, or why it failed.
struct ProgramRun {
    const char* program;
    int status;
    std::string shown;
};

// Bounds each single wait, so a program stuck on a planted name becomes a failed row with status
// -1 and doesn't hang the suite.
constexpr auto kRunDeadline = 10s;

// A message from node 3, dropped the way vommsg drops one.
void drop_message_for_bob(const TempDir& drop, const std::string& text) {
    // Written in full under another name and then renamed within the same directory, which is
    // atomic, so the chat can't meet half a message. No row plants msg.$CB, so this message is
    // never in the way of a planted one.
    const std::string temp = drop.file(".attack-message");
    write_file(temp, "Carl\n" + text + "\n");
    ASSERT_EQ(::rename(temp.c_str(), drop.file("msg.$CB").c_str()), 0);
}

// The chat joins, `in_chat` runs once it has started, and it leaves only
// after it has shown a message dropped after that: it has looked at the
// drop directory since.
ProgramRun run_chat(const TempDir& drop, const std::function<void()>& in_chat) {
    auto chat = start_program("torvelchat", drop, {2, "Bob", true});
    // If the chat never starts, `in_chat` isn't called. The test then finds nothing planted and
    // fails on that.
    if (chat->wait_for("starting TORVEL-CHAT...", kRunDeadline)) {
        in_chat();
        drop_message_for_bob(drop, "after the plant");
        if (!chat->wait_for("after the plant", kRunDeadline))
            return {"torvelchat (the message after the plant never shown)", -1, chat->output()};
        chat->write("\x1b");
    }
    int status = chat->wait_exit(kRunDeadline);
    // Fetches the output still waiting after the exit, so the search for SECRET covers the last
    // lines too.
    chat->drain();
    return {"torvelchat", status, chat->output()};
}

// For programs that need no keys: nothing is typed, and they must end by themselves within the
// deadline.
ProgramRun run_plain(const char* program, const TempDir& drop) {
    auto run = start_program(program, drop, {2, "Bob", true});
    int status = run->wait_exit(kRunDeadline);
    run->drain();
    return {program, status, run->output()};
}

ProgramRun run_vommsg_to_node_1(const TempDir& drop) {
    auto vommsg = start_program("vommsg", drop, {2, "Bob", true});
    // Each answer is sent only once its prompt has shown. If the program ends before asking, the
    // exit status and screen are still collected.
    if (vommsg->wait_for("send msg to node: ", kRunDeadline)) vommsg->write("1\r");
    if (vommsg->wait_for("Text :", kRunDeadline)) vommsg->write("from Bob\r");
    int status = vommsg->wait_exit(kRunDeadline);
    vommsg->drain();
    return {"vommsg", status, vommsg->output()};
}

ProgramRun run_who(const TempDir& drop) {
    PtyProcess who({bin_path("torvel-bbs"), "who"}, {{"TORVEL_DROP_DIR", drop.path()}});
    int status = who.wait_exit(kRunDeadline);
    who.drain();
    return {"torvel-bbs who", status, who.output()};
}

// The server started on the drop directory: it serves or refuses, and a
// SIGTERM ends it.
ProgramRun run_server(const TempDir& drop) {
    // Port 0 lets the kernel choose a free one, so it can't collide with another server on the
    // machine.
    PtyProcess server({bin_path("torvel-bbs"), "--listen", "127.0.0.1:0", "--nodes", "2"},
                      {{"TORVEL_DROP_DIR", drop.path()}});
    if (server.wait_for("connect with: ", kRunDeadline)) server.signal(SIGTERM);
    int status = server.wait_exit(kRunDeadline);
    server.drain();
    return {"torvel-bbs", status, server.output()};
}

ProgramRun run_door(const TempDir& drop) {
    // The dropfile lies in a directory of its own, apart from the drop directory with the planted
    // name. It carries Bob's name and node 2, which are not given on the command line.
    TempDir work;
    write_file(work.file("DOOR32.SYS"), door32(0, 0, "Bob", 2));
    PtyProcess door({bin_path("vogmsg"), "--dropfile", work.file("DOOR32.SYS"), "e"},
                    {{"TORVEL_DROP_DIR", drop.path()}});
    int status = door.wait_exit(kRunDeadline);
    door.drain();
    return {"vogmsg as a door", status, door.output()};
}

std::vector<ProgramRun> run_programs(unsigned programs, const TempDir& drop, const std::function<void()>& in_chat) {
    std::vector<ProgramRun> runs;
    // The chat has to come first, because `in_chat` may be what plants the file. For vosys.$$A,
    // `who` runs after it and so meets the planted name too.
    if (programs & kChat) runs.push_back(run_chat(drop, in_chat));
    if (programs & kVogmsg) runs.push_back(run_plain("vogmsg", drop));
    if (programs & kVosget) runs.push_back(run_plain("vosget", drop));
    if (programs & kVommsgToNode1) runs.push_back(run_vommsg_to_node_1(drop));
    if (programs & kWho) runs.push_back(run_who(drop));
    if (programs & kServer) runs.push_back(run_server(drop));
    if (programs & kDoorRun) runs.push_back(run_door(drop));
    return runs;
}

// Three signs: the program ended, it ended normally, and no forged text reached its screen.
void expect_not_fooled(const ProgramRun& run) {
    SCOPED_TRACE(run.program);
    EXPECT_NE(run.status, -1) << "did not end within " << kRunDeadline.count() << " s:\n" << plain(run.shown);
    // 3 would be the forged log-off applied.
    if (std::string_view(run.program) != "torvel-bbs" && std::string_view(run.program) != "torvel-bbs who") {
        EXPECT_EQ(run.status, 0) << plain(run.shown);
    }
    EXPECT_EQ(run.shown.find("SECRET"), std::string::npos) << plain(run.shown);
}

struct PlantKind {
    Plant plant;
    const char* name;
};

class PlantedFiles : public ::testing::TestWithParam<PlantKind> {};

TEST_P(PlantedFiles, AreLeftAloneUnreadAndNeverBlockAProgram) {
    const Plant kind = GetParam().plant;
    if (kind == Plant::ForeignFile && ::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    // A fresh pair of directories for each name, so that exactly one odd thing is present in each
    // run.
    for (const PlantedName& name : kPlantedNames) {
        SCOPED_TRACE(std::string(name.file) + " as " + GetParam().name);
        TempDir drop, outside;
        // Where files of other users are not to be trusted.
        if (kind == Plant::ForeignFile) {
            ASSERT_EQ(::chmod(drop.path().c_str(), 01777), 0);
        }
        // Node 1's files come while the chat on node 2 runs; the others are there before.
        const bool while_in_chat = (name.programs & kChat) && std::string_view(name.file).ends_with('A');
        // Empty until something is planted. "torvel.onA" runs with the chat and ends in 'A', so it
        // comes later from in_chat; "msg.$BA" also ends in 'A' but has no kChat, so it is there
        // from the start.
        std::optional<Planted> planted;
        if (!while_in_chat) planted = plant(kind, drop, outside, name);
        auto in_chat = [&] {
            if (while_in_chat) planted = plant(kind, drop, outside, name);
        };
        for (const ProgramRun& run : run_programs(name.programs, drop, in_chat)) expect_not_fooled(run);
        // Still empty if the chat never got far enough for in_chat to run; the check comes before
        // the value is used.
        ASSERT_TRUE(planted);
        expect_intact(*planted);
    }
}

INSTANTIATE_TEST_SUITE_P(Attack, PlantedFiles,
                         ::testing::Values(PlantKind{Plant::LinkToOutside, "link_to_outside"},
                                           PlantKind{Plant::DanglingLink, "dangling_link"},
                                           PlantKind{Plant::Fifo, "fifo"},
                                           PlantKind{Plant::Directory, "directory"},
                                           PlantKind{Plant::Socket, "socket"},
                                           PlantKind{Plant::ForeignFile, "foreign_file"}),
                         [](const ::testing::TestParamInfo<PlantKind>& kind) { return std::string(kind.param.name); });

// The chat on node 2 as a door, its standard error kept: the host's log.
struct LoggedChat {
    // Declared first, so it is destroyed last: it holds the dropfile and the stderr file, which
    // log() reads even after the chat has ended.
    TempDir work;
    std::unique_ptr<Door> door;
    std::unique_ptr<Line> line;

    explicit LoggedChat(const TempDir& drop) {
        write_file(work.file("DOOR32.SYS"), door32(0, -1, "Bob", 2));
        int in[2], out[2];
        // On failure `door` and `line` stay null, and the test checks `door` before it uses
        // either.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        door = std::make_unique<Door>(
            std::vector<std::string>{bin_path("torvelchat"), "--dropfile", work.path(), "e"},
            std::vector<std::string>{"TORVEL_DROP_DIR=" + drop.path()}, in[0], out[1], -1, work.file("stderr"));
        ::close(in[0]);
        ::close(out[1]);
        // The chat's ends of both pipes are closed above, once it has been started. With out[1]
        // still open here, reading out[0] would never see the end of input after the chat exits.
        line = std::make_unique<Line>(out[0], in[1]);
    }
    std::string log() const { return read_file(work.file("stderr")); }
};

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    // Goes on one character behind each match, so overlapping ones count as well: "aa" is found
    // twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Names node 2's chat writes, removes or reads: its own files, a message
// for it, another node's presence.
const char* const kNamesBesideAChat[] = {"torvel.onB", "torvel.tmB", "torvel.ndB", "msg.$AB", "torvel.onC"};

class OddFilesBesideAChat : public ::testing::TestWithParam<PlantKind> {};

TEST_P(OddFilesBesideAChat, AreLoggedOnceAndTheChatStillHearsTheOthers) {
    for (const char* name : kNamesBesideAChat) {
        SCOPED_TRACE(std::string(name) + " as " + GetParam().name);
        TempDir drop, outside;
        // These kinds hold no content, and no program mask is used here, hence "" and 0. The thing
        // is in place before either chat starts.
        Planted planted = plant(GetParam().plant, drop, outside, {name, "", 0});
        auto anna = join_chat(drop, {1, "Anna", true});
        LoggedChat bob(drop);
        ASSERT_TRUE(bob.door);
        ASSERT_TRUE(wait_until_node_takes_a_command(drop, 2, [&bob] { bob.line->read_some(20); }))
            << bob.line->output() << bob.log();
        // The second line comes after the chat has been at work beside the odd file for a while.
        // That shows it still hears the others, and gives a repeated log entry the chance to
        // appear.
        for (const char* typed : {"first from anna", "second from anna"}) {
            anna->write(std::string(typed) + "\r");
            EXPECT_TRUE(bob.line->wait_for(typed)) << bob.line->output() << bob.log();
        }
        bob.line->write("\x1b");
        // Keeps reading while it waits, since a chat that writes its farewell into a full pipe
        // could never exit.
        EXPECT_EQ(bob.door->wait_exit(10s, [&bob] { return bob.line->read_some(20); }), 0) << bob.log();
        // Exactly one: 0 would mean the odd file went unmentioned, 2 or more that it is logged
        // each time it is met.
        EXPECT_EQ(count_of(bob.log(), planted.path + " is not a regular file"), 1U) << bob.log();
        expect_intact(planted);
    }
}

INSTANTIATE_TEST_SUITE_P(Attack, OddFilesBesideAChat,
                         ::testing::Values(PlantKind{Plant::Fifo, "fifo"}, PlantKind{Plant::Directory, "directory"},
                                           PlantKind{Plant::Socket, "socket"}),
                         [](const ::testing::TestParamInfo<PlantKind>& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace torvel::testing
