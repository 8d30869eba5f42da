// One caller's chat session: all of its state in one place, and the
// procedures that work on it. Tests make several of these, one per node.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/drop_watch.h"
#include "common/node.h"
#include "common/file.h"
#include "common/language.h"
#include "common/version.h"
#include "chat/tidy_view.h"
#include "host/host.h"

namespace torvel {

inline constexpr std::size_t kChunkBytes = 39;
// The chat shows at most this much of the first line of another node's
// presence file, and so reads no more of it.
inline constexpr std::size_t kPresenceNameShown = 59;

// PC text colour of a node's text.
int node_colour(int node);

class Chat {
public:
    Chat(Host& host, Language language);

    // The whole extension: start-up, skipping old text, the poll loop.
    void run();

    // Transcript exchange.
    void create_transcript();
    void append_header();
    void send_macro(std::string_view text);
    void colour_for_node(int node);
    // Up to `max` new bytes of a node's transcript; nothing when there are none.
    std::optional<std::string> read_chunk(int node, std::size_t max = kChunkBytes);
    // True when more text waits than it showed.
    bool show_others();
    void drain_backlogs();

    // The session.
    void start_chat();
    void leave_chat();  // never returns: ends the extension
    // Removes the files of nodes whose record outlived its process.
    void sweep_dead_nodes();
    void show_who();
    void write_presence();
    void remove_presence();
    void check_messages();
    void check_messages_if_any();
    void note_message_changes();
    void handle_keyboard();
    void poll_pass();

    // The command menu.
    void command_menu();
    void macro_menu();
    void send_private_message();
    void show_help();
    void show_info();
    void back_in_chat();

    // The view: the classic display, or the tidy one where the caller asked
    // for it and the window is big enough.
    void start_view();
    void follow_window();
    void show_chunk(int node, const std::string& chunk);
    void echo_key(int key);
    void through_history(const std::function<void()>& show);
    void show_line(const std::string& cp437, int colour);
    bool tidy() const { return tidy_ != nullptr; }

    // For tests and the info screen.
    int current_speaker() const { return current_speaker_; }
    std::uint64_t read_position(int node) const { return positions_[static_cast<std::size_t>(node)].offset; }
    const std::string& own_transcript_path() const { return own_transcript_; }
    Language language() const { return language_; }

private:
    // How far a node's transcript has been read, and which file it was.
    // Where the drop directory is watched the file stays open between
    // passes, and the watch tells when to look at it or at its name.
    struct ReadPosition {
        std::uint64_t offset = 0;
        FileIdentity file;
        File reader;
        bool more = false;   // bytes may wait beyond the last chunk
        bool retry = false;  // a look failed; tried again on the next pass, soon
        bool gone = false;   // the name leads elsewhere now: the rest, then the departure
    };

    ReadPosition& position(int node) { return positions_[static_cast<std::size_t>(node)]; }
    std::string transcript_path(int node) const;
    std::string presence_path(int node) const;
    bool node_is_dead(int node) const;
    void print_departure(int node);
    void check_name(int node);
    bool open_reader(int node);
    std::optional<std::string> read_from_reader(int node, std::size_t max);
    void depart(int node);
    FileChange message_change();
    void write_own(std::string_view bytes);
    void write_typed();
    void follow_drop_directory();
    std::string speaker_name(int node);
    void drop_tidy_view(const Text& why);

    Host& host_;
    const Language language_;
    const int own_node_;
    std::string own_transcript_;  // empty until start-up has built it
    std::array<ReadPosition, 255> positions_{};
    int current_speaker_;
    // The keys of one burst, written to the transcript in one go.
    std::string typed_;
    // Names in the drop directory, as the host's watch knows them.
    std::array<std::string, kLastScannedNode + 1> transcript_names_;
    std::array<std::string, kLastScannedNode + 1> message_names_;
    int display_counter_ = 0;
    int message_counter_ = 0;
    // What became of the message files since the last check.
    FileChange unchecked_messages_ = FileChange::None;
    bool message_arrived_ = false;
    bool first_check_done_ = false;
    bool messages_asked_ = false;
    bool slept_ = false;  // the last pass ended in a sleep
    // A transcript could not be looked at: the next sleep is short, as no
    // change may come to end it.
    bool retry_pending_ = false;
    bool leaving_ = false;
    std::unique_ptr<TidyView> tidy_;
    WindowSize tidy_size_;
    // What each node's presence file names, for the tidy view's lines.
    std::array<std::string, kLastScannedNode + 1> speaker_names_;
};

}  // namespace torvel
