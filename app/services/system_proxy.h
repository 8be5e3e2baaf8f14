#pragma once

#include "services/messenger.h"
#include "services/service_transport.h"

#include <QCoro/QCoroTask>
#include <QUrl>

#include <chrono>
#include <string>

namespace lumaret {

// The library's end of the host's proxy-resolution channel.
class SystemProxy {
public:
    static constexpr const char* kChannel = "tarnwick/network_proxy";
    static constexpr std::chrono::milliseconds kTimeLimit{5000};

    // The host's proxy decision for `address`, passed on unchanged (never empty). Host failures
    // become FormatError with a message the user can act on; the time limit raises TimeoutError.
    static QCoro::Task<std::string> forUrl(QUrl address, Messenger& messenger = Messenger::instance(),
                                           std::chrono::milliseconds limit = kTimeLimit);

    // `forUrl` as the ApiClient's proxy resolver.
    static ProxyResolver resolver(Messenger& messenger = Messenger::instance(),
                                  std::chrono::milliseconds limit = kTimeLimit);
};

} // namespace lumaret
