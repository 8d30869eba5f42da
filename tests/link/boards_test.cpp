// Three boards, each its own drop directory, torvel-bbs and torvel-link,
// linked through one real NATS hub; real telnet callers in their chats.
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nats/nats.h>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "tests/support/bbs_fixture.h"
#include "link/wire.h"
#include "tests/support/nats_hub.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

// The hub is started with an account for each of these names. A board added under another name
// would have no password for start_link() to write.
constexpr const char* kBoards[] = {"alpha", "beta", "gamma"};
constexpr int kLinkNode = 12;

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests use it to tell a text shown once from one lost (0) or repeated (2).
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Members are destroyed in reverse order: the link first, then the server, and the drop directory
// that both work in last.
struct Board {
    std::string name;
    TempDir drop;
    BbsServer server;
    std::unique_ptr<PtyProcess> link;
};

// A test adds boards, links them, brings callers into the chat and waits with knows() until the
// boards have heard of each other. Only then does it take its output marks, so that join messages
// stay out of what it searches and counts.
class LinkedBoards : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hub.start({kBoards[0], kBoards[1], kBoards[2]})) << hub.log();
    }
    void TearDown() override {
        // The bridge is stopped before its own server, and each is waited for before the next
        // signal. Either pointer may be empty: a board can be added without a link, and a server
        // may have failed to start.
        for (auto& board : boards) {
            if (board->link) {
                board->link->signal(SIGTERM);
                board->link->wait_exit();
            }
            if (board->server.process) {
                board->server.process->signal(SIGTERM);
                board->server.process->wait_exit();
            }
        }
    }

    Board& add_board(const std::string& name) {
        // Boards are held by pointer because tests keep the returned `Board&` while adding more:
        // the vector may move its elements as it grows, but the boards themselves stay where they
        // are.
        boards.push_back(std::make_unique<Board>());
        Board& board = *boards.back();
        board.name = name;
        board.server = start_bbs(board.drop);
        EXPECT_GT(board.server.port, 0) << board.server.log();
        return board;
    }

    // torvel-link for the board, past its start-up: its node taken.
    void start_link(Board& board, std::vector<std::string> extra = {}) {
        const std::string password_file = board.drop.file("link.password");
        write_file(password_file, hub.password(board.name) + "\n");
        ::chmod(password_file.c_str(), 0600);
        std::vector<std::string> argv = {bin_path("torvel-link"), "--board", board.name, "--hub", hub.url(),
                                         "--ca-file", hub.ca_file(), "--password-file", password_file,
                                         "--heartbeat", "1"};
        // Extra options come after the defaults. The tests that pass "--heartbeat 5" leave both
        // values on the command line and count on the later one taking effect.
        argv.insert(argv.end(), extra.begin(), extra.end());
        board.link = std::make_unique<PtyProcess>(argv, std::map<std::string, std::string>{
                                                            {"TORVEL_DROP_DIR", board.drop.path()}});
        ASSERT_TRUE(board.link->wait_for("board " + board.name + " on node 12")) << board.link->output();
    }

    Board& linked_board(const std::string& name, std::vector<std::string> extra = {}) {
        Board& board = add_board(name);
        start_link(board, std::move(extra));
        return board;
    }

    // `node` is the node this caller is expected to get, not a request for one: the first caller
    // on a board gets 1, the next 2. With a wrong number the wait would watch another node's
    // files.
    std::unique_ptr<TelnetCaller> in_chat(Board& board, const std::string& name, int node,
                                          TelnetCaller::Terminal terminal = TelnetCaller::Terminal::Utf8) {
        auto caller = std::make_unique<TelnetCaller>(board.server.port, terminal);
        EXPECT_TRUE(caller->log_in(name, true)) << caller->output();
        caller->type("1");
        EXPECT_TRUE(wait_past_chat_start(board.drop, node, name, [&] { caller->settle(20ms); }))
            << caller->output();
        return caller;
    }

    // Until the board's network node lists `speaker` among the remote callers.
    bool knows(Board& board, const std::string& speaker, std::chrono::milliseconds timeout = 10s) {
        // Polls the file in which the bridge lists remote callers, with a short settle() of the
        // bridge's process between looks. start_link() must have run for this board, as
        // `board.link` is used without a check.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The line end is part of the search, so the name must be complete: "Bob@beta" does
            // not match a line "Bob@beta2".
            if (read_file(board.drop.file("torvel.net")).find(speaker + "\n") != std::string::npos) return true;
            board.link->settle(50ms);
        }
        return false;
    }

    // Declared before `boards` and therefore destroyed after them, so the hub outlives every
    // bridge that is connected to it.
    NatsHub hub;
    std::vector<std::unique_ptr<Board>> boards;
};


TEST_F(LinkedBoards, TypingOnOneBoardIsSeenLiveOnTheOthersOnceWithItsHeader) {
    Board& alpha = linked_board("alpha");
    Board& beta = linked_board("beta");
    Board& gamma = linked_board("gamma");
    auto anna = in_chat(alpha, "Anna", 1);
    auto bob = in_chat(beta, "Bob", 1);
    // Carl's terminal uses code page 437 and Bob's UTF-8, so the same typed line can be checked in
    // both encodings.
    auto carl = in_chat(gamma, "Carl", 1, TelnetCaller::Terminal::Cp437);
    // Every caller known everywhere: no join line comes amid the typing.
    const std::pair<Board*, const char*> known[] = {{&alpha, "Bob@beta"},   {&alpha, "Carl@gamma"},
                                                    {&beta, "Anna@alpha"},  {&beta, "Carl@gamma"},
                                                    {&gamma, "Anna@alpha"}, {&gamma, "Bob@beta"}};
    for (const auto& [board, speaker] : known)
        ASSERT_TRUE(knows(*board, speaker)) << board->name << ": " << speaker;
    const std::size_t bob_mark = bob->output_size(), carl_mark = carl->output_size();

    // Seen as it is typed, before the line is finished.
    anna->type("Gr");
    ASSERT_TRUE(bob->wait_for("*** Anna@alpha ***", 10s, bob_mark)) << bob->output().substr(bob_mark);
    // The search starts at the header, so the letters must come after it. Enter has not been
    // pressed yet, which makes this the proof that typing is passed on live.
    ASSERT_TRUE(bob->wait_for("Gr", 10s, bob->output().find("*** Anna@alpha ***", bob_mark)));
    // Completes the "Gr" sent before. The counts below look for the joined text, so nothing may
    // have been put between the two parts on the receiving boards.
    anna->type("\xc3\xbc\xc3\x9f" "e aus A\r");
    anna->type("zwei\r");
    ASSERT_TRUE(bob->wait_for("zwei", 10s, bob_mark)) << bob->output().substr(bob_mark);
    ASSERT_TRUE(carl->wait_for("zwei", 10s, carl_mark)) << carl->output().substr(carl_mark);
    // "zwei" was typed last and has arrived on both boards, so the copies taken here hold
    // everything that came before it.
    const std::string on_b = bob->output().substr(bob_mark), on_c = carl->output().substr(carl_mark);
    EXPECT_EQ(count(on_b, "Gr\xc3\xbc\xc3\x9f" "e aus A"), 1u) << on_b;
    EXPECT_EQ(count(on_c, "Gr\x81\xe1" "e aus A"), 1u) << on_c;  // code page 437
    // One header covers both lines, as nobody else spoke between them.
    EXPECT_EQ(count(on_b, "*** Anna@alpha ***"), 1u) << on_b;
    EXPECT_LT(on_b.find("aus A"), on_b.find("zwei"));

    // And back, with the other board's header and umlauts.
    const std::size_t anna_mark = anna->output_size();
    bob->type("B\xc3\xa4renhunger\r");
    ASSERT_TRUE(anna->wait_for("B\xc3\xa4renhunger", 10s, anna_mark)) << anna->output().substr(anna_mark);
    EXPECT_NE(anna->output().find("*** Bob@beta ***", anna_mark), std::string::npos);

    CommandResult who = run_bbs_command(beta.drop, {"who"});
    EXPECT_NE(who.output.find("Anna@alpha"), std::string::npos) << who.output;
    EXPECT_NE(who.output.find("Carl@gamma"), std::string::npos) << who.output;
    // Node 12 is the letter L in file names, as node 1 is A. The count leaves out the board's own
    // caller: on beta the two are Anna on alpha and Carl on gamma, not Bob.
    EXPECT_NE(read_file(beta.drop.file("torvel.onL")).find("Network: 2 callers on 2 boards"), std::string::npos);
}

TEST_F(LinkedBoards, ABridgeKilledTakesItsCallersAwayFromTheOtherBoardsWithinFifteenSeconds) {
    Board& alpha = linked_board("alpha", {"--heartbeat", "5"});
    Board& beta = linked_board("beta");
    auto anna = in_chat(alpha, "Anna", 1);
    auto bob = in_chat(beta, "Bob", 1);
    ASSERT_TRUE(knows(beta, "Anna@alpha"));
    const std::size_t bob_mark = bob->output_size(), anna_mark = anna->output_size();

    // SIGKILL gives the bridge no chance to say goodbye, so beta can only notice its silence.
    alpha.link->signal(SIGKILL);
    alpha.link->wait_exit();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(bob->wait_for("...Anna@alpha left TORVEL...", 20s, bob_mark)) << bob->output().substr(bob_mark);
    // Three missed heartbeats of 5 s make 15 s, and 2 s are added for delivery and a busy machine.
    // The wait above allows 20 s, so a message that is merely late still fails here, on the time.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 17s);
    // At home the network's node is gone like any node whose process died.
    EXPECT_TRUE(anna->wait_for("...user at line 12 left TORVEL...", 10s, anna_mark));
    EXPECT_EQ(read_file(beta.drop.file("torvel.net")).find("Anna@alpha"), std::string::npos);
}

TEST_F(LinkedBoards, ABridgeStoppedSaysGoodbyeAndItsCallersLeaveAtOnce) {
    Board& alpha = linked_board("alpha", {"--heartbeat", "5"});
    Board& beta = linked_board("beta");
    auto anna = in_chat(alpha, "Anna", 1);
    auto bob = in_chat(beta, "Bob", 1);
    ASSERT_TRUE(knows(beta, "Anna@alpha"));
    const std::size_t bob_mark = bob->output_size();

    // SIGTERM lets the bridge take its leave. The longer heartbeat makes the difference visible:
    // noticed by silence alone, Anna's departure would take about 15 s, beyond the limit of 10 s
    // checked below.
    alpha.link->signal(SIGTERM);
    EXPECT_EQ(alpha.link->wait_exit(), 0);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(bob->wait_for("...Anna@alpha left TORVEL...", 20s, bob_mark)) << bob->output().substr(bob_mark);
    // Well before three missed heartbeats of 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    // What node 12 and the network leave in the drop directory must be gone once the bridge has
    // exited, while alpha's own server is still running.
    for (const char* base : {"torvel.tmL", "torvel.onL", "torvel.ndL", "torvel.net"})
        EXPECT_FALSE(file_exists(alpha.drop.file(base))) << base;
}

TEST_F(LinkedBoards, AHubStoppedTwentySecondsLosesNoLineAndShowsNoneTwice) {
    Board& alpha = linked_board("alpha");
    Board& beta = linked_board("beta");
    auto anna = in_chat(alpha, "Anna", 1);
    auto bob = in_chat(beta, "Bob", 1);
    ASSERT_TRUE(knows(beta, "Anna@alpha"));
    const std::size_t bob_mark = bob->output_size(), anna_mark = anna->output_size();
    anna->type("before the stop\r");
    ASSERT_TRUE(bob->wait_for("before the stop", 10s, bob_mark));

    hub.pause();
    const auto stopped = std::chrono::steady_clock::now();
    // More than a caller may send at once: they were typed over a while.
    std::vector<std::string> typed;
    // 24 lines at 200 ms each take about 5 seconds, so all of them are typed while the hub is
    // still stopped.
    for (int n = 1; n <= 24; ++n) {
        // The full stop ends the number: without it "while stopped 1" would also be found in
        // "while stopped 10" to "while stopped 19", and the counts below would be wrong.
        typed.push_back("while stopped " + std::to_string(n) + ".");
        anna->type(typed.back() + "\r");
        anna->settle(200ms);
    }
    ASSERT_TRUE(anna->wait_for("...lost the network, trying again...", 20s, anna_mark))
        << anna->output().substr(anna_mark);
    // The scenario itself is twenty seconds of a hub that does not answer.
    std::this_thread::sleep_until(stopped + 20s);
    hub.resume();

    ASSERT_TRUE(bob->wait_for(typed.back(), 30s, bob_mark)) << bob->output().substr(bob_mark);
    ASSERT_TRUE(anna->wait_for("...back on the network...", 30s, anna_mark));
    anna->type("after it\r");
    ASSERT_TRUE(bob->wait_for("after it", 10s, bob_mark)) << bob->output().substr(bob_mark);
    // Gives a repeated line a moment to show up; counting as soon as "after it" arrives could miss
    // it.
    bob->settle(300ms);
    const std::string on_b = bob->output().substr(bob_mark);
    // With the lines before and after the stop added, `typed` holds all 26 in typing order. Each
    // must appear exactly once, and after the one before it.
    typed.insert(typed.begin(), "before the stop");
    typed.push_back("after it");
    for (std::size_t n = 0; n < typed.size(); ++n) {
        EXPECT_EQ(count(on_b, typed[n]), 1u) << typed[n] << " in:\n" << on_b;
        if (n > 0) {
            EXPECT_LT(on_b.find(typed[n - 1]), on_b.find(typed[n])) << typed[n];
        }
    }
    // The held lines reach beta in a burst after the stop. They must not be taken for a flood,
    // although the same notice is what a real flood gets.
    EXPECT_EQ(on_b.find("too much"), std::string::npos) << on_b;
    // One stop gives one notice, however many attempts to reach the hub fail in the meantime.
    EXPECT_EQ(count(anna->output().substr(anna_mark), "...lost the network"), 1u);
}

TEST_F(LinkedBoards, ABridgeThatComesLateShowsTheRecentLinesOnceAsHistory) {
    Board& alpha = linked_board("alpha");
    Board& beta = linked_board("beta");
    auto anna = in_chat(alpha, "Anna", 1);
    auto bob = in_chat(beta, "Bob", 1);
    ASSERT_TRUE(knows(beta, "Anna@alpha"));
    const std::size_t bob_mark = bob->output_size();
    anna->type("the first line\r");
    anna->type("the second line\r");
    ASSERT_TRUE(bob->wait_for("the second line", 10s, bob_mark));

    // Gamma gets its server and Carl his place in the chat before its bridge exists, so the
    // bridge's arrival and the history it brings appear on a screen already being watched.
    Board& gamma = add_board("gamma");
    auto carl = in_chat(gamma, "Carl", 1);
    const std::size_t carl_mark = carl->output_size();
    start_link(gamma);
    ASSERT_TRUE(carl->wait_for("--- Now live ---", 15s, carl_mark)) << carl->output().substr(carl_mark);
    // Typed only after "--- Now live ---" has been seen, so this line belongs to the live part and
    // must not turn up in the history.
    anna->type("the third line\r");
    ASSERT_TRUE(carl->wait_for("the third line", 10s, carl_mark)) << carl->output().substr(carl_mark);
    const std::string on_c = carl->output().substr(carl_mark);
    const std::size_t earlier = on_c.find("--- Earlier on the network ---");
    ASSERT_NE(earlier, std::string::npos) << on_c;
    EXPECT_NE(on_c.find("Anna@alpha: the first line", earlier), std::string::npos) << on_c;
    EXPECT_LT(on_c.find("Anna@alpha: the second line"), on_c.find("--- Now live ---"));
    // The history and the live stream could both bring the same line; a count of 1 shows that they
    // do not overlap.
    EXPECT_EQ(count(on_c, "the first line"), 1u) << on_c;
    EXPECT_EQ(count(on_c, "the second line"), 1u) << on_c;
    EXPECT_GT(on_c.find("the third line"), on_c.find("--- Now live ---"));
}

// A client of the hub with a board's credentials, as a rogue board would be.
class RogueClient {
public:
    // The library keeps `this` for the error callback, so the object must stay at its address as
    // long as the connection lives. Its mutex already prevents copying and moving.
    RogueClient(const NatsHub& hub, const std::string& board) {
        natsOptions_Create(&options_);
        natsOptions_SetURL(options_, hub.url().c_str());
        natsOptions_SetUserInfo(options_, board.c_str(), hub.password(board).c_str());
        natsOptions_LoadCATrustedCertificates(options_, hub.ca_file().c_str());
        natsOptions_SetErrorHandler(options_, &RogueClient::on_error, this);
        connected_ = natsConnection_Connect(&connection_, options_) == NATS_OK;
    }
    ~RogueClient() {
        natsConnection_Destroy(connection_);
        natsOptions_Destroy(options_);
    }
    bool connected() const { return connected_; }
    // A return without error would not mean that the hub accepted the message: a refused subject
    // is reported later, through on_error(). flush() waits up to 5 seconds until the hub has taken
    // in what was sent.
    void publish(const std::string& subject, const std::string& payload) {
        natsConnection_Publish(connection_, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
    }
    void flush() { natsConnection_FlushTimeout(connection_, 5000); }
    // Returns a copy made under the lock, because on_error() may append from a thread of the
    // library at the same moment.
    std::string errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    // Static because the C library takes a plain function pointer; the object comes back through
    // the last argument, as given to natsOptions_SetErrorHandler.
    static void on_error(natsConnection*, natsSubscription*, natsStatus, void* self) {
        auto* rogue = static_cast<RogueClient*>(self);
        const char* text = nullptr;
        natsConnection_GetLastError(rogue->connection_, &text);
        std::lock_guard<std::mutex> lock(rogue->mutex_);
        rogue->errors_ += std::string(text ? text : "?") + "\n";
    }
    natsOptions* options_ = nullptr;
    natsConnection* connection_ = nullptr;
    bool connected_ = false;
    std::mutex mutex_;
    std::string errors_;
};

// The board named in the payload is set apart from the subject the message is published under, so
// a test can make the two disagree. `line` also serves as the sequence number.
std::string line_message(const std::string& board, const std::string& name, std::uint32_t line,
                         const std::string& text, const std::string& caller = "r1") {
    link::WireMessage m;
    m.kind = link::WireMessage::Kind::Line;
    m.board = board;
    m.run = "rogue";
    m.seq = line;
    m.caller = caller;
    m.name = name;
    m.line = line;
    m.text = text;
    return link::encode(m);
}

TEST_F(LinkedBoards, ForgedAndFloodingMessagesAreKeptOut) {
    Board& beta = linked_board("beta");
    auto bob = in_chat(beta, "Bob", 1);
    const std::size_t bob_mark = bob->output_size();
    // The real alpha is never started in this test, so whatever beta receives from that board
    // comes from this client.
    RogueClient rogue(hub, "alpha");
    ASSERT_TRUE(rogue.connected());

    // Under another board's name: the hub refuses it.
    rogue.publish("torvel.beta.line", line_message("beta", "Mallory", 1, "as beta by subject"));
    // Under its own subject, claiming another board: the receiver drops it.
    rogue.publish("torvel.alpha.line", line_message("gamma", "Mallory", 1, "as gamma by payload"));
    // Far more than any caller types.
    for (std::uint32_t n = 1; n <= 200; ++n)
        rogue.publish("torvel.alpha.line", line_message("alpha", "Mallory", n, "flood " + std::to_string(n) + "!"));
    rogue.flush();
    ASSERT_TRUE(bob->wait_for("...too much from Mallory@alpha", 10s, bob_mark)) << bob->output().substr(bob_mark);
    // The hub's refusal reaches the client on a thread of its own, after the flush.
    EXPECT_TRUE(eventually([&] { return rogue.errors().find("Permissions Violation") != std::string::npos; },
                           [] { std::this_thread::sleep_for(20ms); }))
        << rogue.errors();
    // Waits on after the notice, so that lines still on their way are included in the counts and
    // searches below.
    bob->settle(1s);
    const std::string on_b = bob->output().substr(bob_mark);
    EXPECT_EQ(on_b.find("as beta by subject"), std::string::npos) << on_b;
    EXPECT_EQ(on_b.find("as gamma by payload"), std::string::npos) << on_b;
    // The start of the flood is still shown, since the limit cuts off only what goes beyond it.
    // The "!" keeps "flood 1!" from matching "flood 10!".
    EXPECT_NE(on_b.find("flood 1!"), std::string::npos) << on_b;
    // What one caller may send at once, and not much more.
    EXPECT_LE(count(on_b, "flood "), 24u) << on_b;
    EXPECT_EQ(count(on_b, "...too much from"), 1u) << on_b;
}

// A board that makes up a caller id for each line gets past each caller's
// limit, not past the board's: its flood is one line in the bridge's log,
// and what more there was one summary of it, not a line for each id.
TEST_F(LinkedBoards, AFloodUnderMadeUpCallerIdsIsOneLogLineAndASummary) {
    Board& beta = linked_board("beta");
    auto bob = in_chat(beta, "Bob", 1);
    const std::size_t bob_mark = bob->output_size(), log_mark = beta.link->output_size();
    RogueClient rogue(hub, "alpha");
    ASSERT_TRUE(rogue.connected());
    // Until the room has said several times that it drops some: a line
    // let through between them began each new stretch of drops.
    const std::string notice = "...too much from Mallory@alpha";
    // Goes on counting over all batches, so each message has a caller id not used before, while
    // board, name and text stay the same.
    std::uint32_t n = 0;
    auto notices = [&] { return count(bob->output().substr(bob_mark), notice); };
    ASSERT_TRUE(eventually([&] { return notices() >= 4; },
                           [&] {
                               for (int i = 0; i < 50; ++i, ++n)
                                   rogue.publish("torvel.alpha.line", line_message("alpha", "Mallory", 1, "a line",
                                                                                   "r" + std::to_string(n)));
                               // Pushes each batch of 50 to the hub before Bob's output is read,
                               // so that the next look at the notices can already see its effect.
                               rogue.flush();
                               bob->settle(20ms);
                           },
                           30s))
        << bob->output().substr(bob_mark);
    // Counted before the bridge is stopped: this is how often the room was told of drops, at least
    // 4 times, and it is the lower limit for the total in the log.
    const std::size_t stretches = notices();
    beta.link->signal(SIGTERM);
    beta.link->wait_exit();
    const std::string log = beta.link->output().substr(log_mark);
    EXPECT_EQ(count(log, "dropping a flood from"), 1u) << log;
    // Said at the end, within the minute: how many more, and whose.
    const std::string summary = "dropped ";
    ASSERT_EQ(count(log, summary), 1u) << log;
    // Cuts the summary from "dropped " to the end of its line, so the checks below cannot match
    // text from another log line.
    const std::string line = log.substr(log.find(summary), log.find('\n', log.find(summary)) - log.find(summary));
    EXPECT_NE(line.find(" more \"dropping a flood\" lines from board alpha in "), std::string::npos) << line;
    // The number stands right after "dropped ". One is added for the drop that had a line of its
    // own: with 4 notices in the room the summary must say at least 3.
    EXPECT_GE(std::stoul(line.substr(summary.size())) + 1, stretches) << line;
}

TEST_F(LinkedBoards, BannedBoardsAndCallersAreNotShown) {
    Board& alpha = linked_board("alpha");
    // The list has both forms: "gamma" shuts out a whole board, "Troll@alpha" a single caller,
    // while Anna on the same board must still get through.
    Board& beta = linked_board("beta", {"--ban", "gamma, Troll@alpha"});
    Board& gamma = linked_board("gamma");
    auto anna = in_chat(alpha, "Anna", 1);
    auto troll = in_chat(alpha, "Troll", 2);
    auto bob = in_chat(beta, "Bob", 1);
    auto carl = in_chat(gamma, "Carl", 1);
    ASSERT_TRUE(knows(beta, "Anna@alpha"));
    // Shows that gamma is linked and its caller announced, so his absence on beta comes from the
    // ban and not from a missing link.
    ASSERT_TRUE(knows(alpha, "Carl@gamma"));
    const std::size_t bob_mark = bob->output_size(), anna_mark = anna->output_size();

    carl->type("hello from gamma\r");
    troll->type("spam spam spam\r");
    // Anna sees the line from gamma, so it did pass through the hub. Her own line, typed after
    // that and seen by Bob, shows that beta is still receiving, and the pause that follows leaves
    // time for stragglers.
    ASSERT_TRUE(anna->wait_for("hello from gamma", 10s, anna_mark));
    anna->type("hello from alpha\r");
    ASSERT_TRUE(bob->wait_for("hello from alpha", 10s, bob_mark)) << bob->output().substr(bob_mark);
    bob->settle(500ms);
    const std::string on_b = bob->output().substr(bob_mark);
    EXPECT_EQ(on_b.find("hello from gamma"), std::string::npos) << on_b;
    EXPECT_EQ(on_b.find("spam"), std::string::npos) << on_b;
    CommandResult who = run_bbs_command(beta.drop, {"who"});
    EXPECT_EQ(who.output.find("Carl@gamma"), std::string::npos) << who.output;
    EXPECT_EQ(who.output.find("Troll@alpha"), std::string::npos) << who.output;
    EXPECT_NE(who.output.find("Anna@alpha"), std::string::npos) << who.output;
}

}  // namespace
}  // namespace torvel::testing
