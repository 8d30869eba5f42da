// Which view shows the chat: the classic display, or the tidy one that
// gives each typist a live line of their own. Both read the same
// transcripts with the same rules; only what reaches the terminal differs.
#include "chat/chat.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "host/terminal/keys.h"

namespace torvel {
namespace {

constexpr Text kTooSmall{"\n(The window is too small for the tidy view: at least 40 columns and 10 rows. Classic view.)\n",
                         "\n(Das Fenster ist zu klein f\x81r die aufger\x84umte Ansicht: mindestens 40 Spalten und 10 Zeilen. "
                         "Klassische Ansicht.)\n"};

}  // namespace

void Chat::start_view() {
    if (host_.chat_view() != ChatView::Tidy) return;
    const WindowSize size = host_.window_size();
    if (!TidyView::fits(size)) {
        host_.print_text(language_, kTooSmall);
        return;
    }
    tidy_ = std::make_unique<TidyView>(size, own_node_, host_.user_name(), node_colour(own_node_));
    tidy_size_ = size;
    // What the start-up showed stays above, the first of the history.
    host_.write_screen(tidy_->after_foreign());
}

// A window that grew or shrank is drawn again; one too small for the tidy
// view falls back to the classic one, for good.
void Chat::follow_window() {
    if (!tidy_) return;
    const WindowSize size = host_.window_size();
    // A client that says nothing of its size (minimised, say) has not changed it.
    if (!size.known() || (size.columns == tidy_size_.columns && size.rows == tidy_size_.rows)) return;
    if (!TidyView::fits(size)) {
        drop_tidy_view(kTooSmall);
        return;
    }
    tidy_size_ = size;
    host_.write_screen(tidy_->resize(size));
}

void Chat::drop_tidy_view(const Text& why) {
    host_.write_screen(tidy_->leave());
    tidy_.reset();
    host_.print_text(language_, why);
    // The classic display goes on in the current speaker's colour.
    if (current_speaker_ >= 1) host_.set_colour(node_colour(current_speaker_));
}

std::string Chat::speaker_name(int node) {
    std::string& name = speaker_names_[static_cast<std::size_t>(node)];
    if (name.empty()) {
        auto text = host_.drop_dir().read_file(drop_file_path(host_.drop_dir(), DropFile::Presence, node),
                                               kPresenceNameShown);
        if (text) name = text->substr(0, text->find('\n'));
    }
    // Not kept: the presence file may be there on the next look.
    return name.empty() ? "Node " + std::to_string(node) : name;
}

void Chat::show_chunk(int node, const std::string& chunk) {
    if (!tidy_) {
        host_.print_text("%s", chunk);
        return;
    }
    host_.write_screen(tidy_->others(node, speaker_name(node), node_colour(node), chunk));
}

// The classic echo: every key as typed, a line break after Enter.
void Chat::echo_key(int key) {
    if (tidy_) {
        if (key != '#' && key != kKeyEscape) host_.write_screen(tidy_->own_key(static_cast<unsigned char>(key)));
        return;
    }
    host_.print_text("%c", key);
    if (key == kKeyEnter) host_.print_text("\n");
}

// Output the view does not draw itself (the menu's help, info and who, a
// message) scrolls in with the finished lines and stays there to be read;
// the live lines come back after it.
void Chat::through_history(const std::function<void()>& show) {
    if (tidy()) host_.write_screen(tidy_->before_foreign());
    show();
    if (tidy()) host_.write_screen(tidy_->after_foreign());
}

void Chat::show_line(const std::string& cp437, int colour) {
    host_.write_screen(tidy_->note(cp437, colour));
}

}  // namespace torvel
