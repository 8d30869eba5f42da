// Transcript exchange: every node appends its caller's text to its own
// transcript and polls the others' for bytes it has not shown yet.
#include <cerrno>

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

void Chat::create_transcript() {
    File file = host_.drop_dir().create(own_transcript_);
    file.write("\n" + host_.user_name() + std::string(kJoinLine(language_)));
}

void Chat::append_header() { write_own("\n*** " + host_.user_name() + " ***\n"); }

void Chat::send_macro(std::string_view text) {
    write_own("\n*** " + host_.user_name() + std::string(text) + " ***\n");
    host_.print_text("\n*** %s ***\n", text);
}

void Chat::colour_for_node(int node) {
    if (node == current_speaker_) return;
    current_speaker_ = node;
    if (node >= 1) host_.set_colour(node_colour(node));
}

void Chat::print_departure(int node) {
    host_.print_text(language_, kDeparture, node);
}

bool Chat::nothing_new(int node, const std::string& path) const {
    const ReadPosition& position = positions_[static_cast<std::size_t>(node)];
    auto id = identify(path);
    if (!id) return errno == ENOENT && position.offset == 0;
    return position.offset > 0 && id->size == position.offset && id->same_file(position.file);
}

std::optional<std::string> Chat::read_chunk(int node, std::size_t max) {
    ReadPosition& position = positions_[static_cast<std::size_t>(node)];
    const std::string path = transcript_path(node);
    // Most passes find nothing new: one look at the file tells, with no open.
    if (nothing_new(node, path)) return std::nullopt;
    bool transient = false;
    File reader = host_.drop_dir().open_for_reading(path, &transient);
    if (!reader) {
        // Only a transcript that is gone means its caller left; any other
        // failure is tried again on the next pass.
        if (!transient && position.offset > 0) {
            print_departure(node);
            position = ReadPosition{};
        }
        if (transient) scan_again_ = true;
        return std::nullopt;
    }
    FileIdentity id = identify(reader).value_or(FileIdentity{});
    bool replaced = position.offset > 0 && (!id.same_file(position.file) || id.size < position.offset);
    if (replaced) {
        // The caller left and came back between two passes.
        reader.close();
        print_departure(node);
        position = ReadPosition{};
        reader = host_.drop_dir().open_for_reading(path);
        if (!reader) return std::nullopt;
        id = identify(reader).value_or(FileIdentity{});
    }
    position.file = id;
    if (!reader.seek(position.offset)) return std::nullopt;
    std::string chunk = reader.read_some(max);
    reader.close();
    // A zero byte is never written; should one appear, reading stops there.
    chunk.resize(std::min(chunk.size(), chunk.find('\0')));
    if (chunk.empty()) return std::nullopt;
    colour_for_node(node);
    position.offset += chunk.size();
    return chunk;
}

void Chat::show_others() {
    // A scan that showed something may have left more behind; otherwise only
    // a change in the drop directory can bring new text.
    bool changed = changes_.take_changes();
    follow_drop_directory();
    if (!changed && !scan_again_) return;
    scan_again_ = false;
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node) {
        if (node == own_node_) continue;
        if (auto chunk = read_chunk(node)) {
            host_.print_text("%s", *chunk);
            scan_again_ = true;
        }
    }
}

void Chat::drain_backlogs() {
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node)
        while (read_chunk(node, 4096)) {
        }
}

}  // namespace torvel
