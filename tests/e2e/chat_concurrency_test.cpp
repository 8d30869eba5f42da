// Several callers typing at the same time: every node must show every byte
// of every other node exactly once and in order.
#include <gtest/gtest.h>
#include <thread>

#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

// The text a node showed in another node's colour, from the first byte after
// `from` on, with that node's speaker headers taken out.
std::string text_in_colour(const std::string& screen, std::size_t from, char colour_digit,
                           const std::string& header) {
    std::string text;
    char colour = 0;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b') {
            std::size_t end = screen.find('m', i);
            if (end == std::string::npos) break;
            std::string sequence = screen.substr(i, end - i + 1);
            if (sequence.size() == 7 && sequence.compare(0, 5, "\x1b[0;3") == 0) colour = sequence[5];
            i = end;
            continue;
        }
        if (i >= from && colour == colour_digit) text += screen[i];
    }
    for (std::size_t at; (at = text.find(header)) != std::string::npos;) text.erase(at, header.size());
    return text;
}

TEST(ChatConcurrency, EveryByteOfEveryNodeArrivesOnceAndInOrder) {
    TempDir drop;
    const int kNodes = 4;
    const char kColourDigit[] = {0, '7', '6', '2', '1'};  // nodes 1 to 4
    std::vector<std::unique_ptr<PtyProcess>> nodes;
    std::vector<std::string> typed(kNodes + 1);
    for (int n = 1; n <= kNodes; ++n) {
        nodes.push_back(join_chat(drop, {n, "N" + std::to_string(n), true}));
        for (int i = 0; i < 240; ++i) typed[n] += static_cast<char>('a' + (i * 7 + n) % 26);
    }
    std::vector<std::size_t> marks;
    for (auto& node : nodes) {
        node->drain();
        marks.push_back(node->output_size());
    }
    // Bursts of a few keys at a time from every node, interleaved.
    for (std::size_t at = 0; at < typed[1].size(); at += 3) {
        for (int n = 1; n <= kNodes; ++n) nodes[n - 1]->write(typed[n].substr(at, 3));
        for (auto& node : nodes) node->drain();
        std::this_thread::sleep_for(2ms);
    }
    for (int viewer = 1; viewer <= kNodes; ++viewer) {
        for (int speaker = 1; speaker <= kNodes; ++speaker) {
            if (speaker == viewer) continue;
            SCOPED_TRACE("node " + std::to_string(viewer) + " showing node " + std::to_string(speaker));
            const std::string header = "\r\n*** N" + std::to_string(speaker) + " ***\r\n";
            auto deadline = std::chrono::steady_clock::now() + 20s;
            std::string seen;
            PtyProcess& screen = *nodes[viewer - 1];
            do {
                screen.settle(50ms);
                seen = text_in_colour(screen.output(), marks[viewer - 1], kColourDigit[speaker], header);
            } while (seen.size() < typed[speaker].size() && std::chrono::steady_clock::now() < deadline);
            EXPECT_EQ(seen, typed[speaker]);
        }
    }
}

}  // namespace
}  // namespace torvel::testing
