#pragma once

#include "ui/offline_networking.h"

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace lumaret::test {

// Processes events until `done` holds; waits for an event, not for a machine's speed. Unlike
// waitUntil it also delivers deferred deletions, so items a view destroyed are seen as gone.
inline bool waitWithDeletes(const std::function<bool()>& done, int limitMs = 30000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Makes the application root (QML module "Lumaret.Ui", as the host loads it) the content of
// `view`, sized to the view, on an engine that cannot reach the network (as the program's).
// Returns the root object, or nullptr with the QML errors in `errors`.
inline QObject* loadAppRoot(QQuickView& view, QString* errors = nullptr) {
    installOfflineNetworking(*view.engine());
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    auto* component = new QQmlComponent(view.engine(), &view);
    const QUrl url(QStringLiteral("qrc:/lumaret-tools/Root.qml"));
    component->setData("import Lumaret.Ui\nAppRoot {}\n", url);
    QObject* root = component->create();
    if (root == nullptr) {
        if (errors != nullptr) {
            *errors = component->errorString();
        }
        return nullptr;
    }
    view.setContent(url, component, root);
    return root;
}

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

// The visible item of a popup of this class (QQuickMenu, QQuickToolTip, …) in the window, if any.
inline QQuickItem* findPopupItem(QQuickWindow& window, const char* popupClass) {
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* at) -> QQuickItem* {
        if (at->isVisible() && at->parent() != nullptr && at->parent()->inherits(popupClass)) {
            return at;
        }
        for (QQuickItem* child : at->childItems()) {
            if (QQuickItem* found = search(child)) {
                return found;
            }
        }
        return nullptr;
    };
    return search(window.contentItem());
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

// True when two colours differ by at most `tolerance` in every channel. The software renderer can
// keep drawing a popup at the last opacity step of its entry fade (0.996 rather than 1), one unit
// off in a channel; a look is checked by its colour, not by the last bit.
inline bool nearColour(QRgb shown, QRgb expected, int tolerance = 3) {
    return std::abs(qRed(shown) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(shown) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(shown) - qBlue(expected)) <= tolerance;
}

// Pixels of `image` inside `area` that are clearly coloured, not black, white or grey
// anti-aliasing: a colour emoji has many, monochrome text none.
inline int colouredPixels(const QImage& image, QRect area = {}) {
    if (area.isNull()) {
        area = image.rect();
    }
    area &= image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int spread =
                std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
            count += spread > 60 ? 1 : 0;
        }
    }
    return count;
}

} // namespace lumaret::test
