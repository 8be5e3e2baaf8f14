#include "engine/chat_controller.h"

namespace lumaret {

// Not built yet: the peer session wiring (building the session through the injected factory
// with the controller's callbacks) arrives with the peer share.
QCoro::Task<> ChatController::_connectRtc(Group) {
    co_return;
}

} // namespace lumaret
