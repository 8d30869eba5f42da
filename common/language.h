// Every text with two versions is picked by Language where it is used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvel {

enum class Language { German, English };

// English when the first argument begins with a lower-case "e"; German otherwise.
inline Language language_from_args(const std::vector<std::string>& args) {
    return !args.empty() && !args[0].empty() && args[0][0] == 'e' ? Language::English
                                                                   : Language::German;
}

// A text in both languages, held side by side.
struct Text {
    std::string_view english;
    std::string_view german;
    std::string_view operator()(Language language) const {
        return language == Language::English ? english : german;
    }
};

}  // namespace torvel
