// Code page 437, the bytes every extension speaks, and UTF-8, what most
// terminals speak today. The tables come from glibc's iconv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvel {

enum class Charset { Cp437, Utf8 };

// The UTF-8 form of one code page 437 byte.
std::string_view cp437_char_as_utf8(unsigned char byte);
std::string cp437_to_utf8(std::string_view cp437);
// The code page 437 byte for a Unicode character, if it has one.
std::optional<unsigned char> unicode_to_cp437(char32_t code);
// Characters without a code page 437 form are dropped; invalid UTF-8
// bytes are taken as code page 437 bytes, since that is what they most
// likely were.
std::string utf8_to_cp437(std::string_view utf8);
// The same for text from afar, which must stay valid: a character without
// a code page 437 form becomes `missing`, and so does invalid UTF-8.
std::string utf8_to_cp437(std::string_view utf8, char missing);
bool is_valid_utf8(std::string_view text);
// Code page 437 has a small letter for each of its Latin capitals.
unsigned char cp437_lower(unsigned char c);

// The charset probe prints one two-byte UTF-8 character: a UTF-8 terminal
// moves one column, a code page 437 (or any 8-bit) terminal two.
std::optional<Charset> charset_from_columns(int before, int after);

// The locale's charset: UTF-8 or not.
bool locale_is_utf8();

// Collects UTF-8 bytes one at a time into characters.
class Utf8Decoder {
public:
    // The character once its last byte has come, else nothing. A byte that
    // cannot continue a sequence restarts it.
    std::optional<char32_t> feed(unsigned char byte);
    bool in_sequence() const { return remaining_ > 0; }

private:
    char32_t code_ = 0;
    int remaining_ = 0;
    int length_ = 1;  // of the character begun
};

}  // namespace torvel
