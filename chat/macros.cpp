/*
 * Holds a table of macro texts for each language and hands out the one for the caller's language.
 * The built-in texts stand unless the configuration names a file, which is read once, on the first
 * call of either public function. Its lines are checked one by one and gathered in fresh lists,
 * which replace the built-in tables only after the whole file has passed.
 */
#include "chat/macros.h"

#include <fstream>

#include "common/config.h"
#include "host/terminal/charset.h"

namespace torvel {
namespace {

// Room for the caller's name and the stars around it on an 80-column line.
constexpr std::size_t kMacroMax = 40;

struct Tables {
    std::vector<Macro> german = {
        {'1', " : Sado Maso Schuppen ;-)"},        {'2', " : Mumpfle und die wilden Wuppels"},
        {'3', " : BIIIIIEEEEEERRRRR !!!"},          {'4', " : grooowwwwwlllll"},
        {'5', " : KREISCH"},                        {'N', " : Obernase !!"},
        {'n', " : Nase !!"},                        {'R', " : A RUH ISCH, sagradi !!!"},
        {'r', " : Ruhe !!!"},                       {'T', " : Dudu-Box, was sonst ? ;-)"},
        {'t', " [Team Vo]"},
    };
    std::vector<Macro> english = {
        {'1', " : Sado Maso Schuppen ;-)"},        {'2', " : Mumpfle and the wild Wuppels"},
        {'3', " : BIIIIIEEEEEERRRRR !!!"},          {'4', " : grooowwwwwlllll"},
        {'5', " : KREISCH"},                        {'N', " : wanna have fun ? "},
        {'n', " : Nose !!"},                        {'R', " : A RUH ISCH, sagradi !!!"},
        {'r', " : Shut down !!!"},                  {'T', " : Dudu-BBS, what else ? ;-)"},
        {'t', " [Team Vo]"},
    };
    bool loaded = false;
};

Tables& tables() {
    static Tables t;
    return t;
}

// One line of the file: "de KEY TEXT" or "en KEY TEXT"; empty when it is good.
std::string take_line(const std::string& line, std::vector<Macro>& german, std::vector<Macro>& english) {
    // Six bytes is the shortest good line: "de 1 x" has the key at index 3, a blank at 4 and the
    // text from 5.
    if (line.size() < 6 || (line.compare(0, 3, "de ") != 0 && line.compare(0, 3, "en ") != 0))
        return "not a macro: de or en, the key, a blank and the text";
    const char key = line[3];
    if (key <= ' ' || key > '~' || line[4] != ' ') return "the key is one printable character, then a blank";
    // Converted before it is measured, so an umlaut, two bytes in UTF-8, counts as one character
    // towards kMacroMax.
    std::string text = utf8_to_cp437(line.substr(5));
    if (text.empty() || text.size() > kMacroMax)
        return "a macro's text has 1 to " + std::to_string(kMacroMax) + " characters";
    // Unsigned, so that CP437 letters from 128 up do not count as negative and fail the test for
    // control characters.
    for (unsigned char c : text)
        if (c < 32 || c == 127) return "a macro's text has no control characters";
    std::vector<Macro>& table = line[0] == 'd' ? german : english;
    // Only this file's earlier lines in the same language count: a key may repeat a built-in one,
    // and 'r' and 'R' differ.
    for (const Macro& m : table)
        if (m.key == key) return std::string("the key ") + key + " twice";
    table.push_back({key, std::move(text)});
    return {};
}

}  // namespace

// Returns an empty string when all is well, else what is wrong. Only the first call can report an
// error, and macro_table drops the result, so a caller that wants the message must call this
// first.
std::string load_macro_tables() {
    Tables& t = tables();
    if (t.loaded) return {};
    t.loaded = true;
    const auto& path = configuration().macros;
    if (!path) return {};
    std::ifstream file(*path);
    if (!file) return *path + ": cannot be read";
    std::vector<Macro> german, english;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (std::string why = take_line(line, german, english); !why.empty())
            return *path + ":" + std::to_string(number) + ": " + why;
    }
    // A language the file leaves out keeps its built-in table.
    if (!german.empty()) t.german = std::move(german);
    // The whole table is replaced, not merged: a file with a single "en" line leaves one English
    // macro.
    if (!english.empty()) t.english = std::move(english);
    return {};
}

std::span<const Macro> macro_table(Language language) {
    load_macro_tables();
    return language == Language::English ? std::span<const Macro>(tables().english)
                                         : std::span<const Macro>(tables().german);
}

}  // namespace torvel
