#pragma once

#include "core/async/timer_factory.h"
#include "services/http_client.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// One road to one base address of the relay service with one fixed proxy decision. Its HTTP client
// talks to no other origin, whatever a reply asks for. Owned by whoever holds it last (the selector
// during a race, then the ApiClient); whoever drops it closes it.
class ServiceTransport {
public:
    // `proxy`: a proxy decision text ("DIRECT", "PROXY host:port", entries joined by "; ", tried in
    // order), or none for the proxy settings of the process environment.
    ServiceTransport(std::string baseUrl, std::optional<std::string> proxy, HttpClientOptions options = {});
    ~ServiceTransport();

    ServiceTransport(const ServiceTransport&) = delete;
    ServiceTransport& operator=(const ServiceTransport&) = delete;

    const std::string& baseUrl() const noexcept { return _baseUrl; }
    // The HTTP client that serves this transport's requests and WebSockets.
    HttpClient& client() noexcept { return *_client; }

    // Completes when the service at `baseUrl` answers GET /health with status 200 and
    // {"ok": true, "version": 1}. A body that is not JSON raises the decoder's FormatError, any
    // other answer HttpError "Service health check failed"; connecting is bounded by the connect
    // timeout and reading the body by `bodyTimeout`.
    QCoro::Task<void> checkHealth(std::chrono::milliseconds bodyTimeout = std::chrono::seconds(5));

    // Forcible and once: everything in flight fails at once; the transport is never reopened.
    void close();
    bool isClosed() const noexcept { return _closed; }

private:
    std::string _baseUrl;
    std::unique_ptr<HttpClient> _client;
    bool _closed = false;
};

// Whoever waits for a selection can end it early through its scope: every transport the selection
// made is closed at once (its health checks fail at once), one made later is closed as it is made,
// and the selection fails with TransportChangedException at its next step instead of falling back
// to a proxy.
class SelectionScope {
public:
    // Tracks a transport the selection made; closes it at once when the scope is already closed.
    void track(const std::shared_ptr<ServiceTransport>& transport);
    void close();
    // Throws TransportChangedException once the scope is closed.
    void checkOpen() const;

private:
    std::vector<std::weak_ptr<ServiceTransport>> _made;
    bool _closed = false;
};

// Answers the proxy decision for an address (none: the environment's proxy settings). May fail;
// its failure is passed on.
using ProxyResolver = std::function<QCoro::Task<std::optional<std::string>>(QUrl address)>;

// Replaceable parts of the transport selection; a shipped build uses the defaults (endpoints from
// the build settings, 5 s for each health check).
struct TransportSelectionOptions {
    std::optional<std::string> defaultEndpoint;
    std::optional<std::string> entryEndpoint;
    std::chrono::milliseconds healthTimeout{5000};
    HttpClientOptions http;
    // The timers of the health limits; Qt timers when not given.
    std::shared_ptr<TimerFactory> timers;
    // Lets the caller end the selection early; none: it runs to its end.
    std::shared_ptr<SelectionScope> scope;
};

// Chooses the transport for `server` (a normalised service address). For any service but the
// default one it asks `proxyResolver` once and trusts the answer. For the default service it races
// the entry endpoint and the endpoint directly and falls back to the system proxy for the endpoint.
QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(std::string server,
                                                                      ProxyResolver proxyResolver,
                                                                      TransportSelectionOptions options = {});

} // namespace lumaret
