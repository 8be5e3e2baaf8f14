#pragma once

#include "services/messenger.h"

#include <exception>
#include <functional>

namespace lumaret {

// One network-path event: whether the system reports a usable network path.
struct NetworkPathChange {
    bool available = false;
};

// Where the engine learns about network changes.
class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;

    // A fresh stream of changes for every call; it runs until the subscription is cancelled. Every
    // event gives one change or one error, in order, and the stream goes on after an error.
    virtual EventSubscription changes(std::function<void(NetworkPathChange)> onChange,
                                      std::function<void(std::exception_ptr)> onError) = 0;
};

// The library's end of the host's network-path channel. The first listener makes the host start
// its path monitor, the cancelling of the last one stops it.
class SystemNetworkMonitor : public NetworkMonitor {
public:
    static constexpr const char* kChannel = "tarnwick/network_path";

    explicit SystemNetworkMonitor(Messenger& messenger = Messenger::instance()) : _messenger(&messenger) {}

    EventSubscription changes(std::function<void(NetworkPathChange)> onChange,
                              std::function<void(std::exception_ptr)> onError) override;

private:
    Messenger* _messenger;
};

} // namespace lumaret
