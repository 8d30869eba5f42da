// The real host on a fake connection and a fake clock: output path,
// line input, menu function 60 and event 7.
#include <gtest/gtest.h>

#include "extensions/entries.h"
#include "host/extension_registry.h"
#include "host/terminal_host.h"
#include "tests/support/fake_connection.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::FakeConnection;

// Runs the host against scripted input and a clock that moves only when told, and compares the
// bytes the caller gets. Tests that need an extension put a lambda into body, register
// scripted_extension and start it with run_command(). When the session ends, the host leaves the
// extension from within a host call, so loops without an exit do end and lines behind such a call
// are not reached. What a test sees through sent() is flushed first.
class TerminalHostTest : public ::testing::Test {
protected:
    // A second call replaces the host and its connection, so a reference from the first call must
    // not be used any more.
    TerminalHost& make_host(Charset charset = Charset::Utf8, int minutes = 60) {
        auto fake = std::make_unique<FakeConnection>();
        connection = fake.get();
        CallerValues caller;
        caller.node = 3;
        caller.name = "J\x81rgen";
        caller.time_minutes = minutes;
        caller.charset = charset;
        caller.text_dir = dir.path();
        host = std::make_unique<TerminalHost>(caller, DropDir(dir.path()), std::move(fake), clock);
        return *host;
    }

    // What the caller has been sent, with what the host still gathers.
    std::string& sent() {
        host->flush_output();
        return connection->sent;
    }

    testing::TempDir dir;
    FakeClock clock;
    FakeConnection* connection = nullptr;
    std::unique_ptr<TerminalHost> host;
};

// Extensions for the tests, talking to the fixture through these.
int handler_calls = 0;
// The lambdas put in here hold references to locals of their test and may be run only as long as
// that test lasts.
std::function<void(Host&)> body;

void scripted_extension(Host& h, const std::vector<std::string>&) { body(h); }

// Loops for ever unless the host ends it: poll_key() notices the end of the session and calls the
// handler, which leaves through terminate_extension().
void chatty_extension(Host& h, const std::vector<std::string>&) {
    h.install_handler(kEventSessionEnding, [&h] {
        ++handler_calls;
        h.print_text("bye");
        h.terminate_extension();
    });
    for (;;) h.poll_key();
}

TEST_F(TerminalHostTest, OutputIsTranslatedForTheCallersTerminal) {
    TerminalHost& h = make_host(Charset::Utf8);
    // The newline belongs to the format and becomes CR LF. The escape byte comes in with the value
    // and is dropped, so only the harmless "[2J" of the clear-screen sequence is shown.
    h.print_text("gr\x81\xE1\n%s", "\x1b[2Jx");
    h.set_colour(3);
    EXPECT_EQ(sent(), "gr\xC3\xBC\xC3\x9F\r\n[2Jx\x1b[0;36m");
    sent().clear();
    TerminalHost& cp = make_host(Charset::Cp437);
    cp.print_text("gr\x81\xE1\n");
    EXPECT_EQ(sent(), "gr\x81\xE1\r\n");
}

TEST_F(TerminalHostTest, TextScreensMayColourThemselves) {
    // The byte 0x1A ends the text, so "SAUCE" behind it is not sent. Unlike printed values, a
    // screen file keeps its escape sequences.
    testing::write_file(dir.file("screen.ans"), "\x1b[1;33mHallo \x81\n\x1a" "SAUCE");
    TerminalHost& h = make_host();
    h.show_text_file("screen");
    // No colour has been set yet, so none is restored after the screen.
    EXPECT_EQ(sent(), "\x1b[1;33mHallo \xC3\xBC\r\n");
    // After a screen, text goes on in the colour the extension last set.
    h.set_colour(3);
    sent().clear();
    h.show_text_file("screen");
    EXPECT_EQ(sent(), "\x1b[1;33mHallo \xC3\xBC\r\n\x1b[0;36m");
    sent().clear();
    h.show_text_file("missing");
    EXPECT_EQ(sent(), "");
}

TEST_F(TerminalHostTest, LineInputEchoesErasesAndKeepsToItsMode) {
    TerminalHost& h = make_host();
    // Room for 2 characters, in a mode that takes numbers: 1 is taken, the minus is refused behind
    // a digit, 2 is taken, x is refused, DEL removes the 2, 3 is taken, and 4 no longer fits. That
    // leaves "13".
    connection->input = "1-2x\x7f" "34\r";
    EXPECT_EQ(h.input_line(2, 3), "13");
    // A minus in front is allowed and takes one of the two places.
    connection->input = "-5\r";
    EXPECT_EQ(h.input_line(2, 3), "-5");
    connection->input = "hi\x08" "o \xC3\xBC\r";
    EXPECT_EQ(h.input_line(60, 0), "ho \x81");
    // Erasing on the screen takes three steps: back, a blank over the character, and back again.
    EXPECT_NE(sent().find("\b \b"), std::string::npos);
}

TEST_F(TerminalHostTest, PollKeyNeverWaitsForALoneEscape) {
    TerminalHost& h = make_host();
    connection->input = "\x1b";
    // The Escape may still be the start of a key sequence, so poll_key() says no key for now
    // instead of waiting to find out.
    EXPECT_EQ(h.poll_key(), 0);
    clock.advance_ms(KeyDecoder::kLoneEscapeMs);
    EXPECT_EQ(h.poll_key(), 27);
}

TEST_F(TerminalHostTest, UnknownExtensionSaysItIsNotInstalled) {
    TerminalHost& h = make_host();
    // The first word is the extension's name and the rest its arguments, so the message speaks of
    // nosuch alone.
    h.run_command("nosuch e");
    EXPECT_NE(sent().find("nosuch ist nicht installiert."), std::string::npos);
}

TEST_F(TerminalHostTest, HangUpCallsTheHandlerOnceInTheExtension) {
    TerminalHost& h = make_host();
    handler_calls = 0;
    register_extension("chatty", chatty_extension);
    // Closed before the extension starts, so the loop in it is what comes upon the hang-up.
    connection->open = false;
    h.run_command("chatty");
    // The handler itself prints and ends the extension, with the session already ending; that must
    // not call it again.
    EXPECT_EQ(handler_calls, 1);
    EXPECT_TRUE(h.session_ending());
    EXPECT_EQ(sent(), "bye");
}

TEST_F(TerminalHostTest, TimeRunningOutIsEvent7) {
    TerminalHost& h = make_host(Charset::Utf8, 2);
    int handled = 0;
    std::vector<int> left;
    // The clock moves a minute per round. The first two looks give 2 and 1; the third finds no
    // time left and doesn't return, so left gets no third value. The handler merely counts and
    // returns, and the extension is ended all the same.
    body = [this, &handled, &left](Host& inner) {
        inner.install_handler(kEventSessionEnding, [&handled] { ++handled; });
        for (;;) {
            left.push_back(inner.time_left());
            clock.advance_ms(60'000);
        }
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    EXPECT_EQ(left, (std::vector<int>{2, 1}));
    EXPECT_EQ(handled, 1);
    EXPECT_NE(sent().find("Deine Zeit ist um."), std::string::npos);
    EXPECT_TRUE(h.session_ending());
}

TEST_F(TerminalHostTest, TakingAllTimeAwayEndsTheSession) {
    TerminalHost& h = make_host(Charset::Utf8, 10);
    bool went_on = false;
    body = [&went_on](Host& inner) {
        inner.adjust_time(5);
        EXPECT_EQ(inner.time_left(), 15);
        // 10 and 5 make 15, and taking 15 away leaves 0, which ends the session within this very
        // call.
        inner.adjust_time(-15);
        went_on = true;
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(h.session_ending());
}

// The log-off ends only the extension that asked for it, and menu_function() returns to the outer
// one as usual. The outer one is told at its next host call: print_text() runs its handler and
// doesn't come back, so "never" stays out of the trail.
TEST_F(TerminalHostTest, LogoffEndsTheInnerExtensionAndTheOuterGetsEvent7) {
    TerminalHost& h = make_host();
    std::vector<std::string> trail;
    body = [&trail](Host& outer) {
        outer.install_handler(kEventSessionEnding, [&trail] { trail.push_back("outer handler"); });
        register_extension("logoff", [](Host& inner, const std::vector<std::string>&) {
            inner.host_action_136();
        });
        outer.menu_function(60, "logoff");
        trail.push_back("outer goes on");
        outer.print_text("x");
        trail.push_back("never");
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    EXPECT_EQ(trail, (std::vector<std::string>{"outer goes on", "outer handler"}));
    EXPECT_TRUE(h.session_ending());
}

// Of the bytes in the value, 0x08 becomes back, blank, back, and the carriage return passes as it
// is. The other control bytes vanish, DEL among them: it erases when typed but not when printed.
// The closing newline becomes CR LF.
TEST_F(TerminalHostTest, ControlBytesFromOthersAreNotShownRawButBackspaceErases) {
    TerminalHost& h = make_host(Charset::Cp437);
    // Shift out, bell, form feed, cancel, DEL: each would do something to a terminal.
    h.print_text("%s", "a\x0e" "b\x07\x0c\x18" "c\x08" "d\r\x7f" "e\n");
    EXPECT_EQ(sent(), "abc\b \bd\re\r\n");
}

TEST_F(TerminalHostTest, AnExtensionsColoursEndWithIt) {
    TerminalHost& h = make_host();
    body = [this](Host& outer) {
        outer.set_colour(3);
        register_extension("painter", [](Host& inner, const std::vector<std::string>&) { inner.set_colour(4); });
        // Clears away the outer extension's own colour change, so that what follows shows the
        // inner one's colour and the return from it.
        sent().clear();
        outer.menu_function(60, "painter");
        EXPECT_EQ(sent(), "\x1b[0;31m\x1b[0;36m") << "back in the outer one's colour";
        sent().clear();
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    // Behind the outermost extension there is no colour to go back to, so the terminal is reset.
    EXPECT_EQ(sent(), "\x1b[0m") << "the terminal's own colours after all";
}

TEST_F(TerminalHostTest, TheEnterBehindAOneKeyAnswerAnswersNothingElse) {
    TerminalHost& h = make_host();
    // A client in line mode: each answer comes with its Enter.
    connection->input = "1\r\n2\n";
    // The CR LF behind the 1 is a single Enter and goes with the answer; otherwise the next
    // wait_key() would give 13 and not 2.
    EXPECT_EQ(h.wait_key(), '1');
    EXPECT_EQ(h.wait_key(), '2');
    connection->input = "\r";
    EXPECT_EQ(h.wait_key(), 13) << "an Enter on its own is an answer";
    connection->input = "x\r";
    // Here the Enter has a use of its own: it ends the line, so it must still be there after the
    // x.
    EXPECT_EQ(h.input_line(10, 0), "x");
}

TEST_F(TerminalHostTest, KeysThatCameWithTheHangUpAreTakenFirst) {
    TerminalHost& h = make_host();
    std::string taken;
    body = [this, &taken](Host& inner) {
        connection->input = "ok\x1b";
        // The line drops as soon as the input has been read, while the Escape still waits for a
        // possible sequence. The end of input settles it, so it comes out before the session ends.
        connection->hang_up_when_empty = true;
        // A busy loop's host looks at the connection once a millisecond.
        for (;; clock.advance_ms(1))
            if (int key = inner.poll_key()) taken += static_cast<char>(key);
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    EXPECT_EQ(taken, "ok\x1b") << "the lone Escape too, without waiting for it";
    EXPECT_TRUE(h.session_ending());
}

TEST_F(TerminalHostTest, ADroppedCommandIsAppliedWhileTheCallerWaitsForAKey) {
    register_all_extensions();
    TerminalHost& h = make_host();
    std::vector<int> left;
    body = [this, &left](Host& inner) {
        // There before the first look, so poll_key() applies it at once: 60 and 10 make the 70
        // checked below.
        testing::write_file(dir.file("vosys.$$C"), "+\n10\n");
        inner.poll_key();
        left.push_back(inner.time_left());
        testing::write_file(dir.file("vosys.$$C"), "l\n");
        // The clock has not moved since the last look, so the new file goes unnoticed, here and in
        // the next call.
        inner.poll_key();
        EXPECT_EQ(inner.poll_key(), 0) << "not looked at again yet";
        clock.advance_ms(1000);
        // A second later the host looks again, finds the command and ends the session in this
        // call, so the -1 is never added.
        inner.poll_key();
        left.push_back(-1);
    };
    register_extension("scripted", scripted_extension);
    h.run_command("scripted");
    EXPECT_EQ(left, (std::vector<int>{70}));
    EXPECT_TRUE(h.ended_by_host());
    // A command is removed once it has been taken, or it would be applied again at the next look.
    EXPECT_FALSE(testing::file_exists(dir.file("vosys.$$C")));
    EXPECT_NE(sent().find("Der Sysop hat dich abgemeldet."), std::string::npos);
}

}  // namespace
}  // namespace torvel
