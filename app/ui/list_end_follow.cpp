#include "ui/list_end_follow.h"

namespace lumaret {

void ListEndFollow::follow() {
    setFollowing(true);
}

void ListEndFollow::userMoved() {
    _userMoving = true;
    setFollowing(false);
}

void ListEndFollow::userStopped(bool atEnd) {
    _userMoving = false;
    setFollowing(atEnd);
}

void ListEndFollow::setFollowing(bool following) {
    if (following != _following) {
        _following = following;
        Q_EMIT followingChanged();
    }
}

} // namespace lumaret
