#include "engine/chat_controller.h"

namespace lumaret {

bool ChatController::canSendToGroup(const Group& group) const {
    return !_disposed && group.keyEpoch > 0 && group.server == server &&
           group.protocolVersion == kProtocolVersion && group.privacyEpoch == kPrivacyEpoch &&
           group.minClientBuild <= kClientBuild &&
           _acceptedKeys.contains(acceptedKeyName(group.storageId(), group.keyEpoch));
}

// Not built yet: synchronisation of the open group arrives with the sync and outbox share.
QCoro::Task<> ChatController::syncActive() {
    co_return;
}

// Not built yet: the outbox flush arrives with the sync and outbox share.
QCoro::Task<> ChatController::flushOutbox(Group) {
    co_return;
}

// Not built yet: loading the open group's stored messages arrives with the sync and outbox share.
QCoro::Task<> ChatController::_loadMessages(Group) {
    co_return;
}

} // namespace lumaret
