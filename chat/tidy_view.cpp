#include "chat/tidy_view.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace torvel {
namespace {

constexpr unsigned char kBackspace = 8, kLineFeed = 10, kEnter = 13;
// A join or macro line longer than this is not one a node writes.
constexpr std::size_t kMaxElement = 1024;

bool printable(unsigned char byte) { return byte >= 32 && byte != 127; }

// torvel-link's node: its presence says how many callers the network has,
// and its transcript carries many remote callers, each after a header.
bool is_network(std::string_view presence_name) { return presence_name.starts_with("Network:"); }

bool board_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "Anna Lee@Board" of a header "*** Anna Lee@Board ***": a name of up to 64
// bytes, an "@" and a board's name. Anything else is a whole line.
std::string_view remote_speaker(std::string_view element) {
    constexpr std::string_view kOpen = "*** ", kClose = " ***";
    constexpr std::size_t kMaxName = 64, kMaxBoard = 32;
    if (element.size() < kOpen.size() + kClose.size() || !element.starts_with(kOpen) || !element.ends_with(kClose))
        return {};
    std::string_view who = element.substr(kOpen.size(), element.size() - kOpen.size() - kClose.size());
    const std::size_t at = who.rfind('@');
    if (at == std::string_view::npos || at > kMaxName) return {};
    std::string_view board = who.substr(at + 1);
    if (board.empty() || board.size() > kMaxBoard || !std::all_of(board.begin(), board.end(), board_character))
        return {};
    return who;
}

// Whatever a node sent, nothing in it may steer the terminal.
std::string printable_only(std::string_view bytes) {
    std::string kept;
    for (char c : bytes)
        if (printable(static_cast<unsigned char>(c))) kept += c;
    return kept;
}

// PC colours in ANSI order; 8 to 15 are the bright forms of 0 to 7, and
// every line is drawn bright.
std::string sgr(int pc_colour) {
    static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    if (pc_colour < 1 || pc_colour > 15) pc_colour = 7;
    return std::string("\x1b[0;1;3") + kAnsi[pc_colour & 7] + "m";
}

std::string csi(int a, int b, char final) {
    return "\x1b[" + std::to_string(a) + ";" + std::to_string(b) + final;
}

std::string_view trim_right(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The first piece of `text` that fits `width`, broken after its last whole
// word; a word longer than the width is cut. Returns the piece and the rest.
std::pair<std::string_view, std::string_view> split_at_word(std::string_view text, std::size_t width) {
    const std::size_t space = text.rfind(' ', width);
    if (space == std::string_view::npos || trim_right(text.substr(0, space)).empty())
        return {text.substr(0, width), text.substr(width)};
    return {trim_right(text.substr(0, space)), text.substr(space + 1)};
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> pieces;
    while (text.size() > width) {
        auto [piece, rest] = split_at_word(text, width);
        pieces.emplace_back(piece);
        text = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    }
    pieces.emplace_back(text);
    return pieces;
}

}  // namespace

bool TidyView::fits(WindowSize size) { return size.columns >= kMinColumns && size.rows >= kMinRows; }

TidyView::TidyView(WindowSize size, int own_node, std::string own_name, int own_colour)
    : size_(size), own_node_(own_node), own_{own_node, printable_only(own_name), own_colour, {}, {}} {}

std::string TidyView::redraw() {
    start();
    redraw_due_ = true;
    return done();
}

std::string TidyView::others(int node, std::string_view name, int colour, std::string_view transcript_bytes) {
    if (node == own_node_) return {};
    start();
    const std::string shown = printable_only(name);
    for (char c : transcript_bytes) feed(node, shown, colour, static_cast<unsigned char>(c));
    return done();
}

std::string TidyView::own_key(unsigned char key) {
    start();
    if (key == kEnter) {
        finish(Line{own_.node, own_.name, own_.colour, std::exchange(own_.text, {}), {}});
        if (!redraw_due_) draw_live(own_, size_.rows);
    } else if (key == kBackspace) {
        erased(own_, size_.rows);
    } else if (printable(key)) {
        typed(own_, size_.rows, key);
    }
    return done();
}

std::string TidyView::note(std::string_view line, int colour) {
    start();
    finish(Line{0, {}, colour, printable_only(line), {}});
    return done();
}

std::string TidyView::before_foreign() {
    start();
    move(history_rows(), 1);
    out_ += "\n\x1b[0m";
    return std::exchange(out_, {});
}

std::string TidyView::after_foreign() {
    start();
    out_ += "\x1b[1;" + std::to_string(history_rows()) + "r";
    cursor_row_ = cursor_column_ = 1;
    for (std::size_t i = 0; i < live_.size(); ++i) draw_live(live_[i], row_of(i));
    draw_live(own_, size_.rows);
    return done();
}

std::string TidyView::resize(WindowSize size) {
    start();
    size_ = size;
    redraw_due_ = true;
    fit_all();
    return done();
}

// The screen stays as it is, so that what ends the session (time up, the
// idle limit) is read below it.
std::string TidyView::leave() { return "\x1b[r\x1b[0m\x1b[" + std::to_string(size_.rows) + ";1H\r\n"; }

// A caller who left mid-line: what they typed goes into the history as it
// stands, and whoever comes onto the node next starts afresh.
std::string TidyView::depart(int node) {
    start();
    for (auto live = live_.begin(); live != live_.end();)
        live = live->node == node ? finish_live(live) : std::next(live);
    readings_.erase(node);
    return done();
}

// Transcript bytes: a 10 that does not follow Enter opens or closes a join,
// header or macro line; everything else is typed.
void TidyView::feed(int node, std::string_view name, int colour, unsigned char byte) {
    Reading& reading = readings_[node];
    if (std::exchange(reading.after_enter, false) && byte == kLineFeed) return;
    if (reading.in_element) {
        if (byte == kLineFeed) {
            end_element(node, name, colour, reading);
            return;
        }
        if (byte != kEnter) {
            if (reading.element.size() < kMaxElement) reading.element += static_cast<char>(byte);
            return;
        }
        // No element holds an Enter: what came was typed after a stray 10.
        reading.in_element = false;
        for (char c : std::exchange(reading.element, {}))
            feed(node, name, colour, static_cast<unsigned char>(c));
    }
    if (byte == kLineFeed) {
        reading.in_element = true;
        return;
    }
    if (byte == kEnter) {
        reading.after_enter = true;
        finish_other(node, reading.speaker);
        return;
    }
    if (byte != kBackspace && !printable(byte)) return;
    if (byte == kBackspace) {
        const auto live = live_of(node, reading.speaker);
        if (live != live_.end()) erased(*live, row_of(static_cast<std::size_t>(live - live_.begin())));
        return;
    }
    Line& line = live_line_of(node, reading.speaker, reading.speaker.empty() ? name : reading.speaker, colour);
    const auto index = static_cast<std::size_t>(&line - live_.data());
    typed(line, row_of(index), byte);
}

// The name is on every line, so a speaker header shows nothing. On the
// network's node a header names the remote caller whose keys follow; a
// local caller cannot take another name.
void TidyView::end_element(int node, std::string_view name, int colour, Reading& reading) {
    reading.in_element = false;
    const std::string line = printable_only(std::exchange(reading.element, {}));
    if (line.empty() || line == "*** " + std::string(name) + " ***") return;
    if (is_network(name)) {
        if (std::string_view speaker = remote_speaker(line); !speaker.empty()) {
            reading.speaker = speaker;
            return;
        }
    }
    finish(Line{node, {}, colour, line, {}});
}

void TidyView::typed(Line& line, int row, unsigned char byte) {
    line.text += static_cast<char>(byte);
    if (prefix(line).size() + line.text.size() <= static_cast<std::size_t>(width())) {
        if (redraw_due_) return;
        move(row, static_cast<int>(prefix(line).size() + line.text.size()));
        colour(line.colour);
        put(line.text.substr(line.text.size() - 1));
        return;
    }
    fit(line);
    if (!redraw_due_) draw_live(line, row);
}

void TidyView::erased(Line& line, int row) {
    if (line.text.empty()) return;
    line.text.pop_back();
    if (redraw_due_) return;
    move(row, static_cast<int>(prefix(line).size() + line.text.size()) + 1);
    out_ += "\x1b[K";
}

void TidyView::finish(Line line) {
    if (trim_right(line.text).empty()) return;
    history_.push_back(std::move(line));
    while (history_.size() > static_cast<std::size_t>(size_.rows)) history_.pop_front();
    if (!redraw_due_) scroll_in(history_.back());
}

// Returns where the live lines after it now begin.
TidyView::LiveLines::iterator TidyView::finish_live(LiveLines::iterator live) {
    redraw_due_ = true;
    Line line = std::move(*live);
    live = live_.erase(live);
    finish(std::move(line));
    return live;
}

void TidyView::finish_other(int node, std::string_view speaker) {
    if (const auto live = live_of(node, speaker); live != live_.end()) finish_live(live);
}

TidyView::LiveLines::iterator TidyView::live_of(int node, std::string_view speaker) {
    return std::find_if(live_.begin(), live_.end(),
                        [&](const Line& l) { return l.node == node && l.speaker == speaker; });
}

TidyView::Line& TidyView::live_line_of(int node, std::string_view speaker, std::string_view name, int colour) {
    if (const auto live = live_of(node, speaker); live != live_.end()) {
        live->name = name;
        live->colour = colour;
        return *live;
    }
    redraw_due_ = true;
    make_room_for_live_line();
    live_.push_back(Line{node, std::string(name), colour, {}, std::string(speaker)});
    return live_.back();
}

// The history keeps a few rows: the oldest unfinished line ends early.
void TidyView::make_room_for_live_line() {
    while (static_cast<int>(live_.size()) >= std::max(max_others(), 1)) finish_live(live_.begin());
}

// A live line never wraps on screen: what fills it goes into the history
// up to its last whole word.
void TidyView::fit(Line& line) {
    const std::size_t room = static_cast<std::size_t>(width()) - prefix(line).size();
    while (line.text.size() > room) {
        auto [piece, rest] = split_at_word(line.text, room);
        Line finished{line.node, line.name, line.colour, std::string(piece), {}};
        line.text = std::string(rest);
        finish(std::move(finished));
    }
}

void TidyView::fit_all() {
    while (static_cast<int>(live_.size()) > std::max(max_others(), 1)) finish_live(live_.begin());
    for (Line& line : live_) fit(line);
    fit(own_);
}

std::string TidyView::prefix(const Line& line) const {
    if (line.name.empty()) return {};
    // A long name leaves the text at least half the line.
    const auto longest = static_cast<std::size_t>(size_.columns / 2 - 2);
    return line.name.substr(0, longest) + ": ";
}

// A finished line on as many rows as it needs, the continuation under its text.
std::vector<std::string> TidyView::rows_of(const Line& line) const {
    const std::string head = prefix(line);
    std::vector<std::string> rows = wrap(line.text, static_cast<std::size_t>(width()) - head.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].insert(0, i == 0 ? head : std::string(head.size(), ' '));
    return rows;
}

void TidyView::start() {
    out_.clear();
    redraw_due_ = false;
    cursor_row_ = cursor_column_ = 0;
    colour_ = 0;
}

std::string TidyView::done() {
    if (redraw_due_) draw_all();
    park();
    return std::exchange(out_, {});
}

void TidyView::draw_all() {
    const int rows = history_rows();
    out_ = "\x1b[0m\x1b[1;" + std::to_string(rows) + "r\x1b[2J";
    cursor_row_ = cursor_column_ = 1;
    colour_ = 0;
    std::vector<std::pair<int, std::string>> shown;  // newest first
    for (auto line = history_.rbegin(); line != history_.rend() && static_cast<int>(shown.size()) < rows;
         ++line) {
        std::vector<std::string> wrapped = rows_of(*line);
        for (auto row = wrapped.rbegin(); row != wrapped.rend() && static_cast<int>(shown.size()) < rows;
             ++row)
            shown.emplace_back(line->colour, std::move(*row));
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        move(rows - static_cast<int>(i), 1);
        colour(shown[i].first);
        put(shown[i].second);
    }
    for (std::size_t i = 0; i < live_.size(); ++i) draw_live(live_[i], row_of(i));
    draw_live(own_, size_.rows);
}

void TidyView::draw_live(const Line& line, int row) {
    move(row, 1);
    out_ += "\x1b[2K";
    colour(line.colour);
    put(prefix(line) + line.text);
}

// At the bottom of the scroll region a line feed moves the history up.
void TidyView::scroll_in(const Line& line) {
    for (const std::string& row : rows_of(line)) {
        move(history_rows(), 1);
        out_ += "\n";
        colour(line.colour);
        put(row);
    }
}

void TidyView::move(int row, int column) {
    if (row == cursor_row_ && column == cursor_column_) return;
    out_ += csi(row, column, 'H');
    cursor_row_ = row;
    cursor_column_ = column;
}

void TidyView::colour(int pc_colour) {
    if (pc_colour == colour_) return;
    out_ += sgr(pc_colour);
    colour_ = pc_colour;
}

void TidyView::put(std::string_view text) {
    out_ += text;
    cursor_column_ += static_cast<int>(text.size());
}

void TidyView::park() { move(size_.rows, static_cast<int>(prefix(own_).size() + own_.text.size()) + 1); }

}  // namespace torvel
