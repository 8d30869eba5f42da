/*
 * Converts text between code page 437 and UTF-8 in both directions. A table of the UTF-8 form of
 * each byte is built once through iconv, and the map back from Unicode is derived from that table,
 * so the two directions agree. Text bound for code page 437 is first checked as a whole, then
 * decoded byte by byte with Utf8Decoder and looked up character by character.
 */
#include "host/terminal/charset.h"

#include <array>
#include <clocale>
#include <iconv.h>
#include <langinfo.h>
#include <string.h>
#include <unordered_map>

namespace torvel {
namespace {

struct Tables {
    std::array<std::string, 256> to_utf8;
    std::unordered_map<char32_t, unsigned char> from_unicode;

    Tables() {
        iconv_t cd = ::iconv_open("UTF-8", "CP437");
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            char out[8] = {};
            // iconv moves outp past what it wrote, so out to outp is exactly the character's
            // bytes; byte 0 thus becomes a string holding one NUL rather than an empty one.
            char* inp = &in;
            char* outp = out;
            std::size_t inleft = 1, outleft = sizeof out;
            if (cd != reinterpret_cast<iconv_t>(-1) &&
                ::iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1))
                to_utf8[b].assign(out, outp);
            else
                to_utf8[b] = b < 0x80 ? std::string(1, static_cast<char>(b)) : "?";
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
        // Downwards, so the lowest byte wins where several share a character: without a converter
        // 0x80 to 0xFF all read "?", yet '?' still ends up mapped to 0x3F.
        for (int b = 255; b >= 0; --b) {
            Utf8Decoder decoder;
            for (unsigned char u : to_utf8[b])
                if (auto code = decoder.feed(u)) from_unicode[*code] = static_cast<unsigned char>(b);
        }
    }
};

const Tables& tables() {
    // Built at the first call and kept until the program exits, which is what lets
    // cp437_char_as_utf8 hand out views into it.
    static const Tables instance;
    return instance;
}

}  // namespace

std::string_view cp437_char_as_utf8(unsigned char byte) { return tables().to_utf8[byte]; }

std::string cp437_to_utf8(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (unsigned char b : cp437) out += cp437_char_as_utf8(b);
    return out;
}

std::optional<unsigned char> unicode_to_cp437(char32_t code) {
    const auto& map = tables().from_unicode;
    auto it = map.find(code);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<Charset> charset_from_columns(int before, int after) {
    if (after - before == 1) return Charset::Utf8;
    if (after - before == 2) return Charset::Cp437;
    return std::nullopt;
}

// The decoder silently restarts on a broken sequence, so whether one was open must be noted before
// feeding. In E2 41 the second byte yields a good 'A', and just that note reveals the cut-off E2.
bool is_valid_utf8(std::string_view text) {
    Utf8Decoder decoder;
    for (unsigned char b : text) {
        bool continuing = decoder.in_sequence();
        auto code = decoder.feed(b);
        if (continuing && (b & 0xC0) != 0x80) return false;
        if (!code && !decoder.in_sequence()) return false;
    }
    return !decoder.in_sequence();
}

std::string utf8_to_cp437(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) return std::string(utf8);
    std::string out;
    Utf8Decoder decoder;
    for (unsigned char b : utf8)
        if (auto code = decoder.feed(b))
            if (auto byte = unicode_to_cp437(*code)) out += static_cast<char>(*byte);
    return out;
}

std::string utf8_to_cp437(std::string_view utf8, char missing) {
    std::string out;
    if (!is_valid_utf8(utf8)) {
        // Goes by bytes, not characters: one bad byte makes the whole text count as invalid, so C3
        // A9 FF becomes three times `missing`.
        for (unsigned char b : utf8) out += b < 0x80 ? static_cast<char>(b) : missing;
        return out;
    }
    Utf8Decoder decoder;
    for (unsigned char b : utf8)
        if (auto code = decoder.feed(b)) out += unicode_to_cp437(*code).value_or(static_cast<unsigned char>(missing));
    return out;
}

unsigned char cp437_lower(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    // The pairs have no common offset (0x80 to 0x87 is +7, 0x8E to 0x84 is -10), hence a list.
    switch (c) {
    case 0x80: return 0x87;  // Ç
    case 0x8E: return 0x84;  // Ä
    case 0x8F: return 0x86;  // Å
    case 0x90: return 0x82;  // É
    case 0x92: return 0x91;  // Æ
    case 0x99: return 0x94;  // Ö
    case 0x9A: return 0x81;  // Ü
    case 0xA5: return 0xA4;  // Ñ
    default: return c;
    }
}

bool locale_is_utf8() {
    // nl_langinfo reports on the locale in force, so the environment's must be set first; this
    // changes LC_CTYPE for the whole process.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "utf8") == 0);
}

std::optional<char32_t> Utf8Decoder::feed(unsigned char byte) {
    if (remaining_ > 0 && (byte & 0xC0) == 0x80) {
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        code_ = (code_ << 6) | (byte & 0x3F);
        if (--remaining_ > 0) return std::nullopt;
        // Overlong forms ("C0 80" for NUL, "C0 9B" for Escape) would smuggle
        // control codes past the checks on single bytes; surrogates and
        // what lies past U+10FFFF are no characters.
        static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        bool valid = code_ >= kShortest[length_] && code_ <= 0x10FFFF && !(code_ >= 0xD800 && code_ <= 0xDFFF);
        return valid ? std::optional<char32_t>(code_) : std::nullopt;
    }
    remaining_ = 0;
    if (byte < 0x80) return byte;
    if ((byte & 0xE0) == 0xC0) {
        code_ = byte & 0x1F;
        remaining_ = 1;
    } else if ((byte & 0xF0) == 0xE0) {
        code_ = byte & 0x0F;
        remaining_ = 2;
    } else if ((byte & 0xF8) == 0xF0) {
        code_ = byte & 0x07;
        remaining_ = 3;
    }
    // A stray continuation byte or one from 0xF8 up leaves remaining_ at 0, so nothing is begun.
    length_ = remaining_ + 1;
    return std::nullopt;
}

}  // namespace torvel
