/*
 * Takes apart setting text that holds more than one value: a listen address and a list of words.
 */
#include "common/setting_rules.h"

#include <utility>

namespace torvel {

bool split_listen_address(const std::string& text, std::string& host, std::string& port) {
    // Splits at the last colon: "[::1]:8080" gives "[::1]" and "8080", then loses its brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string h = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;
    auto number = parse_number(p, 0, 65535);
    // The outputs are written after the last check, so a refused text leaves both as they were.
    if (!number) return false;
    // No address means the safe one, as with no --listen at all.
    host = h.empty() ? "127.0.0.1" : h;
    // Rewritten from the number: "0080" becomes "80".
    port = std::to_string(*number);
    return true;
}

std::vector<std::string> list_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added blank ends the last word too.
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    return words;
}

}  // namespace torvel
