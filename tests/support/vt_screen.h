// A small terminal: a grid of cells (byte and colour), a cursor and a scroll
// region, for the sequences a renderer is allowed to send. Anything it does
// not model fails the running test, so what passes here uses only these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvel::testing {

class VtScreen {
public:
    // `utf8`: a character's continuation bytes stay in its cell, as a UTF-8
    // terminal shows them; otherwise each byte is a cell (code page 437).
    VtScreen(int rows, int columns, bool utf8 = false);

    void feed(std::string_view bytes);
    // The window changed: cells outside it are gone, the region is the whole screen.
    void resize(int rows, int columns);

    // Row by row, trailing blanks cut.
    std::vector<std::string> lines() const;
    // 1-based. The colour is the SGR state the cell was written with, e.g.
    // "1;36", or "" for the terminal's default.
    unsigned char byte_at(int row, int column) const;
    std::string colour_at(int row, int column) const;
    int cursor_row() const { return row_; }
    int cursor_column() const { return column_; }
    int region_top() const { return top_; }
    int region_bottom() const { return bottom_; }
    // Some terminals scroll when the last cell of the last row is written.
    bool wrote_last_cell() const { return wrote_last_cell_; }

private:
    struct Cell {
        char byte = ' ';
        std::string continuation;  // the rest of a UTF-8 character
        std::string colour;
    };
    enum class State { Text, Escape, Csi };

    void text(unsigned char byte);
    void control(unsigned char byte);
    void sequence(char final);
    void select_graphic(const std::vector<int>& params);
    void line_feed();
    void clear(int row, int from, int to);
    Cell& cell(int row, int column);
    const Cell& cell(int row, int column) const;

    int rows_, columns_;
    std::vector<Cell> cells_;
    int row_ = 1, column_ = 1;
    int top_ = 1, bottom_;
    bool bold_ = false;
    int foreground_ = 0;  // 30..37, 0 for the default
    bool wrote_last_cell_ = false;
    bool utf8_;
    Cell* last_written_ = nullptr;
    State state_ = State::Text;
    std::string params_;
};

}  // namespace torvel::testing
