#pragma once

// Service-client settings for a device whose peer session runs at the development relay: requests
// go straight to the relay's main listener, and the signalling socket (which always goes through a
// selected transport) selects among the relay's own listeners only, with no system proxy.

#include "e2e/dev_relay.h"
#include "services/service_transport.h"
#include "support/service_fixtures.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lumaret::test {

inline ApiClientOptions meshRelayClientOptions(const RelayRuntime& relay,
                                               std::shared_ptr<FakeResolver> resolver,
                                               std::chrono::milliseconds pingInterval) {
    TransportSelectionOptions selection;
    selection.http.webSocketPingInterval = pingInterval;
    selection.defaultEndpoint = relay.baseUrl;
    selection.entryEndpoint = relay.entryUrl;
    selection.http.extraCaCertificates = relay.ca;
    ApiClientOptions options = directRelayOptions(relay);
    options.proxyResolver = [resolver](QUrl address) { return resolver->resolver()(std::move(address)); };
    options.transportSelector = selectingWith(selection);
    return options;
}

// The same for a chat controller, which builds its clients itself.
inline std::function<ApiClientOptions(const std::string&)> meshRelayApiOptions(const RelayRuntime& relay) {
    return [relay](const std::string&) {
        return meshRelayClientOptions(relay, std::make_shared<FakeResolver>(),
                                      std::chrono::milliseconds(20000));
    };
}

} // namespace lumaret::test
