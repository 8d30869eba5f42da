// A board's chat on Multi Relay Chat: torvel-bbs and torvel-link in the
// test's drop directory, a stand-in MRC hub, and another board's MRC link
// driven by the test; real telnet callers in the chat.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bbs_fixture.h"
#include "tests/support/mrc_hub.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

// Drives one board's link to a relay chat hub from both ends: telnet callers type in the board's
// chat, while a second client plays another board in the same room. The hub keeps each packet it
// hears with its time, so the tests can check exact wording, order and spacing, and for the other
// direction they read the caller's screen. Most tests begin with anna_and_zed(), which returns
// once both sides know each other, and then take marks so that only later output counts. The TLS
// fixtures change just the hub's certificate and reuse the rest.
constexpr const char* kSite = "Home";
constexpr const char* kOther = "OtherBBS";

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

std::string room_line(const std::string& nick, const std::string& site, const std::string& body) {
    // Seven fields, each closed by a tilde: room_line("Anna", "Home", "hi") gives
    // "Anna~Home~lobby~~~lobby~hi~". The line end is not included, so whoever sends the result raw
    // has to add it.
    return nick + "~" + site + "~lobby~~~lobby~" + body + "~";
}

class MrcLink : public ::testing::Test {
protected:
    void SetUp() override {
        // tls() and names() are virtual and are called here, not in a constructor, where the
        // overrides of the derived fixtures would not yet be in effect.
        ASSERT_TRUE(hub.start(tls(), 300ms, names())) << hub.problems();
        server = start_bbs(drop);
        ASSERT_GT(server.port, 0) << server.log();
    }
    void TearDown() override {
        // The link goes first, while its board is still running. Either pointer may be null when a
        // test failed before starting that process.
        for (PtyProcess* process : {link.get(), server.process.get()}) {
            if (!process) continue;
            process->signal(SIGTERM);
            process->wait_exit();
        }
    }
    virtual bool tls() const { return false; }
    virtual std::string names() const { return "IP:127.0.0.1,DNS:localhost"; }

    // torvel-link on MRC, past its start-up and its handshake with the hub.
    void start_link(std::vector<std::string> extra = {}, bool handshake = true) {
        // A keepalive of 1 s and a silence limit of 2 s keep the tests for lost links and regular
        // messages down to seconds.
        std::vector<std::string> argv = {bin_path("torvel-link"),
                                         "--kind",
                                         "mrc",
                                         "--board",
                                         kSite,
                                         "--mrc-host",
                                         "127.0.0.1",
                                         "--mrc-port",
                                         std::to_string(hub.port()),
                                         "--room",
                                         "lobby",
                                         "--description",
                                         "The home board",
                                         "--mrc-keepalive",
                                         "1",
                                         "--mrc-silence",
                                         "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Read before the process starts, so that a quick handshake is not missed. The hub counts
        // the handshakes of all its clients: with Ole's client already in, this is 1 and the wait
        // below is for 2.
        const int before = hub.handshakes();
        link = std::make_unique<PtyProcess>(
            argv, std::map<std::string, std::string>{{"TORVEL_DROP_DIR", drop.path()}});
        ASSERT_TRUE(link->wait_for(std::string("board ") + kSite + " on node 12")) << link->output();
        // The tests where the link must refuse the hub pass false, for there no handshake ever
        // completes and waiting for one would fail them.
        if (handshake) {
            ASSERT_TRUE(hub.wait_links(before + 1)) << link->output();
        }
    }

    // `name` as typed (UTF-8); `in_transcript` as the chat writes it (code page 437), if not the same.
    std::unique_ptr<TelnetCaller> in_chat(const std::string& name, int node, std::string in_transcript = {}) {
        auto caller = std::make_unique<TelnetCaller>(server.port);
        EXPECT_TRUE(caller->log_in(name, true)) << caller->output();
        caller->type("1");
        // The wait below looks for the name in the transcript, where an umlaut has another byte
        // than in the UTF-8 the caller typed.
        if (in_transcript.empty()) in_transcript = name;
        EXPECT_TRUE(wait_past_chat_start(drop, node, in_transcript, [&] { caller->settle(20ms); }))
            << caller->output();
        return caller;
    }

    // Anna in the chat and in the hub's room, Zed of another board there too.
    void anna_and_zed() {
        start_link();
        zed = std::make_unique<MrcClient>(hub.port(), kOther);
        ASSERT_TRUE(zed->connected());
        // Observer brings Zed's client into the room before Anna comes, so that it can hear her
        // arrival. Zed himself joins only afterwards.
        zed->join("Observer", "lobby");
        anna = in_chat("Anna", 1);
        // Her arrival at the hub is awaited before Zed joins, since the link learns his site only
        // from an arrival it hears.
        ASSERT_TRUE(hub.wait_heard("Anna~Home~~SERVER~~lobby~NEWROOM::lobby")) << link->output();
        ASSERT_TRUE(zed->wait_for("Anna |03has arrived."));
        // Zed comes after Anna: his arrival names his site.
        zed->join("Zed", "lobby");
        ASSERT_TRUE(knows("Zed@OtherBBS"));
    }

    // Until the network's node lists `speaker` among the remote callers (or, with `listed` false, not).
    bool knows(const std::string& speaker, bool listed = true, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // One comparison serves both directions. With `listed` false, a name that has not
            // appeared yet counts as gone on the first look, so such a wait means something only
            // after the name has been seen.
            const bool there = read_file(drop.file("torvel.net")).find(speaker + "\n") != std::string::npos;
            if (there == listed) return true;
            link->settle(50ms);
        }
        return false;
    }

    // The room messages the hub heard from `nick`, in order.
    std::vector<MrcHub::Heard> said_by(const std::string& nick) const {
        // The prefix includes the room fields, which leaves out what her client tells the server,
        // such as NEWROOM, IAMHERE and LOGOFF. The list starts at the beginning of the test, not
        // at a mark, so a test with several parts must drop the earlier lines itself.
        std::vector<MrcHub::Heard> said;
        for (const MrcHub::Heard& heard : hub.heard())
            if (heard.line.starts_with(nick + "~Home~lobby~~~lobby~")) said.push_back(heard);
        return said;
    }

    // Members are destroyed from the last to the first: the callers and Zed's client, then the
    // link and the server, then the drop directory, and the hub at the very end.
    MrcHub hub;
    TempDir drop;
    BbsServer server;
    std::unique_ptr<PtyProcess> link;
    std::unique_ptr<MrcClient> zed;
    std::unique_ptr<TelnetCaller> anna;
};

TEST_F(MrcLink, ALineGoesOutAsOneRoomMessageAndTheOtherBoardsComeBackUnderTheirHeader) {
    anna_and_zed();
    const std::size_t zed_mark = zed->line_count(), anna_mark = anna->output_size();

    // She types "Hallo", rubs it out with five backspaces and writes "hello". The room must get
    // only the finished line, with the umlauts spelled out as ue and the sharp s as ss. The
    // literals are split because "e" and "d" would otherwise be read as part of the hexadecimal
    // escapes.
    anna->type(
        "Gr\xc3\xbc\xc3\x9f"
        "e aus dem S\xc3\xbc"
        "den, Hallo\b\b\b\b\bhello\r");
    const std::string expected = room_line("Anna", kSite, "|03<|11Anna|03>|07 Gruesse aus dem Sueden, hello");
    ASSERT_TRUE(zed->wait_for("Gruesse", 10s, zed_mark));
    // Her next line comes after anything more of the first.
    anna->type("#G");
    ASSERT_TRUE(zed->wait_for(room_line("Anna", kSite, "* Anna grinst wie Auto"), 10s, zed_mark));
    // Every line with the word is compared in full, so a part sent while she was still typing
    // would fail here, as would a second copy.
    std::size_t seen = 0;
    const std::vector<std::string> lines = zed->lines();
    for (std::size_t i = zed_mark; i < lines.size(); ++i)
        if (lines[i].find("Gruesse") != std::string::npos) {
            EXPECT_EQ(lines[i], expected);
            ++seen;
        }
    EXPECT_EQ(seen, 1u);

    // The body carries colour codes and the sender's name in brackets, as other boards send it.
    // Both must be gone on Anna's screen: the header already names Zed, and "|1" would match the
    // start of any code from |10 to |19.
    zed->say("Zed", "lobby", "|03<|11Zed|03>|07 |12Hallo |14Anna, |10wie geht's?");
    ASSERT_TRUE(anna->wait_for("wie geht's?", 10s, anna_mark)) << anna->output().substr(anna_mark);
    const std::string on_a = anna->output().substr(anna_mark);
    EXPECT_NE(on_a.find("*** Zed@OtherBBS ***"), std::string::npos) << on_a;
    EXPECT_NE(on_a.find("Hallo Anna, wie geht's?"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("<Zed>"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("|1"), std::string::npos) << on_a;
    EXPECT_EQ(count(on_a, "wie geht's?"), 1u) << on_a;
}

TEST_F(MrcLink, APrivateMessageShowsAtTheCallersNode) {
    anna_and_zed();
    const std::size_t anna_mark = anna->output_size();
    // The message is addressed to "anna" in small letters while she is logged in as "Anna", so the
    // link has to find its caller regardless of case.
    zed->whisper("Zed", "anna", kSite, "|03<|11Zed|03>|07 |11(|03Private|11)|07 just for you");
    ASSERT_TRUE(anna->wait_for("just for you", 15s, anna_mark)) << anna->output().substr(anna_mark);
    const std::string on_a = anna->output().substr(anna_mark);
    EXPECT_NE(on_a.find("Message from Zed@OtherBBS"), std::string::npos) << on_a;
    // Without its colours the marking would read "(Private)". It is taken out, since the heading
    // of a message to one node says as much.
    EXPECT_EQ(on_a.find("(Private)"), std::string::npos) << on_a;
    // Not a line of the room: whoever else is in the chat does not see it.
    EXPECT_EQ(read_file(drop.file("torvel.tmL")).find("just for you"), std::string::npos);
}

TEST_F(MrcLink, LinesTypedAtOnceGoOutASecondApartAndOneTooManyIsToldToItsCaller) {
    anna_and_zed();
    anna->type("one\rtwo\rthree\rfour\rfive\r");
    // Five lines with a second between them need about 4 s, well within the 20 s allowed. The
    // colour code in front and the tilde behind keep "five" from matching inside another text.
    ASSERT_TRUE(hub.wait_heard("|07 five~", 20s)) << link->output();
    std::vector<MrcHub::Heard> said = said_by("Anna");
    ASSERT_EQ(said.size(), 5u);
    // The times are those at which the hub heard the lines, so 900 ms leaves a tenth of a second
    // for delays on the way.
    for (std::size_t i = 1; i < said.size(); ++i)
        EXPECT_GE(said[i].at - said[i - 1].at, 900ms) << said[i].line;
    EXPECT_NE(said[4].line.find("five"), std::string::npos);

    const std::size_t anna_mark = anna->output_size();
    anna->type("a1\ra2\ra3\ra4\ra5\ra6\ra7\ra8\r");
    // The notice comes in German and in English, as a message from MRC and not as a line of the
    // chat.
    ASSERT_TRUE(anna->wait_for("Zeile nicht gesendet: zu viele", 15s, anna_mark))
        << anna->output().substr(anna_mark);
    EXPECT_NE(anna->output().find("Line not sent: too many", anna_mark), std::string::npos);
    EXPECT_NE(anna->output().find("Message from MRC@", anna_mark), std::string::npos);
    // Five wait, and the first may have gone before the rest came; what
    // waited goes in its turn, and a line typed after all of them last.
    ASSERT_TRUE(hub.wait_heard("|07 a5~", 20s));
    anna->type("last\r");
    ASSERT_TRUE(hub.wait_heard("|07 last~", 20s));
    // The list again holds everything she said, so the first five lines, checked above, are taken
    // off. Of the eight new ones five or six got through, depending on whether one had left the
    // queue in time; with "last" that makes six or seven.
    said = said_by("Anna");
    said.erase(said.begin(), said.begin() + 5);
    ASSERT_TRUE(said.size() == 6u || said.size() == 7u) << said.size();
    // Stops before the final entry, which is "last". The others must be a1, a2 and so on without a
    // gap: what is refused is the newest line, never one that already waits.
    for (std::size_t i = 0; i + 1 < said.size(); ++i)
        EXPECT_TRUE(said[i].line.ends_with("|07 a" + std::to_string(i + 1) + "~")) << said[i].line;
    for (std::size_t i = 1; i < said.size(); ++i)
        EXPECT_GE(said[i].at - said[i - 1].at, 900ms) << said[i].line;
}

TEST_F(MrcLink, TheRoomsUsersComeAndGoInTheWhoListAndTheChat) {
    // Ole was there before the link came: only the hub's user list names him.
    MrcClient early(hub.port(), kOther);
    ASSERT_TRUE(early.connected());
    early.join("Ole", "lobby");
    anna_and_zed();
    // The user list gives no site, so MRC stands in its place after the name.
    ASSERT_TRUE(knows("Ole@MRC"));
    const std::size_t anna_mark = anna->output_size();

    zed->join("Una", "lobby");
    ASSERT_TRUE(knows("Una@OtherBBS"));
    ASSERT_TRUE(anna->wait_for("Una@OtherBBS is already in chat", 10s, anna_mark));
    CommandResult who = run_bbs_command(drop, {"who"});
    for (const char* speaker : {"Zed@OtherBBS", "Una@OtherBBS", "Ole@MRC"})
        EXPECT_NE(who.output.find(speaker), std::string::npos) << speaker << " in:\n" << who.output;
    // The hub counts Anna among the room's users too, but at home she must not appear a second
    // time as a remote caller.
    EXPECT_EQ(who.output.find("Anna@"), std::string::npos) << who.output;

    zed->log_off("Una");
    // Una was seen in the list above, so her absence now means that she was removed.
    ASSERT_TRUE(knows("Una@OtherBBS", false));
    ASSERT_TRUE(anna->wait_for("...Una@OtherBBS left TORVEL...", 10s, anna_mark))
        << anna->output().substr(anna_mark);
    who = run_bbs_command(drop, {"who"});
    EXPECT_EQ(who.output.find("Una@"), std::string::npos) << who.output;
    EXPECT_NE(who.output.find("Zed@OtherBBS"), std::string::npos) << who.output;

    // Anna leaves the chat: she logs off at the hub.
    anna->type("\x1b");
    ASSERT_TRUE(hub.wait_heard("Anna~Home~lobby~SERVER~~~LOGOFF~", 15s)) << anna->output();
}

TEST_F(MrcLink, ASilentHubIsLeftAndComeBackToWithNothingShownTwice) {
    anna_and_zed();
    const std::size_t anna_mark = anna->output_size();
    zed->say("Zed", "lobby", "before the silence");
    ASSERT_TRUE(anna->wait_for("before the silence", 10s, anna_mark));

    // Anna's first NEWROOM came during the set-up; the mark keeps it from passing for the one that
    // must follow the reconnect.
    const std::size_t silent_mark = hub.heard_count();
    hub.go_silent(kSite);
    ASSERT_TRUE(anna->wait_for("...lost the network, trying again...", 15s, anna_mark))
        << anna->output().substr(anna_mark);
    // Typed while there is no link, so it has to wait in the queue until the hub is back.
    anna->type("while it was away\r");
    ASSERT_TRUE(anna->wait_for("...back on the network...", 20s, anna_mark))
        << anna->output().substr(anna_mark);
    // Anna is in the room again, and what she typed meanwhile went out.
    ASSERT_TRUE(hub.wait_heard("Anna~Home~~SERVER~~lobby~NEWROOM::lobby", 10s, silent_mark))
        << link->output();
    ASSERT_TRUE(zed->wait_for("while it was away", 10s)) << link->output();
    // He must be listed under his site, and not as Zed@MRC, although his arrival dates from before
    // the break.
    ASSERT_TRUE(knows("Zed@OtherBBS"));
    zed->say("Zed", "lobby", "after the silence");
    ASSERT_TRUE(anna->wait_for("after the silence", 10s, anna_mark));
    // Gives a second copy of either line time to show before the counts.
    anna->settle(500ms);
    const std::string on_a = anna->output().substr(anna_mark);
    EXPECT_EQ(count(on_a, "before the silence"), 1u) << on_a;
    EXPECT_EQ(count(on_a, "after the silence"), 1u) << on_a;
    EXPECT_EQ(count(on_a, "...lost the network"), 1u) << on_a;
    EXPECT_EQ(count(on_a, "...back on the network"), 1u) << on_a;
    std::size_t sent = 0;
    // Each comparison adds 0 or 1. A line sent both before and after the reconnect would make this
    // 2.
    for (const MrcHub::Heard& heard : said_by("Anna"))
        sent += heard.line.find("while it was away") != std::string::npos;
    EXPECT_EQ(sent, 1u);
}

TEST_F(MrcLink, ALineCutOffWithItsLinkIsNotShownAndTheLinkComesBack) {
    anna_and_zed();
    const std::size_t anna_mark = anna->output_size(), zed_mark = zed->line_count();
    // All of a packet but its line's end, which never comes.
    hub.cut_mid_line(kSite, room_line("Zed", kOther, "the whole of this line is never seen"));
    ASSERT_TRUE(anna->wait_for("...lost the network, trying again...", 15s, anna_mark))
        << anna->output().substr(anna_mark);
    ASSERT_TRUE(anna->wait_for("...back on the network...", 20s, anna_mark))
        << anna->output().substr(anna_mark);

    // Zed's mark hides Anna's first arrival, so this is the one after the reconnect. Only then is
    // she in the room again and able to get what he says next.
    ASSERT_TRUE(zed->wait_for("Anna |03has arrived.", 10s, zed_mark)) << link->output();
    zed->say("Zed", "lobby", "after the cut");
    ASSERT_TRUE(anna->wait_for("after the cut", 10s, anna_mark)) << anna->output().substr(anna_mark);
    // A late remainder of the cut line would have to show within this time.
    anna->settle(500ms);
    const std::string on_a = anna->output().substr(anna_mark);
    EXPECT_EQ(on_a.find("the whole"), std::string::npos) << on_a;
    EXPECT_EQ(count(on_a, "after the cut"), 1u) << on_a;
}

TEST_F(MrcLink, MalformedAndOverlongLinesAreIgnoredAndTheLinkStays) {
    anna_and_zed();
    const std::size_t anna_mark = anna->output_size();
    // The first three lines have the wrong number of fields: none, three, and nine where a room
    // message has seven. Two more are well formed but too long, by a little and by far. The last
    // one is good apart from its control bytes and must be shown without them.
    hub.send_raw(
        "no fields at all\n"
        "too~few~fields~\n"
        "Zed~OtherBBS~lobby~~~lobby~x~y~fields~\n" +
        room_line("Zed", kOther, "|07 overlong " + std::string(600, 'x')) + "\n" +
        room_line("Zed", kOther, std::string(70'000, 'y')) + "\n" +
        room_line("Zed", kOther, "\x01\x1b[2Jcontrol bytes out\xff") + "\n");
    // An over-long line whose end would pass for a packet, in one write:
    // a link made again between two writes could not know the first.
    hub.send_raw(std::string(600, 'z') + "z" + room_line("Zed", kOther, "the tail of an overlong line") + "\n" +
                 room_line("Zed", kOther, "fine after them") + "\n");
    // This line was sent last, so when it shows, the link has dealt with all the others.
    ASSERT_TRUE(anna->wait_for("fine after them", 10s, anna_mark)) << anna->output().substr(anna_mark);
    anna->settle(300ms);
    const std::string on_a = anna->output().substr(anna_mark);
    EXPECT_EQ(on_a.find("overlong"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("yyyy"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("tail of"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("fields"), std::string::npos) << on_a;
    // The escape byte is removed, so the terminal gets no command to clear its screen, while the
    // printable rest stays. That shows the line was cleaned and not dropped.
    EXPECT_EQ(on_a.find("\x1b[2J"), std::string::npos) << on_a;
    EXPECT_NE(on_a.find("[2Jcontrol bytes out"), std::string::npos) << on_a;
    EXPECT_EQ(on_a.find("...lost the network"), std::string::npos) << on_a;
    EXPECT_EQ(hub.handshakes(), 2);  // ours and Zed's: no reconnect
}

TEST_F(MrcLink, TheLinkAnswersPingsAndEachCallerSaysTheyAreThereEachKeepalive) {
    start_link();
    anna = in_chat("Anna", 1);
    const std::size_t mark = hub.heard_count();
    ASSERT_TRUE(hub.wait_heard("CLIENT~Home~~SERVER~ALL~~IMALIVE:Home~", 10s, mark)) << link->output();
    const std::string here = "Anna~Home~lobby~SERVER~~~IAMHERE~";
    std::vector<MrcHub::Clock::time_point> times;
    const auto deadline = MrcHub::Clock::now() + 15s;
    while (times.size() < 3 && MrcHub::Clock::now() < deadline) {
        // Waits up to a second for one more packet; the result does not matter, because the list
        // is built anew from all that was heard. Clearing it first keeps earlier packets from
        // being counted twice.
        hub.wait_heard(here, 1s, hub.heard_count());
        times.clear();
        for (const MrcHub::Heard& heard : hub.heard())
            if (heard.line == here) times.push_back(heard.at);
    }
    // The first comes with the join; the next ones a keepalive (1 s) apart.
    ASSERT_GE(times.size(), 3u);
    // Only the second gap is measured. The first packet belongs to the join, which may fall at any
    // point within a keepalive period, so the gap after it can be shorter.
    EXPECT_GE(times[2] - times[1], 900ms);
    EXPECT_EQ(hub.open_links(), 1);  // the hub had every PING answered
}

TEST_F(MrcLink, ACallerWhoLeavesWithLinesWaitingHasThemSentThenLogsOff) {
    anna_and_zed();
    const std::size_t mark = hub.heard_count();
    // Escape follows directly on the third line, while lines are still waiting for their turn.
    anna->type("one\rtwo\rthree\r\x1b");
    ASSERT_TRUE(hub.wait_heard("Anna~Home~lobby~SERVER~~~LOGOFF~", 20s, mark)) << link->output();
    std::vector<std::string> after;
    for (const MrcHub::Heard& heard : hub.heard())
        if (heard.line.starts_with("Anna~Home~")) after.push_back(heard.line);
    // Three lines and the LOGOFF are the least there can be; the join and the keepalives add to
    // that. The check also keeps the index size() - 2 below within the list.
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.back(), "Anna~Home~lobby~SERVER~~~LOGOFF~");
    // Her last line must stand directly before the LOGOFF, with nothing else of hers between them.
    EXPECT_TRUE(after[after.size() - 2].ends_with("|07 three~")) << after[after.size() - 2];
    EXPECT_EQ(said_by("Anna").size(), 3u);
    // The link lives on for the next caller.
    auto bert = in_chat("Bert", 2);
    ASSERT_TRUE(hub.wait_heard("Bert~Home~~SERVER~~lobby~NEWROOM::lobby", 10s, mark)) << link->output();
    // One handshake for the link and one for Zed's client: her leaving did not cost the link its
    // connection.
    EXPECT_EQ(hub.handshakes(), 2);
}

TEST_F(MrcLink, ACallerBackBeforeTheirLastLineWentIsNotLoggedOffByIt) {
    anna_and_zed();
    const std::size_t mark = hub.heard_count(), anna_mark = anna->output_size();
    // Four seconds of lines: she is back before the last has gone.
    anna->type("one\rtwo\rthree\rfour\rfive\r\x1b");
    // The menu prompt shows that she is out of the chat; a key typed earlier could still land in
    // it. She is logged in already, so the steps of in_chat are not repeated in full.
    ASSERT_TRUE(anna->wait_for("Your choice: ", 10s, anna_mark)) << anna->output().substr(anna_mark);
    anna->type("1");
    ASSERT_TRUE(wait_past_chat_start(drop, 1, "Anna", [&] { anna->settle(20ms); })) << anna->output();
    ASSERT_TRUE(hub.wait_heard("|07 five~", 20s, mark)) << link->output();
    // A LOGOFF for her old self would have gone with "five", before this.
    anna->type("again\r");
    ASSERT_TRUE(hub.wait_heard("|07 again~", 20s, mark)) << link->output();
    // Had the queue run dry before she was back, she left MRC then; but not after.
    const std::vector<MrcHub::Heard> heard = hub.heard();
    // Starts at the size as a sign for "not found". The loop runs backwards from the end to the
    // mark and stops at the first match, which is her latest join.
    std::size_t back = heard.size();
    for (std::size_t i = heard.size(); i-- > mark && back == heard.size();)
        if (heard[i].line == "Anna~Home~~SERVER~~lobby~NEWROOM::lobby~") back = i;
    ASSERT_LT(back, heard.size());
    // From that join on no LOGOFF may follow, or the hub would drop her while she sits in the
    // chat.
    for (std::size_t i = back; i < heard.size(); ++i)
        EXPECT_NE(heard[i].line, "Anna~Home~lobby~SERVER~~~LOGOFF~") << i;
    // Five lines from before and "again": none was lost or sent twice over the change.
    EXPECT_EQ(said_by("Anna").size(), 6u);
}

TEST_F(MrcLink, TwoCallersWhoseNamesMakeOneNickAreTwoUsersAndOneLeavingLogsOffOnlyThemself) {
    start_link();
    auto first = in_chat("Joerg", 1);
    // The first join must reach the hub before the second caller comes, so that it is certain who
    // gets the plain nick and who the number.
    ASSERT_TRUE(hub.wait_heard("Joerg~Home~~SERVER~~lobby~NEWROOM::lobby")) << link->output();
    // Typed in UTF-8 and written to the transcript in code page 437, hence two spellings. The
    // umlaut becomes "oe" on the way to the hub, which makes the nick "Joerg" again, so this
    // caller is given "Joerg2".
    auto second = in_chat("J\xc3\xb6rg", 2, "J\x94rg");
    ASSERT_TRUE(hub.wait_heard("Joerg2~Home~~SERVER~~lobby~NEWROOM::lobby")) << link->output();
    const std::size_t mark = hub.heard_count();
    first->type("\x1b");
    ASSERT_TRUE(hub.wait_heard("Joerg~Home~lobby~SERVER~~~LOGOFF~", 15s, mark)) << link->output();
    // Typed after the first caller's LOGOFF, so its arrival shows that the second is still in the
    // room.
    second->type("still here\r");
    ASSERT_TRUE(hub.wait_heard("Joerg2~Home~lobby~~~lobby~|03<|11Joerg2|03>|07 still here~", 10s, mark))
        << link->output();
    for (const MrcHub::Heard& heard : hub.heard())
        EXPECT_NE(heard.line, "Joerg2~Home~lobby~SERVER~~~LOGOFF~");
}

TEST_F(MrcLink, AHubThatGreetsAndDropsIsTriedEverMoreSlowly) {
    hub.flap(true);
    // The usual wait for a handshake succeeds here too, since this hub completes it before it
    // drops the link.
    start_link();
    anna = in_chat("Anna", 1);
    // Tries after 1 s, 2 s, 4 s (each up to a quarter more).
    const auto deadline = MrcHub::Clock::now() + 30s;
    while (hub.handshake_times().size() < 4 && MrcHub::Clock::now() < deadline) hub.wait_links(4, 1s);
    const std::vector<MrcHub::Clock::time_point> times = hub.handshake_times();
    ASSERT_GE(times.size(), 4u) << link->output();
    // The waits double, so the gaps are about 2 s and 4 s; the limits lie a tenth below. The gap
    // between the first two handshakes is not checked.
    EXPECT_GE(times[2] - times[1], 1800ms);
    EXPECT_GE(times[3] - times[2], 3600ms);
    // A link that stays is kept, and the room is told once it is back.
    hub.flap(false);
    // One handshake more than those counted while the hub was still dropping links.
    ASSERT_TRUE(hub.wait_links(static_cast<int>(times.size()) + 1, 20s)) << link->output();
    ASSERT_TRUE(anna->wait_for("...back on the network...", 20s)) << anna->output();
}

TEST_F(MrcLink, TheRoomsUsersLeaveTheWhoListWhenTheLastCallerHasLeft) {
    anna_and_zed();
    // Observer was in the room before Anna, so he is known by the user list alone and has MRC for
    // a site.
    ASSERT_TRUE(knows("Observer@MRC"));
    anna->type("\x1b");
    ASSERT_TRUE(hub.wait_heard("Anna~Home~lobby~SERVER~~~LOGOFF~", 15s)) << link->output();
    // Zed was listed when anna_and_zed() returned, so this waits for a real removal. Without a
    // caller of its own in the room the link has nobody there to follow the others for, and the
    // names must not linger.
    ASSERT_TRUE(knows("Zed@OtherBBS", false)) << read_file(drop.file("torvel.net"));
    CommandResult who = run_bbs_command(drop, {"who"});
    EXPECT_EQ(who.output.find("Zed@"), std::string::npos) << who.output;
    EXPECT_EQ(who.output.find("Observer@"), std::string::npos) << who.output;
}

class MrcLinkOverTls : public MrcLink {
protected:
    bool tls() const override { return true; }
};

TEST_F(MrcLinkOverTls, TheLinkSpeaksTlsWithTheHubsCertificateChecked) {
    // The hub's own CA file is what makes its certificate acceptable to the link.
    start_link({"--mrc-tls", "yes", "--ca-file", hub.ca_file()});
    anna = in_chat("Anna", 1);
    ASSERT_TRUE(hub.wait_heard("Anna~Home~~SERVER~~lobby~NEWROOM::lobby")) << link->output();
    // The text given with --description reaches the hub over the same connection.
    EXPECT_TRUE(hub.wait_heard("CLIENT~Home~~SERVER~ALL~~INFODSC:The home board~"));
    anna->type("over tls\r");
    EXPECT_TRUE(hub.wait_heard("|07 over tls~")) << link->output();
}

class MrcLinkToAMisnamedHub : public MrcLink {
protected:
    bool tls() const override { return true; }
    // The certificate comes from the CA the link is told to trust, but names a host other than
    // 127.0.0.1. Trust in the issuer alone must not be enough.
    std::string names() const override { return "DNS:other.invalid"; }
};

TEST_F(MrcLinkToAMisnamedHub, AHubWhoseTrustedCertificateNamesAnotherHostIsNotTalkedTo) {
    start_link({"--mrc-tls", "yes", "--ca-file", hub.ca_file()}, false);
    // With a caller in the chat the link has somebody to announce, so the missing NEWROOM below
    // means that it held back.
    anna = in_chat("Anna", 1);
    ASSERT_TRUE(link->wait_for("address mismatch", 10s)) << link->output();
    // A wait that is meant to fail runs its full second, so a late join would still be caught.
    EXPECT_FALSE(hub.wait_heard("NEWROOM", 1s));
    EXPECT_EQ(hub.handshakes(), 0);
}

TEST_F(MrcLinkOverTls, AHubWhoseCertificateIsNotTrustedIsNotTalkedTo) {
    // Without the CA the system's trust has no reason to take the hub's word.
    start_link({"--mrc-tls", "yes"}, false);
    // A caller is needed here as well, or no NEWROOM would be due in the first place.
    anna = in_chat("Anna", 1);
    ASSERT_TRUE(link->wait_for("certificate", 10s)) << link->output();
    EXPECT_FALSE(hub.wait_heard("NEWROOM", 1s));
    // The link must give up during the TLS set-up, before it has told the hub anything.
    EXPECT_EQ(hub.handshakes(), 0);
}

}  // namespace
}  // namespace torvel::testing
