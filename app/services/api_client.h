#pragma once

#include "core/async/clock.h"
#include "core/async/timer_factory.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/records.h"
#include "services/http_client.h"
#include "services/media_transfer_client.h"
#include "services/pending_result.h"
#include "services/service_transport.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaret {

// Reply size limits.
inline constexpr qint64 kMaxReplyBytes = 2097152;
inline constexpr qint64 kMaxPolicyBytes = 32768;
// A signalling frame holds at most 65,536 UTF-16 units, and one unit takes at most 3 UTF-8 bytes.
// The socket refuses anything longer before buffering it.
inline constexpr quint64 kMaxSignallingMessageBytes = 3 * 65536;

// Time limits of the calls, in milliseconds.
inline constexpr std::int64_t kRequestTimeLimitMs = 20000;
inline constexpr std::int64_t kSocketTimeLimitMs = 20000;
inline constexpr std::int64_t kPolicyTimeLimitMs = 15000;
inline constexpr std::int64_t kHealthTimeLimitMs = 5000;
// A health check that must first select a transport.
inline constexpr std::int64_t kHealthWithSelectionTimeLimitMs = 20000;

struct ApiClientOptions {
    // The access code for the service; empty means none.
    std::string registrationCode;
    // When set, requests, the policy fetch and the health check go straight to the server
    // through this client instead of a selected transport (the socket always selects one).
    std::unique_ptr<HttpClient> client;
    // Defaults: the host's system proxy and selectServiceTransport. The selector is handed the
    // scope through which the client ends a selection it no longer waits for.
    ProxyResolver proxyResolver;
    std::function<QCoro::Task<std::shared_ptr<ServiceTransport>>(std::string server, ProxyResolver resolver,
                                                                 std::shared_ptr<SelectionScope> scope)>
        transportSelector;
    // Wall time for request timestamps and the ICE cache, and the timers of the time limits;
    // default: the system clock and Qt timers.
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<TimerFactory> timers;
};

// The device's only road to one relay service: signed JSON requests, the unsigned policy fetch and
// health check, the signed WebSocket of a group's signalling socket and a cached ICE configuration.
//
// Every call belongs to one transport generation. `resetTransport` and `close` start a new one, and
// every call of the old generation then fails at once with TransportChangedException, without
// waiting for the network. The client owns its transport (and an injected HTTP client) and closes
// it whenever a call fails in transit, so the next call selects a new road.
class ApiClient : public QObject, public MediaTransferClient {
    Q_OBJECT

public:
    using ParticipationGuard = std::function<void()>;
    using UpgradeCallback = std::function<void(const UpgradeRequiredException&)>;
    using TransportSelector = std::function<QCoro::Task<std::shared_ptr<ServiceTransport>>(
        std::string server, ProxyResolver resolver, std::shared_ptr<SelectionScope> scope)>;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // `server` is a normalised service address.
    ApiClient(std::string server, std::shared_ptr<const Identity> identity, CryptoService crypto,
              ApiClientOptions options = {});
    ~ApiClient() override;

    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    std::string server() const override { return _server; }
    // The device identity and crypto service the client signs with (the peer mesh signs with them too).
    const std::shared_ptr<const Identity>& identity() const noexcept { return _identity; }
    const CryptoService& crypto() const noexcept { return _crypto; }
    const std::string& registrationCode() const noexcept { return _registrationCode; }
    std::int64_t generation() const noexcept { return _generation; }
    bool isClosed() const noexcept { return _closed; }
    const std::optional<UpgradeRequiredException>& participationBlock() const noexcept {
        return _participationBlock;
    }
    // The transport of the current generation, once selected.
    std::shared_ptr<ServiceTransport> transport() const { return _transport; }

    // Run before, between and after the steps of every call but the policy fetch; raises when
    // participation is not allowed.
    void setParticipationGuard(ParticipationGuard guard) { _participationGuard = std::move(guard); }
    // Run when the service answers HTTP 426 "client_upgrade_required".
    void setUpgradeCallback(UpgradeCallback callback) { _upgradeCallback = std::move(callback); }
    // The peer mesh runs it itself when the signalling socket reports "client_upgrade_required".
    const UpgradeCallback& upgradeCallback() const noexcept { return _upgradeCallback; }

    // A signed request; `path` starts with "/" and may carry a query. Answers the reply's JSON
    // object.
    QCoro::Task<Json> request(std::string method, std::string path, std::optional<Json> body = std::nullopt);

    // The voice media store's two calls: signed requests with the store's JSON bodies.
    QCoro::Task<Json> putMedia(std::string groupId, std::string mediaId, Json body) override;
    QCoro::Task<Json> getMedia(std::string groupId, std::string mediaId) override;

    // Opens the signed signalling socket of a group.
    QCoro::Task<WebSocketPtr> socket(std::string groupId);

    // The ICE configuration: cached until 300 s before its expiry, one request for all callers.
    QCoro::Task<Json> iceConfiguration();

    // The signed policy object the service publishes. Never runs the participation guard.
    QCoro::Task<Json> fetchClientPolicy();

    // Completes when the service answered healthy.
    QCoro::Task<void> checkHealth();

    // Raises the stored block, else runs the participation guard.
    void checkParticipation();
    // Stores the block; the first block also resets the transport.
    void blockParticipation(const UpgradeRequiredException& block);
    void acceptVerifiedPolicy() { _participationBlock.reset(); }

    void resetTransport();
    void close();

    // The signed headers of one request, in their sending order. Each call makes a new nonce.
    Headers signedHeaders(const std::string& method, const std::string& path,
                          const std::string& bodyText) const;

Q_SIGNALS:
    // Fires synchronously on every transport reset and on close.
    void changes();

private:
    using Life = std::weak_ptr<int>;

    // True while the client lives, is open and still at generation `g`.
    static bool current(const Life& life, const ApiClient* client, std::int64_t g);
    Life life() const { return _life; }

    template <class T>
    QCoro::Task<T> duringGeneration(std::int64_t g, QCoro::Task<T> operation,
                                    std::optional<std::int64_t> limitMs);
    QCoro::Task<std::shared_ptr<ServiceTransport>> getTransport(std::int64_t g);
    QCoro::Task<> runSelection(PendingResult<std::shared_ptr<ServiceTransport>> selection,
                               std::shared_ptr<SelectionScope> scope, std::int64_t g);
    void endSelection();
    void discard(const std::shared_ptr<ServiceTransport>& transport);
    QCoro::Task<> runIceRequest(PendingResult<Json> ice, std::int64_t g);
    QCoro::Task<void> healthStep(std::int64_t g, std::shared_ptr<std::shared_ptr<ServiceTransport>> used);
    HttpRequest buildRequest(const std::string& base, const std::string& method, const std::string& path,
                             const std::string& bodyText, bool sign) const;

    std::string _server;
    std::string _registrationCode;
    std::shared_ptr<const Identity> _identity;
    CryptoService _crypto;
    ParticipationGuard _participationGuard;
    UpgradeCallback _upgradeCallback;
    std::optional<UpgradeRequiredException> _participationBlock;
    std::unique_ptr<HttpClient> _client;
    ProxyResolver _proxyResolver;
    TransportSelector _transportSelector;
    std::shared_ptr<ServiceTransport> _transport;
    std::optional<PendingResult<std::shared_ptr<ServiceTransport>>> _transportSelection;
    std::shared_ptr<SelectionScope> _selectionScope; // of the selection in flight
    std::int64_t _generation = 0;
    bool _closed = false;
    std::optional<Json> _iceConfig;
    std::int64_t _iceValidUntil = 0;
    std::optional<PendingResult<Json>> _iceRequest;
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

} // namespace lumaret
