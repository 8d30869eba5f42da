// The tidy view of the chat: finished lines scroll up in a history region
// in the order they were finished, each with its speaker's name and colour;
// every speaker with an unfinished line has a live line of their own below
// it, the caller's own always last. Several typists then never interleave.
// Pure: it turns what arrives into terminal output and writes nothing.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/terminal/window_size.h"

namespace torvel {

// Output: code page 437 text with ANSI/VT100 sequences.
class TidyView {
public:
    static constexpr int kMinColumns = 40, kMinRows = 10;
    static bool fits(WindowSize size);

    // `own_colour` is a PC colour, 1 to 15, as are all colours below.
    TidyView(WindowSize size, int own_node, std::string own_name, int own_colour);

    // The whole screen from scratch: scroll region, clear, history, live lines.
    std::string redraw();
    // Bytes of `node`'s transcript, split anywhere; `name` as its presence shows it.
    std::string others(int node, std::string_view name, int colour, std::string_view transcript_bytes);
    // A key the caller typed: printable code page 437, 8 Backspace, 13 Enter.
    std::string own_key(unsigned char key);
    // A whole line for the history, shown as it is.
    std::string note(std::string_view line, int colour);
    // Output of another program comes next: the cursor goes to the bottom of
    // the history region, where that output scrolls with the history.
    std::string before_foreign();
    // The live lines again, the cursor on the own one.
    std::string after_foreign();
    std::string resize(WindowSize size);
    // A plain screen again: no scroll region, colours reset, the cursor on a
    // fresh line at the bottom.
    std::string leave();
    // The node's caller left: their unfinished line is finished (on the
    // network's node, every remote speaker's).
    std::string depart(int node);

private:
    struct Line {
        int node = 0;
        std::string name;  // empty: a whole line without a speaker
        int colour = 7;
        std::string text;
        // Which of the node's speakers a live line is: empty but on the
        // network's node, where it is the remote caller's "Anna@Board".
        std::string speaker;
    };
    using LiveLines = std::vector<Line>;
    // Where a node's transcript stands between two calls.
    struct Reading {
        bool after_enter = false;  // the 10 that follows 13 is still to come
        bool in_element = false;   // between the 10s of a join, header or macro line
        std::string element;
        std::string speaker;       // the network node's current remote caller
    };

    void feed(int node, std::string_view name, int colour, unsigned char byte);
    void end_element(int node, std::string_view name, int colour, Reading& reading);
    void typed(Line& line, int row, unsigned char byte);
    void erased(Line& line, int row);
    void finish(Line line);
    LiveLines::iterator finish_live(LiveLines::iterator live);
    void finish_other(int node, std::string_view speaker);
    LiveLines::iterator live_of(int node, std::string_view speaker);
    Line& live_line_of(int node, std::string_view speaker, std::string_view name, int colour);
    void make_room_for_live_line();
    void fit(Line& line);
    void fit_all();

    int width() const { return size_.columns - 1; }
    int max_others() const { return size_.rows - 1 - kMinHistoryRows; }
    int history_rows() const { return size_.rows - static_cast<int>(live_.size()) - 1; }
    int row_of(std::size_t live_index) const { return history_rows() + 1 + static_cast<int>(live_index); }
    std::string prefix(const Line& line) const;
    std::vector<std::string> rows_of(const Line& line) const;

    // Output of one call.
    void start();
    std::string done();
    void draw_all();
    void draw_live(const Line& line, int row);
    void scroll_in(const Line& line);
    void move(int row, int column);
    void colour(int pc_colour);
    void put(std::string_view text);
    void park();

    static constexpr int kMinHistoryRows = 3;

    WindowSize size_;
    int own_node_;
    Line own_;
    LiveLines live_;  // the others' unfinished lines, in the order they began
    std::deque<Line> history_;
    std::map<int, Reading> readings_;

    std::string out_;
    bool redraw_due_ = false;                 // the layout changed in this call: one redraw at its end
    int cursor_row_ = 0, cursor_column_ = 0;  // 0: not known
    int colour_ = 0;                          // 0: not known
};

}  // namespace torvel
