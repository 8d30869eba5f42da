/*
 * Reduces a code page 437 name to a key, so that comparing two names is comparing two strings.
 * Words are folded first, then trailing punctuation is cut; the look-alike key starts from that
 * finished key and only swaps characters in it.
 */
#include "accounts/names.h"

#include "host/terminal/charset.h"

namespace torvel::accounts {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == 0xFF; }

bool is_ascii_punctuation(unsigned char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// Folded, each run of blanks one space, none at the start.
std::string folded_words(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    bool blank_pending = false;
    for (unsigned char c : cp437) {
        if (is_blank(c)) {
            // Blanks before the first word leave this false, and the space is written only once
            // another word follows, so neither end gets one.
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending) out += ' ';
        blank_pending = false;
        out += static_cast<char>(cp437_lower(c));
    }
    return out;
}

// "Anna !" loses both, "!!!" nothing.
void drop_trailing_punctuation(std::string& key) {
    std::size_t end = key.size();
    while (end > 0 && (key[end - 1] == ' ' || is_ascii_punctuation(static_cast<unsigned char>(key[end - 1]))))
        --end;
    if (end > 0) key.resize(end);
}

}  // namespace

std::string name_key(std::string_view cp437) {
    std::string key = folded_words(cp437);
    drop_trailing_punctuation(key);
    return key;
}

std::string lookalike_key(std::string_view cp437) {
    std::string key = name_key(cp437);
    // With "i" and "1" both made "l", "Bill" and "B1ll" share the key "blll".
    for (char& c : key) {
        if (c == '0')
            c = 'o';
        else if (c == '1' || c == 'i')
            c = 'l';
        else if (c == '5')
            c = 's';
    }
    return key;
}

}  // namespace torvel::accounts
