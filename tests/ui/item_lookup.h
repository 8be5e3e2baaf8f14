#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace lumaret::test {

namespace detail {
inline QQuickItem* findItem(QQuickItem* from, const QString& key, bool visibleOnly) {
    if (from == nullptr || (visibleOnly && !from->isVisible())) {
        return nullptr;
    }
    if (from->objectName() == key) {
        return from;
    }
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findItem(child, key, visibleOnly)) {
            return found;
        }
    }
    return nullptr;
}
} // namespace detail

// The item with this objectName in the visual tree below `from`, depth first: a visible one
// when there is one (a page below the top one may hold the same key), else a hidden one. Pages
// a StackView pushed, Repeater delegates and popups sit in the visual tree, not always among
// QObject children.
inline QQuickItem* findItem(QQuickItem* from, const QString& key) {
    QQuickItem* visible = detail::findItem(from, key, true);
    return visible != nullptr ? visible : detail::findItem(from, key, false);
}

// Scrolls the nearest Flickable above `item` so that the item lies inside it.
inline void scrollIntoView(QQuickItem* item) {
    for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable")) {
            continue;
        }
        const QRectF inView = item->mapRectToItem(up, QRectF(0, 0, item->width(), item->height()));
        const qreal contentY = up->property("contentY").toReal();
        if (inView.bottom() > up->height()) {
            up->setProperty("contentY", contentY + inView.bottom() - up->height() + 16);
        } else if (inView.top() < 0) {
            up->setProperty("contentY", contentY + inView.top() - 16);
        }
        return;
    }
}

inline QQuickItem* findItem(QQuickWindow& window, const QString& key) {
    return findItem(window.contentItem(), key);
}

// Shown: in the tree and visible with every ancestor.
inline bool itemShown(QQuickWindow& window, const QString& key) {
    const QQuickItem* item = findItem(window, key);
    return item != nullptr && item->isVisible();
}

// True once the page navigator has no push or pop transition running (items mid-slide are not
// where a click would find them).
inline bool navigatorSettled(QQuickWindow& window) {
    const QQuickItem* navigator = findItem(window, QStringLiteral("navigator"));
    return navigator == nullptr || !navigator->property("busy").toBool();
}

} // namespace lumaret::test
