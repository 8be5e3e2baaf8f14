/*
 * Tracks whether a message list follows its end and turns list keys and scroll-bar drags into maps
 * the view carries out. following starts false; follow sets it, a user move clears it, and the end
 * of that move sets it only at the end. moved is where key and bar moves change following, and
 * only a move to the end keeps it on. A held end move waits in _heldEnd until takeHeldEnd hands it
 * out once.
 */
#include "ui/list_end_follow.h"

#include <utility>

namespace lumaret {

void ListEndFollow::follow() {
    setFollowing(true);
}

QString ListEndFollow::endAfterResize(bool gliding) const {
    // Nothing to do while not following, or while the user is moving the list.
    if (!_following || _userMoving) {
        return {};
    }
    return gliding ? QStringLiteral("glide") : QStringLiteral("jump");
}

void ListEndFollow::holdEnd(bool animated) {
    // Once a jump is held it stays: holdEnd(false) then holdEnd(true) still gives "jump".
    if (_heldEnd != HeldEnd::Jump) {
        _heldEnd = animated ? HeldEnd::Glide : HeldEnd::Jump;
    }
}

QString ListEndFollow::takeHeldEnd() {
    // Reads and resets in one step, so a second call gives an empty string.
    const HeldEnd held = std::exchange(_heldEnd, HeldEnd::None);
    return held == HeldEnd::Jump    ? QStringLiteral("jump")
           : held == HeldEnd::Glide ? QStringLiteral("glide")
                                    : QString();
}

void ListEndFollow::userMoved() {
    _userMoving = true;
    setFollowing(false);
}

void ListEndFollow::userStopped(bool atEnd) {
    _userMoving = false;
    setFollowing(atEnd);
}

QVariantMap ListEndFollow::key(int key, int modifiers, bool fromComposer, double contentY, double height,
                               double startY, double endY) {
    const ListKey listKey = listKeyOf(key, Qt::KeyboardModifiers(modifiers), fromComposer);
    return moved(listKeyMove(listKey, {contentY, height, startY, endY}));
}

QVariantMap ListEndFollow::barDragged(double position, double size, int count) {
    return moved(listBarMove(position, size, count));
}

QVariantMap ListEndFollow::bar(double topRow, double bottomRow, int count, bool atStart, bool atEnd) const {
    const ListBar shown = listBar(topRow, bottomRow, count, atStart, atEnd);
    return {{QStringLiteral("position"), shown.position}, {QStringLiteral("size"), shown.size}};
}

QVariantMap ListEndFollow::moved(const ListMove& move) {
    using Kind = ListMove::Kind;
    if (move.kind == Kind::None) {
        return {{QStringLiteral("handled"), false}};
    }
    // A key or bar move ends any user move in progress.
    _userMoving = false;
    setFollowing(move.follows());
    // Indexed by Kind's order None, Start, End, Row, Y; None never reaches it since it returned
    // above.
    static const char* const kinds[] = {"", "start", "end", "row", "y"};
    return {{QStringLiteral("handled"), true},
            {QStringLiteral("kind"), QString::fromLatin1(kinds[static_cast<int>(move.kind)])},
            {QStringLiteral("row"), move.row},
            {QStringLiteral("y"), move.y}};
}

void ListEndFollow::setFollowing(bool following) {
    if (following != _following) {
        _following = following;
        Q_EMIT followingChanged();
    }
}

} // namespace lumaret
