// A private message file as vogmsg finds it in the drop directory: any
// bytes, from our own vommsg or from anyone who can write there.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/drop_dir.h"
#include "host/scripted_host.h"
#include "messages/messages.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Writes the input into a drop directory as the message file from node 2 to node 1, has a scripted
// host deliver it, and compares the host's output with text worked out here from the same bytes.
// The line splitter is checked by itself first, because the expected text is built with it.
constexpr int kSender = 2;
constexpr int kRecipient = 1;

void check_lines_cover(std::string_view text) {
    std::vector<std::string> lines = torvel::split_lines_keeping_ends(text);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(!lines[i].empty());
        std::size_t end = lines[i].find('\n');
        // Only the last piece may lack a newline, and a newline may stand only at a piece's end:
        // "a\n\nb" must give "a\n", "\n" and "b".
        FUZZ_CHECK(end == std::string::npos ? i + 1 == lines.size() : end == lines[i].size() - 1);
        joined += lines[i];
    }
    FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    check_lines_cover(content);

    torvel::DropDir drop(torvel::fuzz::drop_dir());
    const std::string path = *torvel::message_path(drop, kSender, kRecipient);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    torvel::ScriptedHost host(kRecipient, "Anna", drop);
    torvel::deliver_messages(host, torvel::Language::English);

    // Cut before splitting, since bytes past the limit must not reach the caller even in the
    // middle of a line.
    std::vector<std::string> lines =
        torvel::split_lines_keeping_ends(std::string_view(content).substr(0, torvel::kMessageFileMax));
    std::string shown;
    // The first line is the heading and the second the text; further lines are not shown, and an
    // empty file shows nothing.
    if (!lines.empty())
        shown = "\n*** Message from " + lines[0] + "\n" + (lines.size() > 1 ? lines[1] : "") + "\n";
    FUZZ_CHECK(host.output == shown);
    FUZZ_CHECK(!torvel::identify(path));
    return 0;
}
