// The chat session: start-up, presence files, the poll loop, the caller's
// keys and leaving.
#include <algorithm>

#include "chat/chat.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"
#include "host/terminal/keys.h"
#include "host/node/node_record.h"

namespace torvel {
namespace {

constexpr std::string_view kBanner = "TORVEL-CHAT \xC4 multi-node chat for up to 12 lines";
constexpr Text kStarting{"\nstarting TORVEL-CHAT...\n", "\nstarte Dudu-CHAT...\n"};
constexpr Text kIntroScreen{"torvel2e", "torvel2"};
constexpr Text kInChat{"*** %s is in Chat\n", "*** %s ist im Chat\n"};
constexpr Text kMessageCheck{"vogmsg e", "vogmsg"};
constexpr std::uint32_t kLastKeysGraceMs = 250;
// How soon a transcript that could not be looked at is tried again.
constexpr int kRetryMs = 100;

bool remove_or_absent(const DropDir& drop, const std::string& path) {
    return drop.remove(path) || !identify(path);
}

}  // namespace

Chat::Chat(Host& host, Language language)
    : host_(host), language_(language), own_node_(host.node_number()), current_speaker_(host.node_number()) {
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node) {
        transcript_names_[static_cast<std::size_t>(node)] = drop_file_name(DropFile::Transcript, node);
        message_names_[static_cast<std::size_t>(node)] = message_file_name(node, own_node_);
    }
}

std::string Chat::presence_path(int node) const {
    return drop_file_path(host_.drop_dir(), DropFile::Presence, node);
}

void Chat::run() {
    start_chat();
    drain_backlogs();
    start_view();
    for (;;) poll_pass();
}

void Chat::start_chat() {
    own_transcript_ = transcript_path(own_node_);
    for (int i = 0; i < 4; ++i) host_.drop_dir().remove(own_transcript_);
    host_.print_text("\n%s", kBanner);
    host_.print_text("\n(version %s)", kVersion);
    host_.print_text("%s", kStarting(language_));
    host_.print_text("\n");
    host_.pause_ms(1000);
    current_speaker_ = own_node_;
    for (ReadPosition& p : positions_) p = ReadPosition{};
    host_.show_text_file(kIntroScreen(language_));
    host_.print_text("\n");
    remove_presence();
    sweep_dead_nodes();
    show_who();
    write_presence();
    create_transcript();
}

// A door killed with nobody left to tidy up leaves its files behind, and
// every later caller would be told its caller is in the chat.
bool Chat::node_is_dead(int node) const {
    auto record = read_node_record(host_.drop_dir(), node);
    return record && record->stale;
}

void Chat::sweep_dead_nodes() {
    const DropDir& drop = host_.drop_dir();
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node) {
        if (node == own_node_) continue;
        auto dead = read_node_record(drop, node);
        if (!dead || !dead->stale) continue;
        bool presence_gone = remove_or_absent(drop, presence_path(node));
        bool transcript_gone = remove_or_absent(drop, transcript_path(node));
        // The record goes last: while a file it left stays, the record
        // still tells that file's readers its caller is gone. A caller who
        // came onto the node meanwhile has a record of their own.
        auto now = read_node_record(drop, node);
        if (presence_gone && transcript_gone && now && now->pid == dead->pid &&
            now->process_start == dead->process_start)
            remove_node_record(drop, node);
    }
}

void Chat::show_who() {
    for (int node = kFirstScannedNode; node <= kLastScannedNode; ++node) {
        if (node == own_node_ || node_is_dead(node)) continue;
        auto text = host_.drop_dir().read_file(presence_path(node), kPresenceNameShown);
        if (!text || text->empty()) continue;
        std::string name = text->substr(0, text->find('\n'));
        host_.print_text(language_, kInChat, name);
    }
}

void Chat::write_presence() { host_.drop_dir().publish(presence_path(own_node_), host_.user_name()); }

// The drop directory was removed or moved away: the transcripts went with
// it, not their callers, so nobody is shown leaving. Once it is back, ours
// comes again with the caller's next key, and the presence file now.
void Chat::follow_drop_directory() {
    for (DropWatch::DirectoryEvent event : host_.take_drop_dir_events()) {
        if (event == DropWatch::DirectoryEvent::Removed)
            for (ReadPosition& p : positions_) p = ReadPosition{};
        else
            write_presence();
    }
}

void Chat::remove_presence() {
    for (int i = 0; i < 4; ++i) host_.drop_dir().remove(presence_path(own_node_));
}

// A message is shown by another program: in the tidy view it scrolls in
// with the finished lines.
void Chat::check_messages() {
    through_history([this] { host_.menu_function(60, kMessageCheck(language_)); });
}

// A pass after which nothing waits (no key, no text beyond what it showed)
// ends in a sleep until something can happen. The sleep stands for any
// number of quiet passes, which would have shown nothing: what wakes it is
// seen by the next pass. The passes up to the first message check never
// sleep, so the display starts on the third and messages waiting from
// before are shown on the 22nd.
void Chat::poll_pass() {
    follow_window();
    handle_keyboard();
    bool more = true;
    if (display_counter_ < 2)
        ++display_counter_;
    else
        more = show_others();
    note_message_changes();
    if (message_counter_ > 20 || message_arrived_) {
        check_messages_if_any();
        message_counter_ = 0;
        first_check_done_ = true;
    }
    ++message_counter_;
    slept_ = !more && first_check_done_ && host_.wait_for_activity(retry_pending_ ? kRetryMs : -1);
}

// Messages are checked on the 22nd pass and every 21st after, and at once
// on a pass that finds one arrived. Where the watch tells that none came
// since the last check, the check would show nothing and is left out.
void Chat::check_messages_if_any() {
    if (unchecked_messages_ == FileChange::None) return;
    check_messages();
    unchecked_messages_ = FileChange::None;
    message_arrived_ = false;
}

void Chat::note_message_changes() {
    FileChange change = message_change();
    unchecked_messages_ = std::max(unchecked_messages_, change);
    // The first answer tells of messages from before we came, which wait
    // for the first check. Unwatched, every look after a sleep is a timed
    // scan, and a message is looked for as a key is.
    if (messages_asked_)
        message_arrived_ = message_arrived_ || change == FileChange::Written || change == FileChange::Moved ||
                           (change == FileChange::Unknown && slept_);
    messages_asked_ = true;
}

// What became of any of the files a message for this node comes in.
FileChange Chat::message_change() {
    FileChange most = FileChange::None;
    for (int sender = kFirstScannedNode; sender <= kLastScannedNode; ++sender)
        most = std::max(most, host_.drop_file_change(message_names_[static_cast<std::size_t>(sender)]));
    return most;
}

void Chat::handle_keyboard() {
    int key = host_.poll_key();
    if (key == 0) return;
    if (key != '#' && key != kKeyEscape && current_speaker_ != own_node_) {
        append_header();
        colour_for_node(own_node_);
        if (!tidy()) host_.print_text("\n*** %s ***\n", host_.user_name());
    }
    while (key != 0) {
        if (key == kKeyEscape) {
            echo_key(key);
            leave_chat();
        }
        if (key == '#') {
            write_typed();
            echo_key(key);
            through_history([this] { command_menu(); });
            return;
        }
        // Kept before it is echoed: an echo may end the session.
        typed_ += static_cast<char>(key);
        if (key == kKeyEnter) typed_ += '\n';
        echo_key(key);
        key = host_.poll_key();
    }
    write_typed();
}

void Chat::leave_chat() {
    // Event 7 may arrive while an Escape is already being handled; the
    // second call then finishes the cleanup and ends the extension.
    if (!leaving_) {
        leaving_ = true;
        if (tidy()) host_.write_screen(tidy_->leave());
        host_.print_text("\nreturning to BBS...");
    }
    write_typed();
    // The other nodes take what was typed last before the transcript goes;
    // they are woken by its change, so a moment is enough.
    host_.pause_ms(kLastKeysGraceMs);
    // Each round deletes before it pauses, so the files are gone soon
    // even if the BBS kills us during the pauses.
    for (int i = 0; i < 50; ++i) {
        if (!own_transcript_.empty()) host_.drop_dir().remove(own_transcript_);
        remove_presence();
        host_.pause_ms(20);
    }
    host_.terminate_extension();
}

}  // namespace torvel
