// Bytes from the caller's terminal into keys, and code page 437 out.
#include <gtest/gtest.h>

#include "host/terminal/charset.h"
#include "host/terminal/key_decoder.h"
#include "host/print_format.h"

namespace torvel {
namespace {

using namespace std::string_literals;

// Checks how bytes from a terminal become key codes, how text passes between code page 437 and
// UTF-8, and how values are put into print formats. The decoder has no clock of its own: feed() is
// told when bytes came and take() what time it is now. This helper feeds everything at 0 and reads
// at a moment when a waiting Escape or unfinished character has had its time, so leftovers come
// out as keys too. A 0 from take() means no key and ends the loop. Tests about the waiting itself
// use the decoder directly.
std::vector<int> keys_of(std::string_view bytes, Charset charset, std::int64_t later_ms = 1000) {
    KeyDecoder decoder(charset);
    decoder.feed(bytes, 0);
    std::vector<int> keys;
    while (int key = decoder.take(later_ms)) keys.push_back(key);
    return keys;
}

// The bytes are a std::string so that they can hold a NUL. Such rows need the s suffix on their
// literal, as a plain literal would be cut at the first NUL.
struct KeyCase {
    const char* name;
    std::string bytes;
    Charset charset;
    std::vector<int> keys;
};

// The two charsets differ in what becomes of a character without a code page 437 form: UTF-8 mode
// drops it, while code page 437 mode hands out its bytes one by one. Where there is a form, both
// give a single key: C3 BC is U+00FC, which is 0x81.
TEST(KeyDecoder, TurnsTerminalBytesIntoKeys) {
    // Some literals are split, as in "\xAC" "e", because a hex escape takes in every hex digit
    // that follows it, and a, b, c, d, e and f are hex digits.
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
        // Found by fuzzing: overlong forms of control codes are no keys.
        {"overlong NUL in UTF-8", "\x01\xC0\x80" "a", Charset::Utf8, {1, 'a'}},
        {"overlong Escape in UTF-8", "\xC0\x9B" "a", Charset::Utf8, {'a'}},
        {"overlong Enter in UTF-8", "\xE0\x80\x8D" "a", Charset::Utf8, {'a'}},
        // A code page 437 door behind a BBS that passes a UTF-8 caller's
        // bytes on as they are.
        {"umlauts in UTF-8 under code page 437", "\xC3\xBC\xC3\xA4\xC3\x9F", Charset::Cp437,
         {0x81, 0x84, 0xE1}},
        {"box drawing in UTF-8 under code page 437", "\xE2\x94\x80", Charset::Cp437, {0xC4}},
        // Without a code page 437 form the bytes are taken as typed: a code
        // page 437 caller's fast "\xE1\x8E\x99" is valid UTF-8 for U+1399.
        {"code page 437 text that looks like UTF-8", "x\xE1\x8E\x99x", Charset::Cp437,
         {'x', 0xE1, 0x8E, 0x99, 'x'}},
        {"euro sign under code page 437", "\xE2\x82\xAC" "e", Charset::Cp437, {0xE2, 0x82, 0xAC, 'e'}},
        {"four-byte character under code page 437", "\xF0\x9F\x98\x80x", Charset::Cp437,
         {0xF0, 0x9F, 0x98, 0x80, 'x'}},
        {"typed as code page 437", "\x84\x94\x81\xE1", Charset::Cp437, {0x84, 0x94, 0x81, 0xE1}},
        {"lone sharp s before a space", "Fu\xE1 x", Charset::Cp437, {'F', 'u', 0xE1, ' ', 'x'}},
        {"lone sharp s before a letter", "Stra\xE1" "e", Charset::Cp437, {'S', 't', 'r', 'a', 0xE1, 'e'}},
        {"lone continuation byte", "\xBC", Charset::Cp437, {0xBC}},
        {"broken sequence, then a new one", "\xE2\x94\xC3\xBC", Charset::Cp437, {0xE2, 0x94, 0x81}},
        {"two lead bytes", "\xC3\xC3\xBC", Charset::Cp437, {0xC3, 0x81}},
        {"overlong two-byte form", "\xC0\xAF", Charset::Cp437, {0xC0, 0xAF}},
        {"overlong three-byte form", "\xE0\x80\xAF", Charset::Cp437, {0xE0, 0x80, 0xAF}},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", Charset::Cp437, {0xF0, 0x80, 0x80, 0xAF}},
        {"surrogate", "\xED\xA0\x80", Charset::Cp437, {0xED, 0xA0, 0x80}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", Charset::Cp437, {0xF4, 0x90, 0x80, 0x80}},
        {"no lead byte above F4", "\xF5\x80", Charset::Cp437, {0xF5, 0x80}},
        {"Enter around a character", "\r\xC3\xBC\r\n", Charset::Cp437, {13, 0x81, 13}},
        {"Enter breaks a sequence", "\xC3\r\n\xBC", Charset::Cp437, {0xC3, 13, 0xBC}},
        {"Escape sequence breaks a sequence", "\xC3\x1b[A\xBC", Charset::Cp437, {0xC3, 0xBC}},
        {"lone Escape before a character", "\x1b\xC3\xBC", Charset::Cp437, {27, 0x81}},
        {"DEL breaks a sequence", "\xC3\x7f", Charset::Cp437, {0xC3, 8}},
        {"NUL breaks a sequence", "\xC3\0\xBC"s, Charset::Cp437, {0xC3, 0xBC}},
    };
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it.
    for (const KeyCase& c : cases) EXPECT_EQ(keys_of(c.bytes, c.charset), c.keys) << c.name;
}

TEST(KeyDecoder, LoneEscapeWaitsUntilNothingFollowed) {
    KeyDecoder decoder(Charset::Utf8);
    decoder.feed("\x1b", 100);
    EXPECT_EQ(decoder.take(100), 0);
    // One millisecond short of the wait, an escape sequence could still follow, so there is no key
    // yet.
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs - 1), 0);
    // The deadline is a moment, not a length of time: when the byte came plus the wait.
    EXPECT_EQ(decoder.pending_deadline(), 100 + KeyDecoder::kLoneEscapeMs);
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs), 27);
    // The Escape was used up by the take before; it is not handed out twice.
    EXPECT_EQ(decoder.take(10'000), 0);
}

// What counts is the gap between the two feeds, not when take() is called. All three bytes are
// already in when the first key is taken, yet the Escape had run out its time before the bracket
// came, so they don't join into an arrow key.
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
    // The bracket comes within the wait and so joins the Escape; from then on the sequence is held
    // until its last byte, and nothing of it becomes a key.
    decoder.feed("[", 10);
    decoder.feed("A", 20);
    EXPECT_EQ(decoder.take(1000), 0);
    decoder.feed("\xC3", 30);
    // Half a character gives no key and is not thrown away either: the BC that follows completes
    // it to 0x81.
    EXPECT_EQ(decoder.take(1000), 0);
    decoder.feed("\xBC", 40);
    EXPECT_EQ(decoder.take(1000), 0x81);
}

TEST(KeyDecoder, CharacterSplitAcrossReadsIsOneKeyInCodePage437) {
    KeyDecoder decoder(Charset::Cp437);
    decoder.feed("\xE2", 0);
    decoder.feed("\x94", 10);
    EXPECT_EQ(decoder.take(20), 0);
    // Bytes that still wait for the rest of their character don't count as keys.
    EXPECT_FALSE(decoder.has_keys());
    decoder.feed("\x80", 20);
    EXPECT_TRUE(decoder.has_keys());
    // E2 94 80 is U+2500, the horizontal line, which is C4 in code page 437. It is ready with its
    // last byte, without any waiting.
    EXPECT_EQ(decoder.take(20), 0xC4);
    EXPECT_EQ(decoder.pending_deadline(), -1);
}

TEST(KeyDecoder, UnfinishedCharacterBecomesCodePage437BytesAtTheDeadline) {
    KeyDecoder decoder(Charset::Cp437);
    // The u is finished at once. E1 is the sharp s in code page 437 but also a lead byte of
    // three-byte UTF-8, so only time can tell which was meant.
    decoder.feed("u\xE1", 100);
    EXPECT_EQ(decoder.take(100), 'u');
    EXPECT_EQ(decoder.pending_deadline(), 100 + KeyDecoder::kLoneEscapeMs);
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs - 1), 0);
    EXPECT_EQ(decoder.take(100 + KeyDecoder::kLoneEscapeMs), 0xE1);
    // With nothing left waiting, -1 says there is no deadline.
    EXPECT_EQ(decoder.pending_deadline(), -1);
    EXPECT_EQ(decoder.take(10'000), 0);
}

TEST(KeyDecoder, ContinuationArrivingAfterTheDeadlineIsAKeyOfItsOwn) {
    KeyDecoder decoder(Charset::Cp437);
    decoder.feed("\xC3", 0);
    // Arriving exactly at the deadline is already too late. One pair in time would be the single
    // key 0x81; here it is two keys, C3 and BC.
    decoder.feed("\xBC", KeyDecoder::kLoneEscapeMs);
    EXPECT_EQ(decoder.take(KeyDecoder::kLoneEscapeMs), 0xC3);
    EXPECT_EQ(decoder.take(KeyDecoder::kLoneEscapeMs), 0xBC);
}

// In UTF-8 mode an unfinished piece has no second reading as typed bytes, so no amount of time
// makes it a key, and there is no moment to wake up for.
TEST(KeyDecoder, UnfinishedUtf8InUtf8ModeWaitsForNoDeadline) {
    KeyDecoder decoder(Charset::Utf8);
    decoder.feed("\xC3", 0);
    EXPECT_EQ(decoder.pending_deadline(), -1);
    EXPECT_EQ(decoder.take(10'000), 0);
}

// After the end of input nothing can follow, so what was held back is settled without waiting. An
// Escape and the bytes of a broken character become keys, while a key sequence that was cut off is
// still dropped.
TEST(KeyDecoder, EndOfInputTurnsWhatWaitsIntoKeysAtOnce) {
    const KeyCase cases[] = {
        {"lone Escape", "a\x1b", Charset::Utf8, {'a', 27}},
        {"lone Escape in code page 437", "a\x1b", Charset::Cp437, {'a', 27}},
        {"unfinished character", "\xF0\x9F\x98", Charset::Cp437, {0xF0, 0x9F, 0x98}},
        {"lone sharp s", "Fu\xE1", Charset::Cp437, {'F', 'u', 0xE1}},
        {"key sequence cut off", "x\x1b[1", Charset::Utf8, {'x'}},
    };
    for (const KeyCase& c : cases) {
        KeyDecoder decoder(c.charset);
        decoder.feed(c.bytes, 0);
        decoder.end_of_input();
        EXPECT_EQ(decoder.pending_deadline(), -1) << c.name;
        std::vector<int> keys;
        // Still the moment it was typed: nothing has waited out its time.
        while (decoder.has_keys()) keys.push_back(decoder.take(0));
        // The keys must be the same as after a full wait, although take() was given the very time
        // of the feed.
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST(Charset, CodePage437ToUtf8) {
    EXPECT_EQ(cp437_to_utf8("0.16\xE1"), "0.16\xC3\x9F");
    EXPECT_EQ(cp437_to_utf8("zur\x81" "ck h\x84lt"), "zur\xC3\xBC" "ck h\xC3\xA4lt");
    // One byte each for the corners and line of a double frame becomes three bytes of UTF-8.
    EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB"), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");
    // Carriage return, line feed and backspace pass through unchanged; they steer the terminal and
    // are not turned into the pictures code page 437 has for them.
    EXPECT_EQ(cp437_to_utf8("a\r\n\b"), "a\r\n\b");
}

// A lone 0x81 is a continuation byte without a lead byte, so the last name cannot be UTF-8 and
// comes back as it was.
TEST(Charset, Utf8NamesBecomeCodePage437) {
    EXPECT_EQ(utf8_to_cp437("J\xC3\xBCrgen"), "J\x81rgen");
    EXPECT_EQ(utf8_to_cp437("Stra\xC3\x9F" "e"), "Stra\xE1" "e");
    // Not UTF-8 at all: most likely code page 437 already.
    EXPECT_EQ(utf8_to_cp437("J\x81rgen"), "J\x81rgen");
}

TEST(PrintFormat, ValuesNeverActAsFormats) {
    // The %s and %i inside the value are copied, not read as formats of their own.
    EXPECT_EQ(format_print("%s", {"100%s %i"}), "100%s %i");
    EXPECT_EQ(format_print("\n*** %s ***\n", {" : grins"}), "\n***  : grins ***\n");
    EXPECT_EQ(format_print("%c", {13}), "\r");
    // The number needs more than 16 bits; cut to those, 115200 would print as 49664.
    EXPECT_EQ(format_print("speed %i", {std::uint32_t{115200}}), "speed 115200");
    EXPECT_EQ(format_print("%i%%", {-5}), "-5%");
    // A format without a value left for it prints nothing, rather than reading past the list.
    EXPECT_EQ(format_print("%s and %s", {"one"}), "one and ");
}

}  // namespace
}  // namespace torvel
