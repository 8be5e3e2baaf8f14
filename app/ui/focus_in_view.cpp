/*
 * Keeps the control that holds keyboard focus visible inside a scrolling list. setList connects to
 * the list's window changes, and watchWindow follows that window's focus changes. show maps the
 * focused control, or its outermost enclosing Flickable below the list's content, into content
 * coordinates and gets a new contentY from contentYShowing. Each connection is disconnected before
 * it is made again, so a list moved to another window follows only that window.
 */
#include "ui/focus_in_view.h"

#include <QVariant>

#include <algorithm>

namespace lumaret {

double contentYShowing(const ScrollSpan& span, double top, double bottom, double margin) {
    // std::clamp needs its low bound no greater than its high bound; endY falls below startY when
    // the content is shorter than the view, and max keeps the bounds ordered.
    const double endY = std::max(span.startY, span.endY);
    double y = span.contentY;
    // The control is already wholly visible, so the position stays and is only clamped into the
    // range.
    if (top >= span.contentY && bottom <= span.contentY + span.height) {
        return std::clamp(y, span.startY, endY);
    }
    // A control taller than the view with its margins, or one above the visible part, is aligned
    // by its top; otherwise its bottom is aligned. For example, with contentY 0, height 100, a
    // control at [150,180) and margin 16, y = 180 + 16 − 100 = 96.
    if (bottom - top + 2 * margin > span.height || top < span.contentY) {
        y = top - margin;
    } else {
        y = bottom + margin - span.height;
    }
    return std::clamp(y, span.startY, endY);
}

void FocusInView::setList(QQuickItem* list) {
    if (_list == list) {
        return;
    }
    QObject::disconnect(_windowChange);
    _list = list;
    if (_list != nullptr) {
        _windowChange = connect(_list, &QQuickItem::windowChanged, this, &FocusInView::watchWindow);
    }
    // This runs even when the list is null, so the old window's focus connection is dropped.
    watchWindow();
    Q_EMIT listChanged();
}

void FocusInView::watchWindow() {
    QObject::disconnect(_focusChange);
    QQuickWindow* window = _list != nullptr ? _list->window() : nullptr;
    if (window != nullptr) {
        _focusChange = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusInView::show);
    }
}

void FocusInView::show() {
    QQuickItem* list = _list;
    QQuickWindow* window = list != nullptr ? list->window() : nullptr;
    QQuickItem* focused = window != nullptr ? window->activeFocusItem() : nullptr;
    auto* content = list != nullptr ? list->property("contentItem").value<QQuickItem*>() : nullptr;
    if (focused == nullptr || content == nullptr || !content->isAncestorOf(focused)) {
        return;
    }
    // The outermost scrolling area below the list that holds the control stands for it: a field
    // whose text scrolls inside it is shown whole, not at the caret's line.
    QQuickItem* shown = focused;
    for (QQuickItem* up = focused->parentItem(); up != nullptr && up != content; up = up->parentItem()) {
        if (up->inherits("QQuickFlickable")) {
            shown = up;
        }
    }
    const QRectF at = shown->mapRectToItem(content, QRectF(0, 0, shown->width(), shown->height()));
    const double originY = list->property("originY").toDouble();
    const double height = list->height();
    ScrollSpan span;
    span.contentY = list->property("contentY").toDouble();
    span.height = height;
    span.startY = originY - list->property("topMargin").toDouble();
    span.endY = originY + list->property("contentHeight").toDouble() +
                list->property("bottomMargin").toDouble() - height;
    const double y = contentYShowing(span, at.top(), at.bottom());
    if (y != span.contentY) {
        list->setProperty("contentY", y);
    }
}

} // namespace lumaret
