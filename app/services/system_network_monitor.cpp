/*
 * Turns events on the host's network-path channel into NetworkPathChange callbacks or errors. Each
 * changes() call registers one listener, and the subscription it returns comes from the messenger.
 */
#include "services/system_network_monitor.h"

namespace lumaret {

EventSubscription SystemNetworkMonitor::changes(std::function<void(NetworkPathChange)> onChange,
                                                std::function<void(std::exception_ptr)> onError) {
    EventListener listener;
    // Only a map that holds a bool under "available" counts as a change. Any other shape,
    // including a non-bool value, reaches onError as a FormatError.
    listener.onEvent = [onChange, onError](const ChannelValue& event) {
        if (const auto* map = std::get_if<ChannelMap>(&event)) {
            if (auto found = map->find("available"); found != map->end()) {
                if (const bool* available = std::get_if<bool>(&found->second)) {
                    if (onChange) {
                        onChange(NetworkPathChange{*available});
                    }
                    return;
                }
            }
        }
        if (onError) {
            onError(std::make_exception_ptr(FormatError("Invalid network path notification")));
        }
    };
    listener.onError = onError;
    return _messenger->listen(kChannel, std::move(listener));
}

} // namespace lumaret
