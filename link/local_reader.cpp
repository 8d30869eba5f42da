#include "link/local_reader.h"

#include <cerrno>
#include <utility>

#include "common/drop_files.h"
#include "common/node.h"
#include "host/terminal/charset.h"
#include "link/wire.h"

namespace torvel::link {
namespace {

constexpr unsigned char kLineFeed = 10, kEnter = 13;
// A join or macro line longer than this is not one a node writes.
constexpr std::size_t kMaxElement = 1024;
constexpr std::size_t kReadPerPoll = 64 * 1024;

constexpr std::string_view kJoinSuffixes[] = {" is already in chat", " ist auch da ;-) "};

// The name in a join line, if the element is one.
std::optional<std::string_view> joined_name(std::string_view element) {
    for (std::string_view suffix : kJoinSuffixes)
        if (element.size() > suffix.size() && element.ends_with(suffix))
            return element.substr(0, element.size() - suffix.size());
    return std::nullopt;
}

// What the network takes as a name: no control bytes, and short enough
// in UTF-8, where a code page 437 byte may take three.
std::string name_for_network(std::string_view text) {
    std::string kept;
    for (unsigned char c : text)
        if (c >= 32 && c != 127) kept += static_cast<char>(c);
    while (cp437_to_utf8(kept).size() > kMaxCallerName) kept.pop_back();
    return kept;
}

}  // namespace

TranscriptParser::TranscriptParser(int node, std::string name) : node_(node), name_(std::move(name)) {}

std::vector<LocalEvent> TranscriptParser::feed(std::string_view bytes) {
    std::vector<LocalEvent> out;
    for (char c : bytes) take(static_cast<unsigned char>(c), out);
    return out;
}

// As a reading node does: a 10 that does not follow Enter opens or closes
// a join, header or macro line; everything else was typed.
void TranscriptParser::take(unsigned char byte, std::vector<LocalEvent>& out) {
    if (std::exchange(after_enter_, false) && byte == kLineFeed) return;
    if (in_element_) {
        if (byte == kLineFeed) {
            end_element(out);
            return;
        }
        if (byte != kEnter && element_.size() < kMaxElement) {
            element_ += static_cast<char>(byte);
            return;
        }
        // No element holds an Enter or runs this long: a stray 10 came
        // before what was typed.
        in_element_ = false;
        typed(std::exchange(element_, {}), out);
    }
    if (byte == kLineFeed) {
        in_element_ = true;
    } else if (byte == kEnter) {
        after_enter_ = true;
        out.push_back({LocalEvent::Kind::LineDone, node_, name_, {}});
    } else {
        typed(std::string_view(reinterpret_cast<const char*>(&byte), 1), out);
    }
}

void TranscriptParser::end_element(std::vector<LocalEvent>& out) {
    in_element_ = false;
    const std::string element = std::exchange(element_, {});
    if (element.empty()) return;
    if (joined_name(element)) {
        if (!std::exchange(joined_, true)) out.push_back({LocalEvent::Kind::Joined, node_, name_, {}});
        return;
    }
    const std::string_view e = element;
    const std::string head = "*** " + name_;
    if (e.size() >= head.size() + 4 && e.starts_with(head) && e.ends_with(" ***")) {
        std::string_view text = e.substr(head.size(), e.size() - head.size() - 4);
        if (!text.empty()) out.push_back({LocalEvent::Kind::Action, node_, name_, std::string(text)});
        return;
    }
    typed(element, out);
}

void TranscriptParser::typed(std::string_view bytes, std::vector<LocalEvent>& out) {
    if (bytes.empty()) return;
    if (out.empty() || out.back().kind != LocalEvent::Kind::Keys)
        out.push_back({LocalEvent::Kind::Keys, node_, name_, {}});
    out.back().bytes += bytes;
}

LocalReader::LocalReader(const DropDir& drop, int own_node) : drop_(drop), own_node_(own_node) {}

std::vector<LocalEvent> LocalReader::poll() {
    std::vector<LocalEvent> out;
    more_ = false;
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node)
        if (node != own_node_) poll_node(node, first_, out);
    first_ = false;
    return out;
}

void LocalReader::poll_node(int node, bool first, std::vector<LocalEvent>& out) {
    auto known = nodes_.find(node);
    bool transient = false;
    File file = drop_.open_for_reading(drop_file_path(drop_, DropFile::Transcript, node), &transient);
    if (!file && transient) return;  // still there, most likely: look again next time
    std::optional<FileIdentity> id = file ? identify(file) : std::nullopt;
    if (file && !id) return;
    if (known != nodes_.end()) {
        Node& state = known->second;
        if (id && state.identity->same_file(*id) && id->size >= state.position) {
            read_node(node, file, *id, false, out);
            return;
        }
        out.push_back({LocalEvent::Kind::Left, node, state.name, {}});
        nodes_.erase(known);
    }
    if (id) read_node(node, file, *id, first, out);
}

// A transcript seen for the first time is a caller joining; the bridge's
// first look skips what was said before it came, as a node joining does.
void LocalReader::read_node(int node, File& file, const FileIdentity& id, bool first,
                            std::vector<LocalEvent>& out) {
    auto [it, added] = nodes_.try_emplace(node);
    Node& state = it->second;
    if (added) {
        // Headers and macro lines hold the name as the node has it.
        const std::string name = caller_name(node, file);
        state.name = name_for_network(name);
        if (state.name.empty()) state.name = "Node " + std::to_string(node);
        state.identity = id;
        state.position = first ? id.size : 0;
        state.parser.emplace(node, name);
        out.push_back({LocalEvent::Kind::Joined, node, state.name, {}});
    }
    std::string chunk = file.read_at(state.position, kReadPerPoll);
    state.position += chunk.size();
    more_ = more_ || chunk.size() == kReadPerPoll;
    // A zero byte is never written; one that appears anyway is passed over.
    std::erase(chunk, '\0');
    for (LocalEvent& event : state.parser->feed(chunk)) {
        if (event.kind == LocalEvent::Kind::Joined) continue;
        event.name = state.name;
        out.push_back(std::move(event));
    }
}

// The presence file's, else the join line's: the chat writes its presence
// first, but a file anyone may have put there is not to be relied on.
std::string LocalReader::caller_name(int node, File& transcript) const {
    auto presence = drop_.read_file(drop_file_path(drop_, DropFile::Presence, node), kMaxElement);
    if (presence && !presence->empty() && presence->front() != '\n')
        return presence->substr(0, presence->find('\n'));
    std::string head = transcript.read_at(0, kMaxElement + 2);
    if (!head.starts_with('\n')) return {};
    std::string_view element = std::string_view(head).substr(1);
    auto end = element.find('\n');
    if (end == std::string_view::npos) return {};
    return std::string(joined_name(element.substr(0, end)).value_or(std::string_view()));
}

}  // namespace torvel::link
