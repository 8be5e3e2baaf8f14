#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace lumaret::test {

// The first item with this objectName in the visual tree below `from`, depth first. Pages a
// StackView pushed, Repeater delegates and popups sit in the visual tree, not always among
// QObject children.
inline QQuickItem* findItem(QQuickItem* from, const QString& key) {
    if (from == nullptr) {
        return nullptr;
    }
    if (from->objectName() == key) {
        return from;
    }
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findItem(child, key)) {
            return found;
        }
    }
    return nullptr;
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
