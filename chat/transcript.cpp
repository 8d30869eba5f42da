// Transcript exchange: every node appends its caller's text to its own
// transcript and polls the others' for bytes it has not shown yet.
#include <algorithm>
#include <cerrno>
#include <utility>

#include "chat/chat.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"

namespace torvel {
namespace {

constexpr Text kJoinLine{" is already in chat\n", " ist auch da ;-) \n"};
constexpr Text kDeparture{"\n...user at line %i left TORVEL...\n",
                          "\n...auf Line %i hat uns grad einer verlassen...\n"};

}  // namespace

int node_colour(int node) {
    static constexpr int kColours[8] = {0, 7, 3, 2, 4, 6, 1, 5};
    while (node > 7) node -= 7;
    return node >= 1 ? kColours[node] : 0;
}

std::string Chat::transcript_path(int node) const {
    return drop_file_path(host_.drop_dir(), DropFile::Transcript, node);
}

void Chat::write_own(std::string_view bytes) {
    File file = host_.drop_dir().open_for_append(own_transcript_);
    file.write(bytes);
}

// The keys of one burst go in one write: a single append for the readers
// to find, and nothing typed is lost if the session ends meanwhile.
void Chat::write_typed() {
    if (typed_.empty()) return;
    write_own(std::exchange(typed_, {}));
}

void Chat::create_transcript() {
    File file = host_.drop_dir().create(own_transcript_);
    file.write("\n" + host_.user_name() + std::string(kJoinLine(language_)));
}

void Chat::append_header() { typed_ += "\n*** " + host_.user_name() + " ***\n"; }

void Chat::send_macro(std::string_view text) {
    write_own("\n*** " + host_.user_name() + std::string(text) + " ***\n");
    if (tidy())
        show_line("*** " + std::string(text) + " ***", node_colour(own_node_));
    else
        host_.print_text("\n*** %s ***\n", text);
}

// The tidy view colours each line itself: the speaker still changes, the
// terminal's colour does not.
void Chat::colour_for_node(int node) {
    if (node == current_speaker_) return;
    current_speaker_ = node;
    if (node >= 1 && !tidy()) host_.set_colour(node_colour(node));
}

void Chat::print_departure(int node) {
    speaker_names_[static_cast<std::size_t>(node)].clear();
    if (!tidy()) {
        host_.print_text(language_, kDeparture, node);
        return;
    }
    host_.write_screen(tidy_->depart(node));
    const std::string line = format_print(kDeparture(language_), {node});
    show_line(line.substr(1, line.size() - 2), node_colour(node));
}

// A pass reads a node's transcript only when the watch saw it change, or
// when more waits than one chunk took. Where the directory is not watched
// every pass looks, and the file is opened afresh each time: on a network
// file system only a new open sees what other machines appended (sizes
// from a look at the name may be cached for many seconds).
std::optional<std::string> Chat::read_chunk(int node, std::size_t max) {
    ReadPosition& p = position(node);
    // Our own is read only by the start-up drain; watching it would wake us
    // for every key we write.
    FileChange change = node == own_node_ ? FileChange::Unknown
                                          : host_.drop_file_change(transcript_names_[static_cast<std::size_t>(node)]);
    if (change == FileChange::None && !p.more && !p.retry) return std::nullopt;
    p.more = p.retry = false;
    if (change != FileChange::Written && !p.gone) check_name(node);
    if (p.gone) {
        // What its caller typed last is still theirs to show.
        if (auto rest = read_from_reader(node, max)) return rest;
        depart(node);
    }
    if (!p.reader && !open_reader(node)) return std::nullopt;
    auto chunk = read_from_reader(node, max);
    // Nothing new after a write: the file may have been cut short.
    if (!chunk && change == FileChange::Written) check_name(node);
    if (change == FileChange::Unknown) p.reader.close();
    return chunk;
}

// Whether the name still leads to the file being read, all of it. A file
// not kept open is compared with the one read before when it is opened.
void Chat::check_name(int node) {
    ReadPosition& p = position(node);
    if (!p.reader) return;
    auto id = identify(transcript_path(node));
    if (!id && errno != ENOENT) {
        p.retry = true;
        return;
    }
    if (!id || !id->same_file(p.file) || id->size < p.offset) p.gone = p.more = true;
}

bool Chat::open_reader(int node) {
    ReadPosition& p = position(node);
    bool transient = false;
    p.reader = host_.drop_dir().open_for_reading(transcript_path(node), &transient);
    if (!p.reader) {
        // Only a transcript that is gone means its caller left; any other
        // failure is tried again on the next pass.
        if (transient) p.retry = true;
        else if (p.offset > 0) depart(node);
        return false;
    }
    FileIdentity id = identify(p.reader).value_or(FileIdentity{});
    // The caller left and came back between two looks.
    if (p.offset > 0 && (!id.same_file(p.file) || id.size < p.offset)) {
        print_departure(node);
        p.offset = 0;
    }
    p.file = id;
    return true;
}

std::optional<std::string> Chat::read_from_reader(int node, std::size_t max) {
    ReadPosition& p = position(node);
    if (!p.reader) return std::nullopt;
    std::string chunk = p.reader.read_at(p.offset, max);
    // A zero byte is never written; should one appear, reading stops there.
    chunk.resize(std::min(chunk.size(), chunk.find('\0')));
    if (chunk.empty()) return std::nullopt;
    p.more = p.gone || chunk.size() == max;
    colour_for_node(node);
    p.offset += chunk.size();
    return chunk;
}

// The departure line once, for a transcript that is gone or was replaced;
// a replacement is then read from its start.
void Chat::depart(int node) {
    if (position(node).offset > 0) print_departure(node);
    position(node) = ReadPosition{};
}

bool Chat::show_others() {
    follow_drop_directory();
    bool more = false;
    retry_pending_ = false;
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node) {
        if (node == own_node_) continue;
        if (auto chunk = read_chunk(node)) show_chunk(node, *chunk);
        more = more || position(node).more;
        retry_pending_ = retry_pending_ || position(node).retry;
    }
    return more;
}

void Chat::drain_backlogs() {
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node)
        while (read_chunk(node, 4096)) {
        }
}

}  // namespace torvel
