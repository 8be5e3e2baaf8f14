#include "engine/chat_controller.h"

namespace lumaret {

// Not built yet: the group-list refresh arrives with the groups and keys share. Until then a
// reconnect pass keeps the groups read from the local store.
QCoro::Task<> ChatController::refreshGroups(std::shared_ptr<ApiClient>) {
    co_return;
}

// Not built yet: arrives with the groups and keys share.
QCoro::Task<> ChatController::_refreshMembers(Group, std::shared_ptr<ApiClient>) {
    co_return;
}

} // namespace lumaret
