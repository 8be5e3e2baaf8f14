/*
 * Asks the host over the application-actions channel to open the update page, within a time limit.
 */
#include "services/app_actions.h"

#include "services/time_limit.h"

namespace lumaret {

QCoro::Task<void> AppActions::openUpdatePage(Messenger& messenger, std::chrono::milliseconds limit) {
    co_await withTimeLimit(messenger.invokeMethod(kChannel, "openUpdatePage"), limit);
}

} // namespace lumaret
