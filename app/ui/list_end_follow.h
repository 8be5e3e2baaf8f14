#pragma once

#include "ui/list_scroll_rule.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// Keeps a message list on its newest message while the rows near the end are still being built:
// a row's real height is known only once it has been laid out, so a list put at its end once
// can end up above the newest message when taller rows replace the estimate. The list follows
// its end from the moment the chat opens or its message count changes until the user moves it,
// and again once the user brings it back to the end.
class ListEndFollow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)

public:
    using QObject::QObject;

    bool following() const { return _following; }

    // The chat opened or its message count changed: the list goes to its end and stays there.
    Q_INVOKABLE void follow();
    // The user started dragging, flicking or wheeling the list.
    Q_INVOKABLE void userMoved();
    // The user's move ended, with the list at its end or not.
    Q_INVOKABLE void userStopped(bool atEnd);
    // The list's content or its own height changed: how it goes to its end again now, "jump",
    // "glide" or "" (stays; also while the user moves it). While its own glide to the end runs, the
    // glide heads for the new end: rows laid out after it started would leave it short of the end.
    Q_INVOKABLE QString endAfterResize(bool gliding) const;

    // A key pressed in the list or in the composer. Answers {handled, kind ("start", "end", "row"
    // or "y"), row, y} for the view to carry out; the list follows its end only when it went there.
    Q_INVOKABLE QVariantMap key(int key, int modifiers, bool fromComposer, double contentY, double height,
                                double startY, double endY);
    // The scroll bar dragged to `position`: where the view goes, answered as for a key.
    Q_INVOKABLE QVariantMap barDragged(double position, double size, int count);
    // The rows under the view's top and bottom edges, -1 where the list has none: whether part of
    // the view shows no row though the list does not end there.
    Q_INVOKABLE bool rowsMissing(int topRow, int bottomRow, bool atStart, bool atEnd) const {
        return (topRow < 0 && !atStart) || (bottomRow < 0 && !atEnd);
    }
    // The scroll bar for the rows in view: {position, size}.
    Q_INVOKABLE QVariantMap bar(double topRow, double bottomRow, int count, bool atStart, bool atEnd) const;

    // A move to the end asked for while the list is hidden (under the privacy cover) waits until it
    // shows. A jump stays a jump whatever glide is asked for after it: a list that has not shown
    // its rows yet must not glide through its history to its end.
    Q_INVOKABLE void holdEnd(bool animated);
    // The move held for a list that shows again: "jump", "glide" or "" (none); forgets it.
    Q_INVOKABLE QString takeHeldEnd();

Q_SIGNALS:
    void followingChanged();

private:
    // Applies a move's effect on following and describes it for the view.
    QVariantMap moved(const ListMove& move);
    void setFollowing(bool following);

    enum class HeldEnd { None, Glide, Jump };

    bool _following = false;
    bool _userMoving = false;
    HeldEnd _heldEnd = HeldEnd::None;
};

} // namespace lumaret
