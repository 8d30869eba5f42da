// The board's own callers as the bridge sees them: it reads the other
// nodes' transcripts as any node does and tells what each caller did.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_dir.h"
#include "common/file.h"

namespace torvel::link {

struct LocalEvent {
    enum class Kind {
        Joined,    // the caller is in the chat (also each one there when the bridge starts)
        Keys,      // `bytes` typed: code page 437, Backspace (8) included, no line ends
        LineDone,  // Enter
        Action,    // a macro line; `bytes` is its text after the caller's name
        Left,      // the transcript is gone
    };
    Kind kind = Kind::Keys;
    int node = 0;
    std::string name;  // code page 437, from the presence file, cut to what the network takes
    std::string bytes;
};

// One transcript's bytes, split anywhere, as events: its join line, speaker
// headers and macro lines told from what was typed. Pure.
class TranscriptParser {
public:
    TranscriptParser(int node, std::string name);
    std::vector<LocalEvent> feed(std::string_view bytes);

private:
    void take(unsigned char byte, std::vector<LocalEvent>& out);
    void end_element(std::vector<LocalEvent>& out);
    void typed(std::string_view bytes, std::vector<LocalEvent>& out);

    int node_;
    std::string name_;
    bool joined_ = false;       // the join line came; a second one is nothing
    bool after_enter_ = false;  // the 10 after 13 is still to come
    bool in_element_ = false;   // between the 10s of a join, header or macro line
    std::string element_;
};

// Reads nodes 1 to 12 but its own, each from where it stopped. The first
// pass skips what was written before it, as a node joining does, and tells
// who is in the chat.
class LocalReader {
public:
    LocalReader(const DropDir& drop, int own_node);
    std::vector<LocalEvent> poll();
    // A transcript had more than one poll reads: poll again without waiting
    // for a change.
    bool more() const { return more_; }

private:
    struct Node {
        std::uint64_t position = 0;
        std::optional<FileIdentity> identity;
        std::optional<TranscriptParser> parser;
        std::string name;
    };
    void poll_node(int node, bool first, std::vector<LocalEvent>& out);
    void read_node(int node, File& file, const FileIdentity& id, bool first, std::vector<LocalEvent>& out);
    std::string caller_name(int node, File& transcript) const;

    const DropDir& drop_;
    int own_node_;
    std::map<int, Node> nodes_;
    bool first_ = true;
    bool more_ = false;
};

}  // namespace torvel::link
