// Multi Relay Chat's packets and rules, without a hub: what goes out fits
// the protocol, what comes in is told apart by its kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/mrc.h"

namespace torvel::link::mrc {
namespace {

// A line is seven fields, each ended by "~", then the newline. Seven empty fields are still a
// packet, while the six in the next test are none.
TEST(LinkMrc, PacketsRoundTripThroughTheirLine) {
    const std::vector<Packet> packets = {
        {"Anna", "Nord_BBS", "lobby", "", "", "lobby", "|03<|11Anna|03>|07 hello there"},
        {"CLIENT", "Nord_BBS", "", "SERVER", "ALL", "", "IMALIVE:Nord_BBS"},
        {"Anna", "Nord_BBS", "", "SERVER", "", "lobby", "NEWROOM::lobby"},
        {"", "", "", "", "", "", ""},
    };
    for (const Packet& p : packets) {
        const std::string line = format(p);
        EXPECT_TRUE(line.ends_with("~\n")) << line;
        EXPECT_EQ(parse(line), p) << line;
        // Takes the 10 off and puts 13 and 10 in its place.
        EXPECT_EQ(parse(line.substr(0, line.size() - 1) + "\r\n"), p) << "with CR LF: " << line;
    }
    // The round trip would also pass if format and parse had the same two fields swapped. The
    // written-out line pins their order.
    EXPECT_EQ(format(packets[0]), "Anna~Nord_BBS~lobby~~~lobby~|03<|11Anna|03>|07 hello there~\n");
}

TEST(LinkMrc, MalformedLinesAreNoPackets) {
    const std::vector<std::string> lines = {
        "",
        "HELLO",
        "a~b~c~d~e~f~g",                               // no trailing "~"
        "a~b~c~d~e~f~",                                // six fields
        "a~b~c~d~e~f~g~h~",                            // eight
        "~~~~~~",                                      // six empty ones
        "a~b~c~d~e~f~" + std::string(600, 'x') + "~",  // over 512 bytes
    };
    for (const std::string& line : lines) EXPECT_FALSE(parse(line).has_value()) << line;
    // "a~b~c~d~e~f~" is 12 bytes, the body's end 1 more.
    const std::string longest = "a~b~c~d~e~f~" + std::string(kMaxLineBytes - 13, 'x') + "~";
    ASSERT_EQ(longest.size(), kMaxLineBytes);
    EXPECT_TRUE(parse(longest).has_value());
    // The line end does not count towards the limit.
    EXPECT_TRUE(parse(longest + "\r\n").has_value());
    // One "x" more than in the longest line makes it one byte too long.
    EXPECT_FALSE(parse("a~b~c~d~e~f~" + std::string(kMaxLineBytes - 12, 'x') + "~").has_value());
}

// The hub's bytes in the pieces they arrive in, and the lines that must come out, without their
// line ends.
struct Split {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
};

TEST(LinkMrc, TheHubsBytesSplitIntoLinesAndOverlongOnesGoWholeHoweverTheyCome) {
    // The longest line that still passes, and one that is a single byte too long.
    const std::string longest(kMaxLineBytes, 'x'), over(kMaxLineBytes + 1, 'y');
    // An overlong line is dropped up to its newline, however many pieces it takes. The splitter
    // has to remember that it is skipping: in the "far over" case the last piece of such a line
    // reads like a whole packet from Zed.
    const std::vector<Split> cases = {
        {"two at once", {"a~\nb~\r\n"}, {"a~", "b~"}},
        {"one in pieces", {"a", "b", "c\r", "\n"}, {"abc"}},
        {"no end yet", {"a~\nhalf"}, {"a~"}},
        {"the longest", {longest + "\n"}, {longest}},
        {"the longest with CR", {longest + "\r\n"}, {longest}},
        {"one over", {over + "\nnext\n"}, {"next"}},
        {"over, in pieces", {over.substr(0, 300), over.substr(300), "tail~\n", "next\n"}, {"next"}},
        {"far over, the end passing for a packet",
         {std::string(70'000, 'z'), "zed~Site~lobby~~~lobby~tail~\n", "next\n"},
         {"next"}},
        {"empty lines", {"\n\r\n"}, {"", ""}},
    };
    for (const Split& c : cases) {
        // Each case gets a new splitter, so no unfinished line carries over from the case before.
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const std::string& piece : c.pieces)
            for (std::string& line : splitter.feed(piece)) lines.push_back(std::move(line));
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    LineSplitter cut;
    cut.feed("a~b~c~d~e~f~cut short~");
    cut.clear();  // the link went: its unfinished line is no line of the next
    EXPECT_EQ(cut.feed("HELLO\n"), std::vector<std::string>{"HELLO"});
}

TEST(LinkMrc, PipeCodesAreStripped) {
    // Stripping goes on until no code is left: taking "|12" out of "||1212" leaves "|12", a new
    // code, which goes too. In "||12x" the rest is "|x", one character short of a code, and it
    // stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"|03<|11Zed|03>|07 hi", "<Zed> hi"},
        {"|16|23back", "back"},
        {"|ABletters", "letters"},  // "|" and two word characters
        {"a | b", "a | b"},
        {"ends |1", "ends |1"},
        {"||12x", "|x"},
        {"||1212", ""},  // a code inside a code
        {"|||121212x", "x"},
        {"|", "|"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_pipe_codes(in), out) << in;
}

TEST(LinkMrc, CodePage437BecomesTheAsciiABodyMayHold) {
    // One byte may become two letters: 0x81 gives "ue", 0xE1 gives "ss". Some literals are split
    // because an "e" right after a hex escape would be read as one more of its digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Gr\x81\xe1"
         "e",
         "Gruesse"},  // ü ß
        {"\x84\x94\x81 \x8e\x99\x9a", "aeoeue AeOeUe"},
        {"Caf\x82 \x85 la cr\x8a"
         "me",
         "Cafe a la creme"},
        {"\xa4\xa5 \x87\x80", "nN cC"},
        {"\xda\xc4\xbf\xb3", "+-+|"},  // a box's lines
        {"\xdb\xb1", "??"},            // blocks and shades
        {"tab\there\x07", "tabhere"},  // control bytes go
        {"a~b", "a-b"},
        {"\xff"
         "x",
         " x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_ascii(in), out) << in;
    // Every byte is tried. What comes out must lie between the blank and "}" (125), which keeps
    // out "~" (126), the mark that ends a field. A control byte gives an empty string, so the
    // inner loop has nothing to check.
    for (int c = 0; c < 256; ++c)
        for (char a : to_ascii(std::string(1, static_cast<char>(c)))) {
            EXPECT_GE(a, 32) << c;
            EXPECT_LE(a, 125) << c;
        }
}

TEST(LinkMrc, NamesAndRoomsKeepTheirRules) {
    // Codes go, a blank becomes "_", "~" becomes "-", and 30 characters are kept; a name with
    // nothing left becomes "Caller". A leftover "|" has to become "!": with its blank replaced, "|
    // 07" would otherwise read "|_0", which is a code.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Anna", "Anna"},     {"Anna Maria", "Anna_Maria"},
        {"J\x94rg", "Joerg"}, {"|12Red", "Red"},
        {"a~b", "a-b"},       {std::string(40, 'x'), std::string(30, 'x')},
        {"", "Caller"},       {"\x01\x02", "Caller"},
        {"| 07", "!_07"},     {"a||1212b", "ab"},
        {"|", "!"},
    };
    for (const auto& [in, out] : names) {
        EXPECT_EQ(user_name(in), out) << in;
        // What user_name makes must pass the same check that names from the hub go through.
        EXPECT_TRUE(valid_name(user_name(in))) << in;
    }
    // A room loses its leading "#" and its codes and is put in lower case, so different spellings
    // meet in one room.
    EXPECT_EQ(room_name("#Lobby"), "lobby");
    EXPECT_EQ(room_name("|03Chat"), "chat");
    // Here the blank and the "!" each become "_". A board's token may have 32 characters, two more
    // than a caller's name, and an empty one becomes "MRC".
    EXPECT_EQ(board_token("Other BBS!"), "Other_BBS_");
    EXPECT_EQ(board_token(std::string(40, 'b')), std::string(32, 'b'));
    EXPECT_EQ(board_token(""), "MRC");
    EXPECT_TRUE(same_name("ANNA", "anna"));
    EXPECT_FALSE(same_name("Anna", "Annas"));
    // "helo" loses its "o", "llo" makes it "helllo", three backspaces leave "hel", and "p!"
    // completes it. A backspace with nothing before it does nothing, as the next check shows.
    EXPECT_EQ(apply_backspaces("helo\bllo\b\b\bp!"), "help!");
    EXPECT_EQ(apply_backspaces("\b\bx"), "x");
}

TEST(LinkMrc, NamesFromTheHubMustKeepTheRules) {
    // Names from the hub are refused, not repaired as user_name does with our own. Thirty
    // characters pass and 31 do not; "}" is the last character allowed; a lone "|" passes as long
    // as it starts no code.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Zed", true},
        {"Zed_of-Site!{}", true},
        {std::string(30, 'z'), true},
        {std::string(31, 'z'), false},
        {"", false},
        {"Z ed", false},
        {"Z~ed", false},
        {"Zed\x7f", false},
        {"Zed}", true},
        {"Zed~", false},
        {"J\xc3\xb6rg", false},
        {"|12Zed", false},
        {"Z||1212", false},
        {"a|b", true},  // no code
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(valid_name(name), valid) << name;
    EXPECT_EQ(lower("ZeD_1"), "zed_1");
}

TEST(LinkMrc, LongLinesWrapAtTheBodysLimitWithTheNickOnEach) {
    const std::string prefix = nick_prefix("Anna");
    std::string text;
    // Each word is followed by a blank, the last one too, which is why the comparison below adds
    // one to the joined text.
    for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
    const std::vector<std::string> bodies = wrap(prefix, text);
    ASSERT_GE(bodies.size(), 3u);
    std::string joined;
    for (const std::string& body : bodies) {
        EXPECT_LE(body.size(), kMaxBody) << body;
        ASSERT_TRUE(body.starts_with(prefix)) << body;
        // The blank at which a line is cut goes to neither side. Joining the pieces with one blank
        // each puts it back.
        EXPECT_FALSE(body.ends_with(" ")) << body;
        joined += (joined.empty() ? "" : " ") + body.substr(prefix.size());
    }
    EXPECT_EQ(joined + " ", text);  // cut at blanks, nothing lost

    // Without a blank to cut at, the word is split where the body is full, so the first piece has
    // exactly the largest size.
    const std::vector<std::string> unbroken = wrap(prefix, std::string(300, 'z'));
    ASSERT_EQ(unbroken.size(), 3u);
    EXPECT_EQ(unbroken[0].size(), kMaxBody);
    EXPECT_EQ(wrap(prefix, "short"), std::vector<std::string>{prefix + "short"});
    // Blanks alone give no body at all, not one that holds just the nick.
    EXPECT_TRUE(wrap(prefix, "   ").empty());
}

// A line from the hub and what classify must make of it. An empty site means that the site is not
// compared.
struct Kind {
    std::string line;
    Heard::Kind kind;
    std::string nick, site, text;
};

// Our site is "Home" and our room "lobby" for all rows. Room names, nicks and our own site are
// matched without regard to case. A private line counts when its target site is empty or ours.
TEST(LinkMrc, PacketsFromTheHubAreToldApartByKind) {
    using K = Heard::Kind;
    // Lines to NOTME are told apart by their text. From the server, "just joined room #lobby" is
    // an arrival, and the same words with "#chat" mean that the caller left our room. There the
    // nick comes out of the text, since the sender is SERVER.
    const std::vector<Kind> cases = {
        {"SERVER~~~CLIENT~Home~~PING~", K::Ping, "", "", ""},
        {"Zed~Other~lobby~~~lobby~|03<|11Zed|03>|07 hi |12there~", K::Room, "Zed", "Other", "hi there"},
        {"Zed~Other~lobby~~~LOBBY~plain words~", K::Room, "Zed", "Other", "plain words"},
        {"Zed~Other~chat~~~chat~another room~", K::Nothing, "", "", ""},
        {"Anna~Home~lobby~~~lobby~our own site~", K::Nothing, "", "", ""},
        {"Zed~Other~lobby~Anna~~lobby~|11(|03Private|11)|07 psst~", K::Private, "Zed", "Other", "psst"},
        {"Zed~Other~lobby~anna~Home~lobby~|03<|11Zed|03>|07 |11(|03Private|11)|07 hey~", K::Private, "Zed",
         "Other", "hey"},
        {"Zed~Other~lobby~Anna~Elsewhere~lobby~not for us~", K::Nothing, "", "", ""},
        {"Zed~Other~lobby~NOTME~~lobby~|07- |11Zed |03has arrived.~", K::Arrived, "Zed", "Other", ""},
        {"Zed~Other~lobby~NOTME~~lobby~|07- |11Zed |03left the room.~", K::Left, "Zed", "", ""},
        {"Zed~Other~lobby~NOTME~~lobby~|07- |11Zed |03left the server.~", K::Left, "Zed", "", ""},
        {"SERVER~~~NOTME~~lobby~|07- |11Una |03just joined room #lobby~", K::Arrived, "Una", "", ""},
        {"SERVER~~~NOTME~~lobby~|07- |11Una |03just joined room #chat~", K::Left, "Una", "", ""},
        {"Zed~Other~chat~NOTME~~chat~|07- |11Zed |03has arrived.~", K::Nothing, "", "", ""},
        {"Zed~Other~lobby~SERVER~~~LOGOFF~", K::Left, "Zed", "", ""},
        {"SERVER~~~CLIENT~~~BANNER:welcome~", K::Nothing, "", "", ""},
        {"SERVER~~~Anna~Home~lobby~ROOMTOPIC:lobby:talk~", K::Nothing, "", "", ""},
        // Names out of the rules, and our own site however spelt.
        {"Z|12ed~Other~lobby~~~lobby~hi~", K::Nothing, "", "", ""},
        {"Zed~Ot|12her~lobby~~~lobby~hi~", K::Nothing, "", "", ""},
        {"Zed~" + std::string(31, 'o') + "~lobby~~~lobby~hi~", K::Nothing, "", "", ""},
        {"Zed~Oth\xe9r~lobby~~~lobby~hi~", K::Nothing, "", "", ""},
        {"SERVER~~~NOTME~~lobby~|07- |11Z\xe9"
         "d |03has arrived.~",
         K::Nothing, "", "", ""},
        {"Anna~HOME~lobby~~~lobby~ours in capitals~", K::Nothing, "", "", ""},
    };
    for (const Kind& c : cases) {
        auto packet = parse(c.line);
        // Each line must be a well-formed packet, so that a Nothing below comes from classify and
        // not from the parser.
        ASSERT_TRUE(packet) << c.line;
        Heard heard = classify(*packet, "Home", "lobby");
        EXPECT_EQ(heard.kind, c.kind) << c.line;
        // These two kinds carry no sender or text that the rows could compare.
        if (heard.kind == K::Nothing || heard.kind == K::Ping) continue;
        EXPECT_EQ(heard.nick, c.nick) << c.line;
        if (!c.site.empty()) {
            EXPECT_EQ(heard.site, c.site) << c.line;
        }
        EXPECT_EQ(heard.text, c.text) << c.line;
    }
    // A site that is ours as a board token is ours: the bridge would take its word as ours.
    EXPECT_EQ(classify(*parse("Anna~Ho!me~lobby~Anna~~lobby~psst~"), "Ho_me", "lobby").kind, K::Nothing);
    // The token of "Ho!me" is "Ho_me", which is not "Home", so for this board it is another site
    // and its line is heard.
    EXPECT_EQ(classify(*parse("Anna~Ho!me~lobby~~~lobby~hi~"), "Home", "lobby").kind, K::Room);
}

TEST(LinkMrc, AUserListNamesTheNicksInTheRoom) {
    // The list's third entry has a blank before it, the fourth is empty, the fifth holds a byte
    // outside ASCII and the last is one character too long.
    auto packet = parse(
        "SERVER~~~Anna~Home~lobby~USERLIST:Zed,|11Una, Anna,,Z\xe9"
        "d," +
        std::string(31, 'x') + "~");
    ASSERT_TRUE(packet);
    Heard heard = classify(*packet, "Home", "lobby");
    EXPECT_EQ(heard.kind, Heard::Kind::UserList);
    // Una loses her colour code and Anna her blank. The entries that are no valid names are left
    // out, and the rest of the list still counts.
    EXPECT_EQ(heard.nicks, (std::vector<std::string>{"Zed", "Una", "Anna"}));
}

TEST(LinkMrc, TheTextShownLosesTheSendersOwnNickAndWhatIsNotAscii) {
    // The codes go first, which leaves "<Zed> hi". The nick in front is then dropped, as it would
    // only repeat the sender.
    EXPECT_EQ(shown_text("|03<|11Zed|03>|07 hi", "Zed", false), "hi");
    EXPECT_EQ(shown_text("<zed> hi", "Zed", false), "hi");
    EXPECT_EQ(shown_text("<Una> hi", "Zed", false), "<Una> hi");  // another's is the text's
    // Control bytes and bytes outside ASCII are dropped here, while to_ascii, which reads code
    // page 437, would turn 0xE4 into something else.
    EXPECT_EQ(shown_text("a\x01"
                         "b\xe4"
                         "c",
                         "Zed", false),
              "abc");
    // The "(Private)" mark is taken off only when the last argument says that the line is private.
    // In a room line the same word is the sender's own text and stays.
    EXPECT_EQ(shown_text("(Private) x", "Zed", false), "(Private) x");
    EXPECT_EQ(shown_text("(Private) x", "Zed", true), "x");
}

}  // namespace
}  // namespace torvel::link::mrc
