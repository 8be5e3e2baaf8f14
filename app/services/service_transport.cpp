/*
 * Builds relay service transports and chooses which one to use. ServiceTransport fixes a proxy
 * decision for one base address and can probe it with GET /health. SelectionScope keeps weak
 * references to every transport a selection makes, so the caller can close them all at once.
 * selectServiceTransport takes the resolver's answer for a non-default server; for the default one
 * it races direct health checks through a shared Race, then tries the proxied endpoint when every
 * direct check fails. A transport is closed as soon as it loses, fails, or its scope closes.
 */
#include "services/service_transport.h"

#include "core/errors.h"
#include "core/json.h"
#include "services/network_errors.h"
#include "services/proxy_decision.h"
#include "services/reply_text.h"
#include "services/time_limit.h"

#include <build_settings.h>

#include <utility>
#include <vector>

namespace lumaret {

// The proxy decision is worked out once here against the base address and handed to the client; it
// stays fixed for the transport's life.
ServiceTransport::ServiceTransport(std::string baseUrl, std::optional<std::string> proxy,
                                   HttpClientOptions options)
    : _baseUrl(std::move(baseUrl)),
      _client(std::make_unique<HttpClient>(
          QUrl(QString::fromStdString(_baseUrl)),
          proxiesForDecision(effectiveDecision(proxy, QUrl(QString::fromStdString(_baseUrl)))),
          std::move(options))) {}

ServiceTransport::~ServiceTransport() {
    close();
}

QCoro::Task<void> ServiceTransport::checkHealth(std::chrono::milliseconds bodyTimeout) {
    HttpRequest request{"GET", QUrl(QString::fromStdString(_baseUrl + "/health")), {}, {}};
    ReadOptions options;
    options.bodyTimeout = bodyTimeout;
    const HttpResponse response = co_await _client->send(std::move(request), std::move(options));
    // The body must be JSON before anything else is looked at.
    const Json value = parseJson(decodeReplyText(response.contentType, response.body));
    // Every condition must hold: a 200 with {"ok": false}, a missing "version", or "version": 2
    // each count as unhealthy.
    const bool healthy = response.status == 200 && value.is_object() && value.contains("ok") &&
                         value["ok"].is_boolean() && value["ok"].get<bool>() && value.contains("version") &&
                         value["version"].is_number() && value["version"] == 1;
    if (!healthy) {
        throw HttpError("Service health check failed");
    }
}

void ServiceTransport::close() {
    if (_closed) {
        return;
    }
    // Set first, so any later call returns at once and the client is closed only once.
    _closed = true;
    _client->close();
}

void SelectionScope::track(const std::shared_ptr<ServiceTransport>& transport) {
    if (_closed) {
        transport->close();
        return;
    }
    // Drops references to transports already destroyed, so the list holds only live ones plus the
    // new one.
    std::erase_if(_made, [](const std::weak_ptr<ServiceTransport>& made) { return made.expired(); });
    _made.push_back(transport);
}

void SelectionScope::close() {
    if (_closed) {
        return;
    }
    _closed = true;
    // The list is taken out before closing, which leaves the scope empty; transports already gone
    // fail lock and are skipped.
    for (const std::weak_ptr<ServiceTransport>& made : std::exchange(_made, {})) {
        if (const auto transport = made.lock()) {
            transport->close();
        }
    }
}

void SelectionScope::checkOpen() const {
    if (_closed) {
        throw TransportChangedException();
    }
}

namespace {

// State of one direct race, shared by every candidate task. The first healthy candidate becomes
// winner and resolves outcome; outcome fails only once every candidate has failed with no winner.
struct Race {
    PendingResult<std::shared_ptr<ServiceTransport>> outcome;
    std::vector<std::shared_ptr<ServiceTransport>> candidates;
    std::shared_ptr<ServiceTransport> winner;
    std::size_t failures = 0;
};

QCoro::Task<> runCandidate(std::shared_ptr<Race> race, std::shared_ptr<ServiceTransport> candidate,
                           std::chrono::milliseconds limit, std::shared_ptr<TimerFactory> timers) {
    bool healthy = false;
    try {
        // Any failure counts as unhealthy: an error, the time limit, or a close by the winner or
        // the scope.
        co_await withTimeLimit(candidate->checkHealth(limit), limit, *timers);
        healthy = true;
    } catch (...) {
    }
    if (healthy) {
        // A later healthy candidate has lost the race and is closed.
        if (race->winner) {
            candidate->close();
            co_return;
        }
        // Choosing the winner and closing the others is one step: there is never a second winner.
        race->winner = candidate;
        for (const auto& other : race->candidates) {
            if (other != candidate && !other->isClosed()) {
                other->close();
            }
        }
        race->outcome.resolve(candidate);
        co_return;
    }
    candidate->close();
    ++race->failures;
    // Losers closed by the winner also reach this point, but the winner test keeps them from
    // failing outcome. With two candidates: the entry fails (1), then the endpoint fails (2 == 2),
    // so outcome fails with SocketError.
    if (race->failures == race->candidates.size() && !race->winner) {
        race->outcome.fail(SocketError("Direct service routes unavailable"));
    }
}

} // namespace

QCoro::Task<std::shared_ptr<ServiceTransport>>
selectServiceTransport(std::string server, ProxyResolver proxyResolver, TransportSelectionOptions options) {
    const std::string endpoint = options.defaultEndpoint.value_or(settings::kDefaultServiceEndpoint);
    const std::string entry = options.entryEndpoint.value_or(settings::kEntryEndpoint);
    // Without a scope from the caller, one that nobody closes.
    const std::shared_ptr<SelectionScope> scope =
        options.scope ? options.scope : std::make_shared<SelectionScope>();
    // make registers each transport with the scope, so closing the scope reaches it; a transport
    // made after the scope has closed is closed at once.
    const auto make = [&](const std::string& baseUrl, std::optional<std::string> decision) {
        auto transport = std::make_shared<ServiceTransport>(baseUrl, std::move(decision), options.http);
        scope->track(transport);
        return transport;
    };

    if (server != endpoint) {
        // Any other service: one proxy lookup, no health check; the first request shows whether
        // the road works.
        const auto decision = co_await proxyResolver(QUrl(QString::fromStdString(server)));
        // A scope closed during the lookup ends the selection before any transport is made.
        scope->checkOpen();
        co_return make(server, decision);
    }

    // Shared with the candidates, which may outlive this selection.
    const std::shared_ptr<TimerFactory> timers =
        options.timers ? options.timers : std::shared_ptr<TimerFactory>(std::shared_ptr<void>(), &qtTimers());
    // The default timers above come from an aliasing shared_ptr with an empty owner: it points at
    // qtTimers() but owns nothing, so releasing it never deletes that factory.
    auto race = std::make_shared<Race>();
    // With an empty entry endpoint, the default endpoint races alone.
    if (!entry.empty()) {
        race->candidates.push_back(make(entry, "DIRECT"));
    }
    race->candidates.push_back(make(endpoint, "DIRECT"));
    const auto candidates = race->candidates;
    for (const auto& candidate : candidates) {
        // runCandidate's task is not awaited here; this coroutine waits only on the shared
        // outcome.
        runCandidate(race, candidate, options.healthTimeout, timers);
    }
    bool directFailed = false;
    std::shared_ptr<ServiceTransport> winner;
    try {
        winner = co_await race->outcome;
    } catch (const SocketError&) {
        directFailed = true;
    }
    // Closing the scope closes every candidate, so the race fails; this check turns that failure
    // into TransportChangedException instead of a proxy fallback.
    scope->checkOpen();
    if (!directFailed) {
        co_return winner;
    }

    // Both direct roads failed: only the system proxy for the endpoint (never the entry) is left.
    const QUrl endpointUrl(QString::fromStdString(endpoint));
    // A resolver that answers none leaves the decision to the environment's proxy settings.
    QCoro::Task<std::optional<std::string>> lookup = proxyResolver(endpointUrl);
    const std::string decision = effectiveDecision(co_await lookup, endpointUrl);
    scope->checkOpen();
    // A decision that names no proxy would only repeat the direct road that just failed, so the
    // selection gives up.
    if (!decisionUsesProxy(decision)) {
        throw SocketError("当前网络暂时无法连接服务，正在自动重试");
    }
    auto proxied = make(endpoint, decision);
    std::exception_ptr failure;
    try {
        co_await withTimeLimit(proxied->checkHealth(options.healthTimeout), options.healthTimeout, *timers);
    } catch (...) {
        failure = std::current_exception();
    }
    // The proxied transport is closed before the error is passed on, because a scope that nobody
    // closes would never close it.
    if (failure) {
        proxied->close();
        std::rethrow_exception(failure);
    }
    scope->checkOpen();
    co_return proxied;
}

} // namespace lumaret
