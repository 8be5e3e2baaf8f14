/*
 * Pure rules for moving a message list: which key was pressed, where a page move lands, what the
 * scroll bar shows for the rows in view, and which row a dragged bar asks for. Nothing is kept
 * between calls.
 */
#include "ui/list_scroll_rule.h"

#include <algorithm>
#include <cmath>

namespace lumaret {

ListKey listKeyOf(int key, Qt::KeyboardModifiers modifiers, bool fromComposer) {
    // The keypad flag comes with some layouts' keys and says nothing about the user's intent.
    const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
    if (held == Qt::NoModifier) {
        if (key == Qt::Key_PageUp) {
            return ListKey::PageUp;
        }
        if (key == Qt::Key_PageDown) {
            return ListKey::PageDown;
        }
    }
    // Control+Home/End works everywhere; plain Home/End only in the list, since in the composer
    // they move the caret.
    const bool endsAllowed = held == Qt::ControlModifier || (!fromComposer && held == Qt::NoModifier);
    if (endsAllowed && key == Qt::Key_Home) {
        return ListKey::Start;
    }
    if (endsAllowed && key == Qt::Key_End) {
        return ListKey::End;
    }
    return ListKey::None;
}

ListMove listKeyMove(ListKey key, const ListViewport& view) {
    using Kind = ListMove::Kind;
    // A page is the height less the overlap, but never under half the view: height 600 gives 552,
    // height 80 gives 40 rather than 32.
    const double page = std::max(view.height - kPageOverlap, view.height / 2);
    switch (key) {
    case ListKey::None:
        return {};
    case ListKey::Start:
        return {Kind::Start};
    case ListKey::End:
        return {Kind::End};
    case ListKey::PageUp: {
        const double y = view.contentY - page;
        // Within a pixel of the start the move becomes Start, done by rows: contentY 500, page 552
        // and startY 0 give y -52, so Start.
        return y <= view.startY + 1 ? ListMove{Kind::Start} : ListMove{Kind::Y, -1, y};
    }
    case ListKey::PageDown: {
        const double y = view.contentY + page;
        return y >= view.endY - 1 ? ListMove{Kind::End} : ListMove{Kind::Y, -1, y};
    }
    }
    return {};
}

ListBar listBar(double topRow, double bottomRow, int count, bool atStart, bool atEnd) {
    if (count <= 0) {
        return {};
    }
    const double rows = count;
    double top = std::clamp(topRow, 0.0, rows);
    // Bottom is clamped to no less than top, so the size is never negative.
    double bottom = std::clamp(bottomRow, top, rows);
    if (atStart) {
        top = 0;
    }
    if (atEnd) {
        bottom = rows;
    }
    const double size = std::clamp((bottom - top) / rows, 0.0, 1.0);
    // At the end the bar sits at the bottom, however the rows in view divide.
    const double position = atEnd ? 1.0 - size : std::clamp(top / rows, 0.0, 1.0 - size);
    return {position, size};
}

ListMove listBarMove(double position, double size, int count) {
    using Kind = ListMove::Kind;
    if (count <= 0) {
        return {};
    }
    // A bar reaching the bottom, with a small tolerance for rounding, means the end.
    if (position + size >= 1.0 - 1e-9) {
        return {Kind::End};
    }
    // Position 0.25 of 200 rows gives row 50; position 0 gives row 0 and so Start.
    const int row = std::clamp(static_cast<int>(std::floor(position * count)), 0, count - 1);
    return row == 0 ? ListMove{Kind::Start} : ListMove{Kind::Row, row};
}

} // namespace lumaret
