// Bytes from the caller's terminal into keys, and code page 437 out.
#include <gtest/gtest.h>

#include "host/charset.h"
#include "host/key_decoder.h"
#include "host/print_format.h"

namespace torvel {
namespace {

using namespace std::string_literals;

std::vector<int> keys_of(std::string_view bytes, Charset charset, std::int64_t later_ms = 1000) {
    KeyDecoder decoder(charset);
    decoder.feed(bytes, 0);
    std::vector<int> keys;
    while (int key = decoder.take(later_ms)) keys.push_back(key);
    return keys;
}

struct KeyCase {
    const char* name;
    std::string bytes;
    Charset charset;
    std::vector<int> keys;
};

TEST(KeyDecoder, TurnsTerminalBytesIntoKeys) {
    const KeyCase cases[] = {
        {"plain letters", "hi", Charset::Utf8, {'h', 'i'}},
        {"CR", "a\r", Charset::Utf8, {'a', 13}},
        {"CR LF", "a\r\nb", Charset::Utf8, {'a', 13, 'b'}},
        {"CR NUL", "a\r\0b"s, Charset::Cp437, {'a', 13, 'b'}},
        {"LF alone", "a\n", Charset::Utf8, {'a', 13}},
        {"two Enters", "\r\r", Charset::Utf8, {13, 13}},
        {"arrow keys", "\x1b[A\x1b[B\x1b[C\x1b[D", Charset::Utf8, {}},
        {"function key with parameters", "\x1b[15~x", Charset::Utf8, {'x'}},
        {"application cursor keys", "\x1bOAz", Charset::Utf8, {'z'}},
        {"lone Escape at the end", "a\x1b", Charset::Utf8, {'a', 27}},
        {"Escape then a letter", "\x1bq", Charset::Utf8, {27, 'q'}},
        {"DEL is Backspace", "\x7f", Charset::Utf8, {8}},
        {"umlauts in UTF-8", "\xC3\xBC\xC3\xA4\xC3\x9F", Charset::Utf8, {0x81, 0x84, 0xE1}},
        {"box drawing in UTF-8", "\xE2\x94\x80", Charset::Utf8, {0xC4}},
        {"no code page 437 form", "\xE2\x82\xAC" "e", Charset::Utf8, {'e'}},
        {"code page 437 bytes as they are", "\x81\x84", Charset::Cp437, {0x81, 0x84}},
        {"NUL is no key", "\0a"s, Charset::Utf8, {'a'}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(keys_of(c.bytes, c.charset), c.keys) << c.name;
}

TEST(KeyDecoder, LoneEscapeWaitsUntilNothingFollowed) {
    KeyDecoder decoder(Charset::Utf8);
    decoder.feed("\x1b", 100);
    EXPECT_EQ(decoder.take(100), 0);
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs - 1), 0);
    EXPECT_EQ(decoder.escape_deadline(), 100 + KeyDecoder::kLoneEscapeMs);
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs), 27);
    EXPECT_EQ(decoder.take(10'000), 0);
}

TEST(KeyDecoder, EscapeLeftAloneIsAKeyEvenWhenABracketFollowsLater) {
    KeyDecoder decoder(Charset::Utf8);
    decoder.feed("\x1b", 0);
    decoder.feed("[A", KeyDecoder::kLoneEscapeMs + 500);
    EXPECT_EQ(decoder.take(KeyDecoder::kLoneEscapeMs + 500), 27);
    EXPECT_EQ(decoder.take(KeyDecoder::kLoneEscapeMs + 500), '[');
    EXPECT_EQ(decoder.take(KeyDecoder::kLoneEscapeMs + 500), 'A');
}

TEST(KeyDecoder, SequenceSplitAcrossReadsIsStillSwallowed) {
    KeyDecoder decoder(Charset::Utf8);
    decoder.feed("\x1b", 0);
    decoder.feed("[", 10);
    decoder.feed("A", 20);
    EXPECT_EQ(decoder.take(1000), 0);
    decoder.feed("\xC3", 30);
    EXPECT_EQ(decoder.take(1000), 0);
    decoder.feed("\xBC", 40);
    EXPECT_EQ(decoder.take(1000), 0x81);
}

TEST(Charset, CodePage437ToUtf8) {
    EXPECT_EQ(cp437_to_utf8("0.16\xE1"), "0.16\xC3\x9F");
    EXPECT_EQ(cp437_to_utf8("zur\x81" "ck h\x84lt"), "zur\xC3\xBC" "ck h\xC3\xA4lt");
    EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB"), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");
    EXPECT_EQ(cp437_to_utf8("a\r\n\b"), "a\r\n\b");
}

TEST(Charset, Utf8NamesBecomeCodePage437) {
    EXPECT_EQ(utf8_to_cp437("J\xC3\xBCrgen"), "J\x81rgen");
    EXPECT_EQ(utf8_to_cp437("Stra\xC3\x9F" "e"), "Stra\xE1" "e");
    // Not UTF-8 at all: most likely code page 437 already.
    EXPECT_EQ(utf8_to_cp437("J\x81rgen"), "J\x81rgen");
}

TEST(PrintFormat, ValuesNeverActAsFormats) {
    EXPECT_EQ(format_print("%s", {"100%s %i"}), "100%s %i");
    EXPECT_EQ(format_print("\n*** %s ***\n", {" : grins"}), "\n***  : grins ***\n");
    EXPECT_EQ(format_print("%c", {13}), "\r");
    EXPECT_EQ(format_print("speed %i", {std::uint32_t{115200}}), "speed 115200");
    EXPECT_EQ(format_print("%i%%", {-5}), "-5%");
    EXPECT_EQ(format_print("%s and %s", {"one"}), "one and ");
}

}  // namespace
}  // namespace torvel
