#pragma once

#include <Qt>

namespace lumaret {

// Where a list key sends a message list. A list of thousands of rows whose heights are known only
// once they are built is moved by rows or by at most one view's height at a time, so a jump never
// builds more than a view's worth of rows.
enum class ListKey { None, PageUp, PageDown, Start, End };

// In the list PageUp/PageDown and Home/End (with or without Control) move it; from the composer,
// where Home and End belong to the caret, PageUp/PageDown and Control+Home/Control+End do.
ListKey listKeyOf(int key, Qt::KeyboardModifiers modifiers, bool fromComposer);

// The list's vertical position as the view reports it.
struct ListViewport {
    double contentY = 0;
    double height = 0;
    double startY = 0; // contentY with the first row at the top (origin less the top margin)
    double endY = 0;   // contentY with the last row at the bottom (an estimate far from the end)
};

struct ListMove {
    enum class Kind { None, Start, End, Row, Y };
    Kind kind = Kind::None;
    int row = -1; // Row: this row at the top of the view
    double y = 0; // Y: the new contentY
    bool operator==(const ListMove&) const = default;
    // A list that went to its end follows it again; any other move leaves it where it went.
    bool follows() const { return kind == Kind::End; }
};

// What is kept in view across a page: this much of the view's height, at least, so the row at
// the edge is still seen and nothing is skipped.
inline constexpr double kPageOverlap = 48;

// A page up or down is one view's height less the overlap; a page that reaches an end goes to
// that end by rows (the ends' positions are estimates until their rows are built).
ListMove listKeyMove(ListKey key, const ListViewport& view);

// The scroll bar stands for rows, not pixels: its position is the share of rows above the view,
// its size the share in view. Estimated heights then cannot move the bar under the pointer.
struct ListBar {
    double position = 0;
    double size = 1;
    bool operator==(const ListBar&) const = default;
};

// `topRow` and `bottomRow` are the rows under the view's top and bottom edges with the share of
// each row above that edge (row 7 half hidden at the top is 7.5).
ListBar listBar(double topRow, double bottomRow, int count, bool atStart, bool atEnd);

// The bar dragged to `position` (its size unchanged): the row that goes to the top, or either end.
ListMove listBarMove(double position, double size, int count);

} // namespace lumaret
