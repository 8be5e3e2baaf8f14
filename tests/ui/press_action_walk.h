#pragma once

#include "accessible_tree.h"
#include "quick_view_helpers.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace lumaret::test {

// Every enabled button shown in the window, popups included, in tree order.
inline QList<QQuickItem*> shownButtons(QQuickWindow& window) {
    QList<QQuickItem*> buttons;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
        if (!at->isVisible()) {
            return;
        }
        if (at->inherits("QQuickAbstractButton") && at->isEnabled()) {
            buttons << at;
        }
        for (QQuickItem* child : at->childItems()) {
            collect(child);
        }
    };
    collect(window.contentItem());
    return buttons;
}

// A button as a failure names it: its key, or its kind and the name a screen reader hears.
inline QString buttonKey(QQuickItem* button) {
    if (!button->objectName().isEmpty()) {
        return button->objectName();
    }
    return QString::fromLatin1(button->metaObject()->className()) + QStringLiteral(" \"") +
           accessibleName(accessibleOf(button)) + QStringLiteral("\"");
}

// Closes every open popup of the window (menu, sheet, dialog) and waits until they are gone.
inline bool closePopups(QQuickWindow& window) {
    for (QQuickItem* layer : window.contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay")) {
            continue;
        }
        for (QQuickItem* item : layer->childItems()) {
            QObject* popup = item->parent();
            if (popup != nullptr && popup->inherits("QQuickPopup") && popup->property("visible").toBool()) {
                QMetaObject::invokeMethod(popup, "close");
            }
        }
    }
    return waitWithDeletes([&] {
        for (QQuickItem* layer : window.contentItem()->childItems()) {
            if (!layer->inherits("QQuickOverlay")) {
                continue;
            }
            for (QQuickItem* item : layer->childItems()) {
                QObject* popup = item->parent();
                // A tool tip or a snack bar comes and goes on its own; it holds no buttons.
                if (item->isVisible() && popup != nullptr && popup->inherits("QQuickPopup") &&
                    !popup->inherits("QQuickToolTip") && popup->property("modal").toBool()) {
                    return false;
                }
            }
        }
        return true;
    });
}

// Takes the press action a screen reader offers on every button a screen shows, one at a time,
// and expects each to do what its click does (a click, or the toggle of a chip that toggles).
// `open` brings the screen up; the buttons shown before it are the page's, not the screen's. After
// each press `rest` puts things back. Returns the keys of the buttons pressed.
inline QSet<QString> pressEveryButton(QQuickWindow& window, const char* screen,
                                      const std::function<void()>& open, const std::function<void()>& rest) {
    SCOPED_TRACE(screen);
    rest();
    QSet<QString> before;
    if (open) {
        for (QQuickItem* button : shownButtons(window)) {
            before << buttonKey(button);
        }
    }
    QSet<QString> pressed;
    for (int round = 0; round < 60; ++round) {
        if (open) {
            open();
        }
        EXPECT_TRUE(waitWithDeletes([&] { return popupsSettled(window); }));
        QQuickItem* next = nullptr;
        for (QQuickItem* button : shownButtons(window)) {
            const QString key = buttonKey(button);
            if (!before.contains(key) && !pressed.contains(key)) {
                next = button;
                break;
            }
        }
        if (next == nullptr) {
            break;
        }
        const QString key = buttonKey(next);
        pressed << key;
        QAccessibleInterface* node = accessibleOf(next);
        EXPECT_TRUE(node != nullptr && node->actionInterface() != nullptr) << key.toStdString();
        if (node == nullptr || node->actionInterface() == nullptr) {
            continue;
        }
        QSignalSpy clicks(next, SIGNAL(clicked()));
        QSignalSpy toggles(next, SIGNAL(toggled()));
        node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_GT(clicks.count() + toggles.count(), 0)
            << "the press action did nothing on " << key.toStdString();
        rest();
    }
    return pressed;
}

} // namespace lumaret::test
