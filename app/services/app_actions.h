#pragma once

#include "services/messenger.h"

#include <QCoro/QCoroTask>

#include <chrono>

namespace lumaret {

// The library's end of the host's application-actions channel.
class AppActions {
public:
    static constexpr const char* kChannel = "tarnwick/app_actions";
    static constexpr std::chrono::milliseconds kTimeLimit{10000};

    // Completes when the host has opened the download page. A host error (ChannelError), a missing
    // handler (MissingPluginError) or no answer within the time limit (TimeoutError) fails it.
    static QCoro::Task<void> openUpdatePage(Messenger& messenger = Messenger::instance(),
                                            std::chrono::milliseconds limit = kTimeLimit);
};

} // namespace lumaret
