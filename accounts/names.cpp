#include "accounts/names.h"

namespace torvel::accounts {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == 0xFF; }

bool is_ascii_punctuation(unsigned char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// CP437 has a small letter for each of its Latin capitals.
unsigned char lower(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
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

// Folded, each run of blanks one space, none at the start.
std::string folded_words(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    bool blank_pending = false;
    for (unsigned char c : cp437) {
        if (is_blank(c)) {
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending) out += ' ';
        blank_pending = false;
        out += static_cast<char>(lower(c));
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

}  // namespace torvel::accounts
