/*
 * Interprets terminal output byte by byte and keeps the screen it would produce, so a test can
 * compare cells, colours and the cursor. A three-state parser sorts the bytes into text, control
 * bytes and ESC [ sequences, and each kind updates the shared grid, cursor and scroll region.
 * Input that is not modelled records a test failure, after which parsing goes on. Rows and columns
 * count from 1 throughout, and one helper turns them into an index.
 */
#include "tests/support/vt_screen.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace torvel::testing {
namespace {

std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += c < 32 || c == 127 ? "\\x" + std::to_string(c) : std::string(1, char(c));
    return out;
}

}  // namespace

VtScreen::VtScreen(int rows, int columns, bool utf8)
    : rows_(rows), columns_(columns), cells_(static_cast<std::size_t>(rows * columns)), bottom_(rows), utf8_(utf8) {}

// The parser state lives in members, so a sequence may be split between two calls at any byte.
void VtScreen::feed(std::string_view bytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
        case State::Text:
            if (byte == 27)
                state_ = State::Escape;
            else if (byte < 32 || byte == 127)
                control(byte);
            else
                text(byte);
            break;
        case State::Escape:
            if (byte != '[') ADD_FAILURE() << "unmodelled ESC " << shown(std::string(1, c));
            state_ = byte == '[' ? State::Csi : State::Text;
            params_.clear();
            break;
        case State::Csi:
            // Only digits and semicolons are collected. Any other byte ends the sequence, so in
            // ESC[?25l the "?" is reported as unmodelled and "25l" is then written as text.
            if ((byte >= '0' && byte <= '9') || byte == ';') {
                params_ += c;
            } else {
                sequence(c);
                state_ = State::Text;
            }
            break;
        }
    }
}

void VtScreen::resize(int rows, int columns) {
    std::vector<Cell> cells(static_cast<std::size_t>(rows * columns));
    // cell() still computes with the old width here, so rows_ and columns_ may change only after
    // the copy; the target index uses the new width.
    for (int r = 1; r <= std::min(rows, rows_); ++r)
        for (int c = 1; c <= std::min(columns, columns_); ++c)
            cells[static_cast<std::size_t>((r - 1) * columns + c - 1)] = cell(r, c);
    cells_ = std::move(cells);
    // It pointed into the old vector, whose storage is released.
    last_written_ = nullptr;
    rows_ = rows;
    columns_ = columns;
    top_ = 1;
    bottom_ = rows;
    row_ = std::min(row_, rows);
    column_ = std::min(column_, columns);
}

std::vector<std::string> VtScreen::lines() const {
    std::vector<std::string> out;
    for (int r = 1; r <= rows_; ++r) {
        std::string line;
        for (int c = 1; c <= columns_; ++c) line += cell(r, c).byte + cell(r, c).continuation;
        // In a blank row nothing is found and npos + 1 wraps to 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out.push_back(line);
    }
    return out;
}

unsigned char VtScreen::byte_at(int row, int column) const {
    return static_cast<unsigned char>(cell(row, column).byte);
}

std::string VtScreen::colour_at(int row, int column) const { return cell(row, column).colour; }

// No autowrap: at the margin the cursor stays in the last column.
void VtScreen::text(unsigned char byte) {
    // With UTF-8, C3 A9 fills one cell: C3 is its byte, A9 joins as continuation and the cursor
    // does not move again. After a control byte or a sequence there is no cell to join, and such a
    // byte takes one of its own.
    if (utf8_ && (byte & 0xC0) == 0x80 && last_written_) {
        last_written_->continuation += static_cast<char>(byte);
        return;
    }
    Cell& target = cell(row_, column_);
    last_written_ = &target;
    target.byte = static_cast<char>(byte);
    target.continuation.clear();
    // Bold with foreground 36 gives "1;36", bold alone "1", the foreground alone "36".
    target.colour = bold_ || foreground_ ? std::string(bold_ ? "1" : "") + (bold_ && foreground_ ? ";" : "") +
                                               (foreground_ ? std::to_string(foreground_) : "")
                                         : "";
    // Stays set once it has happened, even if the screen is cleared later.
    if (row_ == rows_ && column_ == columns_) wrote_last_cell_ = true;
    if (column_ < columns_) ++column_;
}

void VtScreen::control(unsigned char byte) {
    last_written_ = nullptr;
    if (byte == '\r')
        column_ = 1;
    else if (byte == '\n')
        line_feed();
    else if (byte == '\b')
        column_ = std::max(1, column_ - 1);
    else
        ADD_FAILURE() << "unmodelled control byte " << int(byte);
}

// Scrolls only when the cursor is on the region's bottom row, and the cursor then keeps its row.
// With a region of 2 to 5, rows 3 to 5 move up by one and row 5 is blanked; rows outside stay as
// they are. Below the region the cursor just stops at the last row.
void VtScreen::line_feed() {
    if (row_ != bottom_) {
        row_ = std::min(rows_, row_ + 1);
        return;
    }
    for (int r = top_; r < bottom_; ++r)
        for (int c = 1; c <= columns_; ++c) cell(r, c) = cell(r + 1, c);
    clear(bottom_, 1, columns_);
}

void VtScreen::sequence(char final) {
    last_written_ = nullptr;
    std::vector<int> params;
    std::size_t start = 0;
    // An empty field counts as 0: "5;" yields 5 and 0, while no parameters at all leave the list
    // empty.
    while (start <= params_.size() && !params_.empty()) {
        const std::size_t end = std::min(params_.find(';', start), params_.size());
        params.push_back(end == start ? 0 : std::stoi(params_.substr(start, end - start)));
        start = end + 1;
    }
    // A zero is treated like a missing value, so ESC[0A moves up one row just as ESC[A does.
    auto param = [&](std::size_t i, int fallback) {
        return i < params.size() && params[i] != 0 ? params[i] : fallback;
    };
    const int n = param(0, 1);
    switch (final) {
    case 'H':
    case 'f':
        row_ = std::clamp(param(0, 1), 1, rows_);
        column_ = std::clamp(param(1, 1), 1, columns_);
        break;
    case 'r':
        // Without parameters the region is the whole screen. The top has to lie above the bottom,
        // and the bottom within the screen.
        if (param(0, 1) >= param(1, rows_) || param(1, rows_) > rows_)
            ADD_FAILURE() << "scroll region " << params_;
        top_ = param(0, 1);
        bottom_ = std::min(param(1, rows_), rows_);
        row_ = column_ = 1;
        break;
    case 'J':
        if (params_ != "2") ADD_FAILURE() << "unmodelled ESC[" << params_ << "J";
        for (int r = 1; r <= rows_; ++r) clear(r, 1, columns_);
        break;
    case 'K':
        if (param(0, 0) == 0)
            clear(row_, column_, columns_);
        else if (param(0, 0) == 2)
            clear(row_, 1, columns_);
        else
            ADD_FAILURE() << "unmodelled ESC[" << params_ << "K";
        break;
    case 'A': row_ = std::max(1, row_ - n); break;
    case 'B': row_ = std::min(rows_, row_ + n); break;
    case 'C': column_ = std::min(columns_, column_ + n); break;
    case 'D': column_ = std::max(1, column_ - n); break;
    case 'm': select_graphic(params); break;
    default: ADD_FAILURE() << "unmodelled ESC[" << params_ << final;
    }
}

void VtScreen::select_graphic(const std::vector<int>& params) {
    // ESC[m without parameters is a full reset, the same as ESC[0m.
    if (params.empty()) bold_ = false, foreground_ = 0;
    // Applied from left to right, so "0;1;36" first resets and then leaves bold with foreground
    // 36.
    for (int p : params) {
        if (p == 0)
            bold_ = false, foreground_ = 0;
        else if (p == 1)
            bold_ = true;
        else if (p >= 30 && p <= 37)
            foreground_ = p;
        else
            ADD_FAILURE() << "unmodelled SGR " << p;
    }
}

void VtScreen::clear(int row, int from, int to) {
    // A cleared cell loses its colour as well; the current bold and foreground settings are not
    // applied to it.
    for (int c = from; c <= to; ++c) cell(row, c) = Cell{};
}

VtScreen::Cell& VtScreen::cell(int row, int column) {
    // Row 2, column 3 of an 80-column screen is index 82. The position is not checked, so it must
    // lie within the screen.
    return cells_[static_cast<std::size_t>((row - 1) * columns_ + column - 1)];
}

const VtScreen::Cell& VtScreen::cell(int row, int column) const {
    return cells_[static_cast<std::size_t>((row - 1) * columns_ + column - 1)];
}

}  // namespace torvel::testing
