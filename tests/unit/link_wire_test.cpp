// The wire between bridges: what one encodes the other decodes as it was,
// and whatever else another board sends is refused without harm.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link/wire.h"

namespace torvel::link {
namespace {

using nlohmann::json;

// A good message that the malformed ones are made from. Its seq must stay 7, because one of them
// looks for that very text in the encoded form. The umlauts and the Backspace make the text one
// that needs care in JSON.
WireMessage keys_message() {
    WireMessage m;
    m.kind = WireMessage::Kind::Keys;
    m.board = "Nordlicht";
    m.run = "a1b2c3d4e5f60718";
    m.seq = 7;
    m.time_ms = 1'766'000'000'000;
    m.caller = "n3-1";
    m.name = "Jörg";
    m.line = 2;
    m.at = 4;
    m.text = "ßüä\b!";
    m.end = true;
    return m;
}

// The board's name uses an underscore, a digit and a hyphen, and one caller's name is not plain
// ASCII, so both must survive the trip.
WireMessage presence_message() {
    WireMessage m;
    m.kind = WireMessage::Kind::Presence;
    m.board = "Sued_BBS-2";
    m.run = "r";
    m.seq = 1;
    m.callers = {{"n1-1", "Anna"}, {"n4-2", "Zoë"}};
    m.interval_ms = 5000;
    m.leaving = false;
    return m;
}

// Compares the fields one by one, so that a failure names the field. A field added to WireMessage
// has to be added here too, or its loss on the wire would go unseen.
void expect_same(const WireMessage& a, const WireMessage& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.board, b.board);
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.time_ms, b.time_ms);
    EXPECT_EQ(a.caller, b.caller);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.to, b.to);
    // A fatal check, since the loop below would read past the end of a shorter list. It leaves
    // this function only; the test calling it goes on.
    ASSERT_EQ(a.callers.size(), b.callers.size());
    for (std::size_t i = 0; i < a.callers.size(); ++i) {
        EXPECT_EQ(a.callers[i].id, b.callers[i].id);
        EXPECT_EQ(a.callers[i].name, b.callers[i].name);
    }
    EXPECT_EQ(a.interval_ms, b.interval_ms);
    EXPECT_EQ(a.leaving, b.leaving);
}

TEST(LinkWire, EachKindComesBackAsItWasSent) {
    WireMessage line = keys_message();
    line.kind = WireMessage::Kind::Line;
    // expect_same compares at and end for each kind, so they are set back to 0 and false for the
    // kinds made from this one.
    line.at = 0;
    line.end = false;
    WireMessage action = line;
    action.kind = WireMessage::Kind::Action;
    action.text = " winkt allen zu";
    WireMessage leaving = presence_message();
    leaving.leaving = true;
    // A leaving board may name no callers at all; the empty list must come back as empty, not as
    // an error.
    leaving.callers.clear();
    WireMessage private_line = line;
    private_line.kind = WireMessage::Kind::Private;
    private_line.to = "n3-1";
    for (const WireMessage& sent : {keys_message(), line, action, presence_message(), leaving, private_line}) {
        auto got = decode(encode(sent));
        // Stops before an empty result is opened below, and shows the payload that was refused.
        ASSERT_TRUE(got) << encode(sent);
        expect_same(sent, *got);
    }
}

// Lines, actions and private messages share a channel; keys and presence each have their own.
TEST(LinkWire, ChannelsOfTheKinds) {
    EXPECT_EQ(channel_of(WireMessage::Kind::Keys), Channel::Keys);
    EXPECT_EQ(channel_of(WireMessage::Kind::Line), Channel::Lines);
    EXPECT_EQ(channel_of(WireMessage::Kind::Action), Channel::Lines);
    EXPECT_EQ(channel_of(WireMessage::Kind::Presence), Channel::Presence);
    EXPECT_EQ(channel_of(WireMessage::Kind::Private), Channel::Lines);
}

TEST(LinkWire, BoardNamesAreSubjectTokens) {
    // The longest one has 26 letters and 6 digits, just the 32 allowed; its twin below has one
    // digit more. Dots separate the tokens of a NATS subject, and * and > are its wildcards, so a
    // name with one of them would change where a message goes.
    for (std::string_view good : {"A", "board_1-X", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(valid_board_name(good)) << good;
    for (std::string_view bad : {"", "a.b", "a b", "a*", "a>", "Bücher", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(valid_board_name(bad)) << bad;
}

// The edges of what is still taken.
TEST(LinkWire, LongestFieldsAreTaken) {
    WireMessage m = keys_message();
    m.name = std::string(kMaxCallerName, 'n');
    m.run = std::string(kMaxId, 'r');
    m.caller = std::string(kMaxId, 'c');
    // at and the text together come to exactly kMaxLine. If the four bytes were counted instead of
    // the two characters, this would be two too many.
    m.at = kMaxLine - 2;
    m.text = "äö";  // two characters, four bytes
    EXPECT_TRUE(decode(encode(m)));
    // at still holds kMaxLine - 2, and the full line is taken all the same: where keys began has
    // no bearing on a line's length.
    m.kind = WireMessage::Kind::Line;
    m.text.clear();
    // Three bytes each in UTF-8, so the text takes three times kMaxLine in the payload and must
    // still fit.
    for (std::size_t i = 0; i < kMaxLine; ++i) m.text += "€";  // each one typed byte
    EXPECT_TRUE(decode(encode(m)));
    WireMessage p = presence_message();
    p.callers.assign(kMaxCallers, RemoteCaller{"id", "name"});
    p.interval_ms = kMaxInterval;
    EXPECT_TRUE(decode(encode(p)));
}

struct Malformed {
    const char* what;
    std::string payload;
};

// Takes the JSON by value, so a change never reaches another case.
std::string changed(json j, const std::function<void(json&)>& change) {
    change(j);
    return j.dump();
}

// Starts from a message that decodes, so the one change made is the reason for the refusal.
std::string keys_with(const std::function<void(json&)>& change) {
    return changed(json::parse(encode(keys_message())), change);
}

std::string presence_with(const std::function<void(json&)>& change) {
    return changed(json::parse(encode(presence_message())), change);
}

// Swaps the first place where from occurs. If it is not there, find gives npos and replace throws,
// so a case cannot quietly test the unchanged message.
std::string replaced(std::string payload, const std::string& from, const std::string& to) {
    return payload.replace(payload.find(from), from.size(), to);
}

// Bytes no JSON encoder of ours would write.
std::string keys_with_raw_text(std::string_view raw) {
    // The text is looked up in its encoded form, quotes and escapes included, and raw goes in
    // between new quotes. It cannot go through json, because dump throws on invalid UTF-8.
    return replaced(encode(keys_message()), json(keys_message().text).dump(), "\"" + std::string(raw) + "\"");
}

std::vector<Malformed> malformed_payloads() {
    // These two build the change for a case: one removes a field, the other overwrites it. They
    // capture by value, as the function they return is called after they are done.
    auto erase = [](const char* key) { return [key](json& j) { j.erase(key); }; };
    auto set = [](const char* key, json value) { return [key, value](json& j) { j[key] = value; }; };
    // Deep, yet within the size taken, so that it is parsed.
    std::string nested = std::string(3900, '[') + std::string(3900, ']');
    std::string padded = encode(keys_message());
    // Blanks after the opening brace keep the JSON valid, so its size is the only thing wrong with
    // it.
    padded.insert(1, kMaxPayload, ' ');
    std::vector<json> too_many(kMaxCallers + 1, json{{"id", "i"}, {"name", "n"}});
    // Grouped by field, mostly one step past a limit or of the wrong type. A version of 1.0 is
    // refused although it equals 1. 18446744073709551616 is 2 to the 64th and has to be put in as
    // text, since no integer type here holds it; 4294967296 is 2 to the 32nd. Of the bad UTF-8, C0
    // 8A is a line feed in two bytes, and ED A0 80 a surrogate.
    return {
        {"empty", ""},
        {"not JSON", "{\"v\":1,"},
        {"an array", "[1,2]"},
        {"a string", "\"keys\""},
        {"null", "null"},
        {"trailing bytes", encode(keys_message()) + "x"},
        // Built as text: a value that deep would overflow the stack of whoever dumps it.
        {"deeply nested", replaced(encode(keys_message()), json(keys_message().text).dump(), nested)},
        {"oversized", padded},
        {"no version", keys_with(erase("v"))},
        {"version 2", keys_with(set("v", 2))},
        {"version as text", keys_with(set("v", "1"))},
        {"version as fraction", keys_with(set("v", 1.0))},
        {"unknown kind", keys_with(set("kind", "typing"))},
        {"private for nobody", keys_with([](json& j) {
             // No receiver was ever set. The fields that belong to keys are removed, so that the
             // missing receiver is what remains wrong.
             j["kind"] = "private";
             j.erase("at");
             j.erase("end");
         })},
        {"kind as number", keys_with(set("kind", 0))},
        {"board with a dot", keys_with(set("board", "north.pole"))},
        {"board with a wildcard", keys_with(set("board", ">"))},
        {"empty board", keys_with(set("board", ""))},
        {"board too long", keys_with(set("board", std::string(33, 'b')))},
        {"board as number", keys_with(set("board", 5))},
        {"no run", keys_with(erase("run"))},
        {"empty run", keys_with(set("run", ""))},
        {"run too long", keys_with(set("run", std::string(kMaxId + 1, 'r')))},
        {"seq 0", keys_with(set("seq", 0))},
        {"negative seq", keys_with(set("seq", -1))},
        {"seq as fraction", keys_with(set("seq", 1.5))},
        {"seq as text", keys_with(set("seq", "3"))},
        {"seq past 64 bits", replaced(encode(keys_message()), "\"seq\":7", "\"seq\":18446744073709551616")},
        {"huge seq", keys_with(set("seq", 1e300))},
        {"negative time", keys_with(set("time", -5))},
        {"no time", keys_with(erase("time"))},
        {"no caller", keys_with(erase("caller"))},
        {"caller as number", keys_with(set("caller", 7))},
        {"empty name", keys_with(set("name", ""))},
        {"name too long", keys_with(set("name", std::string(kMaxCallerName + 1, 'n')))},
        {"name null", keys_with(set("name", nullptr))},
        {"line 0", keys_with(set("line", 0))},
        {"line past 32 bits", keys_with(set("line", 4294967296ULL))},
        {"at past a line", keys_with(set("at", kMaxLine + 1))},
        {"keys past a line", keys_with([](json& j) {
             // Each value is fine by itself, but kMaxLine - 1 and two characters end one past the
             // line.
             j["at"] = kMaxLine - 1;
             j["text"] = "ab";
         })},
        {"at as text", keys_with(set("at", "0"))},
        {"no end", keys_with(erase("end"))},
        {"end as number", keys_with(set("end", 1))},
        {"no text", keys_with(erase("text"))},
        {"text as object", keys_with(set("text", json::object()))},
        {"line too long", keys_with([](json& j) {
             j["kind"] = "line";
             j["text"] = std::string(kMaxLine + 1, 'x');
         })},
        {"action too long", keys_with([](json& j) {
             // Actions have a limit of their own, apart from kMaxLine.
             j["kind"] = "action";
             j["text"] = std::string(kMaxActionText + 1, 'x');
         })},
        {"text not UTF-8", keys_with_raw_text("\xC3\x28")},
        {"text overlong UTF-8", keys_with_raw_text("\xC0\x8A")},
        {"text surrogate in UTF-8", keys_with_raw_text("\xED\xA0\x80")},
        {"text lone surrogate escape", keys_with_raw_text("\\ud800")},
        {"text raw control byte", keys_with_raw_text("\x08")},
        {"presence without callers", presence_with(erase("callers"))},
        {"callers as object", presence_with(set("callers", json::object()))},
        {"more than kMaxCallers", presence_with(set("callers", too_many))},
        {"caller not an object", presence_with(set("callers", json::array({"Anna"})))},
        {"caller without id", presence_with(set("callers", json::array({{{"name", "Anna"}}})))},
        {"caller name too long",
         presence_with(set("callers", json::array({{{"id", "1"}, {"name", std::string(65, 'n')}}})))},
        {"interval 0", presence_with(set("interval", 0))},
        {"interval too long", presence_with(set("interval", kMaxInterval + 1))},
        {"no leaving", presence_with(erase("leaving"))},
        {"leaving as text", presence_with(set("leaving", "no"))},
    };
}

TEST(LinkWire, MalformedPayloadsAreRefused) {
    // The payload is cut to 200 bytes in the failure text, or the oversized one would fill the
    // screen.
    for (const Malformed& m : malformed_payloads())
        EXPECT_FALSE(decode(m.payload)) << m.what << ": " << m.payload.substr(0, 200);
}

// Every prefix of a good message is one more malformed input.
TEST(LinkWire, CutMessagesAreRefused) {
    const std::string whole = encode(keys_message());
    // Runs from the empty string to all but the last byte. The closing brace comes last, so each
    // cut leaves the object open.
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(decode(whole.substr(0, n))) << n;
    EXPECT_TRUE(decode(whole));
}

// A later version may add fields; this one reads past them.
TEST(LinkWire, UnknownFieldsAreIgnored) {
    auto got = decode(keys_with([](json& j) { j["colour"] = {1, 2, 3}; }));
    ASSERT_TRUE(got);
    // The known fields are still read, not just the message accepted.
    EXPECT_EQ(got->text, keys_message().text);
}

}  // namespace
}  // namespace torvel::link
