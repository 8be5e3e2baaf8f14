/*
 * Gives the device one client for a relay service, reached either through an injected HTTP client
 * or through a transport picked by a selector, with requests signed by the device identity. The
 * request, socket, policy and health calls capture the current generation and a weak life token
 * before they first suspend, and after each suspension they check both through current().
 * resetTransport and close raise the generation and emit changes, which duringGeneration turns
 * into an immediate TransportChangedException for any wait in flight. Transport selection and the
 * ICE request are shared: the first caller registers a PendingResult in a member, later callers
 * await that same one, and the runner clears it when it ends. A failure in transit discards the
 * transport so the next call selects again, and an HTTP 426 upgrade reply stores a participation
 * block that later calls raise.
 */
#include "services/api_client.h"

#include "core/base64.h"
#include "services/network_errors.h"
#include "services/reply_text.h"
#include "services/system_proxy.h"
#include "services/time_limit.h"

#include "core/async/qt_timer_factory.h"

#include <limits>

namespace lumaret {

namespace {

constexpr const char* kUpgradeMessage = "请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。";
// 300000 ms is 300 s: a cached ICE configuration stops being reused this long before its stated
// expiry.
constexpr std::int64_t kIceReuseMarginMs = 300000;
// Used when the ICE reply carries no numeric expiresAt, so such a configuration is reused for 600
// s minus the 300 s margin, that is 300 s.
constexpr std::int64_t kIceDefaultLifetimeMs = 600000;

// Adapts selectServiceTransport to the TransportSelector signature, passing the client's scope in
// the options so the client can later close that selection's connections.
QCoro::Task<std::shared_ptr<ServiceTransport>> defaultSelector(std::string server, ProxyResolver resolver,
                                                               std::shared_ptr<SelectionScope> scope) {
    TransportSelectionOptions options;
    options.scope = std::move(scope);
    co_return co_await selectServiceTransport(std::move(server), std::move(resolver), std::move(options));
}

// The text form of an error member: texts as they are, other values as JSON; null and missing give
// none.
std::optional<std::string> memberText(const Json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    // A code given as the number 401 becomes the text "401", so it never equals a named code such
    // as "replayed_nonce".
    return compactJson(*found);
}

// Keeps a connection for as long as a coroutine frame holds it.
class ScopedConnection {
public:
    explicit ScopedConnection(QMetaObject::Connection connection) : _connection(std::move(connection)) {}
    // Disconnecting when the coroutine frame ends keeps a finished wait from reacting to later
    // changes signals.
    ~ScopedConnection() { QObject::disconnect(_connection); }
    // Not copyable, so exactly one owner disconnects the connection.
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

private:
    QMetaObject::Connection _connection;
};

} // namespace

// Each option left empty falls back to a default: the system proxy, defaultSelector, the system
// clock and Qt timers. options.client has no default, and whether it is null decides if calls go
// straight to the server or select a transport.
ApiClient::ApiClient(std::string server, std::shared_ptr<const Identity> identity, CryptoService crypto,
                     ApiClientOptions options)
    : _server(std::move(server)), _registrationCode(std::move(options.registrationCode)),
      _identity(std::move(identity)), _crypto(std::move(crypto)), _client(std::move(options.client)),
      _proxyResolver(options.proxyResolver ? std::move(options.proxyResolver) : SystemProxy::resolver()),
      _transportSelector(options.transportSelector ? std::move(options.transportSelector)
                                                   : TransportSelector(defaultSelector)),
      _clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      _timers(options.timers ? std::move(options.timers) : std::make_shared<QtTimerFactory>()) {}

// close runs first so waits in flight fail and the transport closes; resetting _life afterwards
// lets any coroutine still holding a Life see it expired and stop touching members.
ApiClient::~ApiClient() {
    close();
    _life.reset();
}

// The life token is tested first and && short-circuits, so `client` is dereferenced only while the
// client still exists.
bool ApiClient::current(const Life& life, const ApiClient* client, std::int64_t g) {
    return !life.expired() && !client->_closed && client->_generation == g;
}

// ---------------------------------------------------------------------------- participation

void ApiClient::checkParticipation() {
    // A stored block is thrown as a copy on every call until acceptVerifiedPolicy clears it; the
    // guard runs only when no block is stored.
    if (_participationBlock) {
        throw *_participationBlock;
    }
    if (_participationGuard) {
        _participationGuard();
    }
}

void ApiClient::blockParticipation(const UpgradeRequiredException& block) {
    // Later blocks only replace the stored one, so repeated 426 replies reset the transport once.
    const bool first = !_participationBlock.has_value();
    _participationBlock = block;
    if (first) {
        resetTransport();
    }
}

// ---------------------------------------------------------------------------- generations

void ApiClient::resetTransport() {
    // After close the generation has already moved and changes has fired, so a reset does nothing.
    if (_closed) {
        return;
    }
    // The generation moves before changes fires, so the abandoned waits, once resumed, fail their
    // current() checks too.
    ++_generation;
    Q_EMIT changes();
    // Only the shared ICE request is dropped; unlike close, the cached configuration stays.
    _iceRequest.reset();
    // The member is cleared before close runs, so nothing reaches a closing transport through
    // _transport.
    if (auto transport = std::exchange(_transport, nullptr)) {
        transport->close();
    }
    endSelection();
}

// A selection nobody waits for any more ends now, with every road it opened: left running, it
// would hold connections until its health limits, past the client's own end.
void ApiClient::endSelection() {
    // Forgetting the pending selection makes the next getTransport start a fresh one; the old
    // runSelection still finishes and, seeing a moved generation, closes whatever transport it
    // got.
    _transportSelection.reset();
    if (auto scope = std::exchange(_selectionScope, nullptr)) {
        scope->close();
    }
}

void ApiClient::close() {
    if (_closed) {
        return;
    }
    // Set first so a resetTransport during the steps below returns at once and new calls throw.
    _closed = true;
    ++_generation;
    Q_EMIT changes();
    _iceRequest.reset();
    // Unlike a reset, close also drops the cached ICE configuration.
    _iceConfig.reset();
    if (_client) {
        _client->close();
    }
    if (auto transport = std::exchange(_transport, nullptr)) {
        transport->close();
    }
    endSelection();
}

template <class T>
QCoro::Task<T> ApiClient::duringGeneration(std::int64_t g, QCoro::Task<T> operation,
                                           std::optional<std::int64_t> limitMs) {
    // A generation that already moved has already fired its changes signal, which will not fire
    // again, so the check must happen here.
    if (_closed || _generation != g) {
        throw TransportChangedException();
    }
    PendingResult<T> result;
    // The shared result is settled by the operation, by a changes signal through the connection
    // below, or by the time limit.
    completeFrom(result, std::move(operation));
    // A reset or close abandons the wait at once; the operation itself runs on and its late
    // outcome is dropped (a late socket is closed with the result that nobody takes).
    ScopedConnection abandon(connect(this, &ApiClient::changes, this,
                                     [result]() mutable { result.fail(TransportChangedException()); }));
    std::unique_ptr<Timer> timer;
    // getTransport passes no limit, so the wait for a selection is bounded only by the generation.
    if (limitMs) {
        timer = _timers->singleShot(*limitMs, [result]() mutable { result.fail(TimeoutError("操作超时")); });
    }
    co_return co_await result;
}

QCoro::Task<std::shared_ptr<ServiceTransport>> ApiClient::getTransport(std::int64_t g) {
    if (_closed || _generation != g) {
        throw TransportChangedException();
    }
    PendingResult<std::shared_ptr<ServiceTransport>> selection;
    // A selection stays registered after it succeeds, so later calls of the same generation get
    // the same transport from it; only a failure, discard, reset or close forgets it.
    if (_transportSelection) {
        selection = *_transportSelection;
    } else {
        // Registered before it starts: a selection may fail (and be forgotten) before it returns.
        _transportSelection = selection;
        _selectionScope = std::make_shared<SelectionScope>();
        runSelection(selection, _selectionScope, g);
    }
    // The selection runs in its own coroutine, so abandoning this wait leaves it running until
    // endSelection closes its scope.
    co_return co_await duringGeneration(g, awaitResult(selection), std::nullopt);
}

QCoro::Task<> ApiClient::runSelection(PendingResult<std::shared_ptr<ServiceTransport>> selection,
                                      std::shared_ptr<SelectionScope> scope, std::int64_t g) {
    // Copied before the first suspension; afterwards it tells whether `this` still exists.
    const Life life = _life;
    std::shared_ptr<ServiceTransport> transport;
    std::exception_ptr failure;
    try {
        transport = co_await _transportSelector(_server, _proxyResolver, scope);
    } catch (...) {
        failure = std::current_exception();
    }
    // A result for a destroyed, closed or reset client has no owner, so its transport is closed
    // here.
    if (!current(life, this, g)) {
        if (transport) {
            transport->close();
        }
        selection.fail(TransportChangedException());
        co_return;
    }
    // Cleared only if the member still holds this selection's scope.
    if (_selectionScope == scope) {
        _selectionScope.reset();
    }
    if (failure) {
        // Forgotten, so the next call selects again.
        if (_transportSelection && *_transportSelection == selection) {
            _transportSelection.reset();
        }
        selection.fail(failure);
        co_return;
    }
    // Stored as the generation's transport, while _transportSelection keeps the resolved result
    // for later callers.
    _transport = transport;
    selection.resolve(transport);
}

void ApiClient::discard(const std::shared_ptr<ServiceTransport>& transport) {
    // Calls made through the injected client have no transport, so there is nothing to discard.
    if (!transport) {
        return;
    }
    transport->close();
    // Any transport passed in is closed, but the members are cleared only when it is the current
    // one, so an older transport's failure leaves a newer one alone.
    if (_transport == transport) {
        _transport.reset();
        _transportSelection.reset();
    }
}

// ---------------------------------------------------------------------------- signed requests

ApiClient::Headers ApiClient::signedHeaders(const std::string& method, const std::string& path,
                                            const std::string& bodyText) const {
    // Milliseconds of wall time; the nonce is a new UUID on every call and the hash covers the
    // exact body text, which is empty for a GET.
    const std::string timestamp = std::to_string(_clock->wallMs());
    const std::string nonce = _crypto.uuidV4();
    const std::string bodyHash = _crypto.hash(asBytes(bodyText));
    const std::string clientBuild = std::to_string(kClientBuild);
    const std::string protocolVersion = std::to_string(kProtocolVersion);
    const std::string privacyEpoch = std::to_string(kPrivacyEpoch);
    // Nine fields joined by newlines in a fixed order; changing the order or any field changes
    // what the signature covers.
    const std::string text = "tarnwick-request-v2\n" + method + "\n" + path + "\n" + timestamp + "\n" +
                             nonce + "\n" + bodyHash + "\n" + clientBuild + "\n" + protocolVersion + "\n" +
                             privacyEpoch;
    // The headers repeat the same timestamp, nonce, build, protocol and epoch values that went
    // into the signed text.
    Headers headers{
        {"Content-Type", "application/json"}, {"X-Device-Key", _identity->publicKey},
        {"X-Timestamp", timestamp},           {"X-Nonce", nonce},
        {"X-Client-Build", clientBuild},      {"X-Protocol-Version", protocolVersion},
        {"X-Privacy-Epoch", privacyEpoch},    {"X-Signature", _crypto.sign(*_identity, text)},
    };
    // Sent only when set, and not part of the signed text.
    if (!_registrationCode.empty()) {
        headers.emplace_back("X-Registration-Code", _registrationCode);
    }
    return headers;
}

HttpRequest ApiClient::buildRequest(const std::string& base, const std::string& method,
                                    const std::string& path, const std::string& bodyText, bool sign) const {
    HttpRequest request;
    request.method = QByteArray::fromStdString(method);
    // The path is taken as already percent-encoded; it is appended to the base without a
    // separator.
    request.url = QUrl::fromEncoded(QByteArray::fromStdString(base + path));
    request.body = QByteArray::fromStdString(bodyText);
    if (sign) {
        // The path and query exactly as they go on the request line.
        const std::string wirePath = request.url
                                         .toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                                    QUrl::RemoveFragment | QUrl::FullyEncoded)
                                         .toStdString();
        for (auto& [name, value] : signedHeaders(method, wirePath, bodyText)) {
            request.headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        }
    }
    return request;
}

QCoro::Task<Json> ApiClient::request(std::string method, std::string path, std::optional<Json> body) {
    // The check runs before the first suspension, and again after each step that could let a reset
    // or a block happen.
    checkParticipation();
    const std::int64_t g = _generation;
    const Life life = _life;
    if (_closed) {
        throw TransportChangedException();
    }
    // No body means an empty text, and the signed hash then covers that empty text.
    const std::string bodyText = body ? compactJson(*body) : std::string();

    std::shared_ptr<ServiceTransport> transport;
    if (!_client) {
        transport = co_await getTransport(g);
    }
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    checkParticipation();

    const std::string base = transport ? transport->baseUrl() : _server;
    HttpRequest httpRequest = buildRequest(base, method, path, bodyText, true);
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    checkParticipation();

    ReadOptions read;
    read.maxBodyBytes = kMaxReplyBytes;
    // A reply over 2 MiB fails the send with this ApiException instead of being buffered.
    read.oversize = []() { return std::make_exception_ptr(ApiException("服务响应超过大小限制")); };
    HttpClient& http = transport ? transport->client() : *_client;

    HttpResponse response;
    std::exception_ptr failure;
    try {
        // The 20 s limit covers only the send, not the selection above it.
        response = co_await duringGeneration(g, http.send(std::move(httpRequest), std::move(read)),
                                             kRequestTimeLimitMs);
    } catch (...) {
        failure = std::current_exception();
    }
    // A destroyed client cannot reach discard's members, so the transport is closed directly.
    if (life.expired()) {
        if (transport) {
            transport->close();
        }
        throw TransportChangedException();
    }
    // Any failure in transit or a stale generation discards the transport; a moved generation then
    // wins over the original error.
    if (failure || !current(life, this, g)) {
        discard(transport);
        if (!current(life, this, g)) {
            throw TransportChangedException();
        }
        std::rethrow_exception(failure);
    }

    Json value;
    try {
        // An unparsable reply of any status becomes an ApiException that carries that status.
        value = parseJson(decodeReplyText(response.contentType, response.body));
    } catch (const Error&) {
        throw ApiException("服务返回了无法识别的响应（" + std::to_string(response.status) + "）",
                           "request_failed", response.status);
    }

    // Even a 2xx reply must be a JSON object, and the guard runs once more before the value is
    // handed out.
    if (response.status >= 200 && response.status <= 299) {
        if (!value.is_object()) {
            throw ApiException("服务响应格式错误");
        }
        checkParticipation();
        co_return value;
    }

    // A missing or non-object error member leaves a null, so memberText gives none and the
    // defaults apply below.
    const Json error = value.is_object() && value.contains("error") ? value["error"] : Json();
    // Every call signs with a nonce of its own, so a service that has seen this one got an
    // earlier attempt of this very request: the HTTP stack sent it again after the connection
    // dropped before its answer. That is a lost connection, not a refusal; the caller's own retry
    // signs anew.
    if (response.status == 401 && memberText(error, "code") == "replayed_nonce") {
        discard(transport);
        throw NetworkError("the answer to this request was lost with its connection");
    }
    // The policy is kept only when it is an object; otherwise the exception carries none.
    if (response.status == 426 && error.is_object() &&
        memberText(error, "code") == "client_upgrade_required") {
        std::optional<Json> policy;
        if (auto found = error.find("policy"); found != error.end() && found->is_object()) {
            policy = *found;
        }
        UpgradeRequiredException upgrade(kUpgradeMessage, std::move(policy), false);
        // The block is stored before the callback runs, so the callback already sees
        // participationBlock set.
        blockParticipation(upgrade);
        if (_upgradeCallback) {
            _upgradeCallback(upgrade);
        }
        throw upgrade;
    }
    // For example, a 403 reply of {"error":{"code":"x"}} throws with the default message, code "x"
    // and status 403.
    throw ApiException(memberText(error, "message").value_or("请求失败"),
                       memberText(error, "code").value_or("request_failed"), response.status);
}

QCoro::Task<Json> ApiClient::putMedia(std::string groupId, std::string mediaId, Json body) {
    // The ids go into the path as given, so they must already be safe for a URL path; the path is
    // signed like any other request.
    return request("PUT", "/v1/groups/" + groupId + "/media/" + mediaId, std::move(body));
}

QCoro::Task<Json> ApiClient::getMedia(std::string groupId, std::string mediaId) {
    return request("GET", "/v1/groups/" + groupId + "/media/" + mediaId);
}

// ---------------------------------------------------------------------------- socket

QCoro::Task<WebSocketPtr> ApiClient::socket(std::string groupId) {
    // Unlike request, the socket always selects a transport, even when an injected client is
    // present.
    checkParticipation();
    const std::int64_t g = _generation;
    const Life life = _life;
    std::shared_ptr<ServiceTransport> transport = co_await getTransport(g);
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    checkParticipation();

    const std::string path = "/v1/groups/" + groupId + "/socket";
    QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(transport->baseUrl() + path));
    // https becomes wss and any other scheme becomes ws; the signed path comes from this ws URL.
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    const std::string wirePath =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded)
            .toStdString();
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    for (auto& [name, value] : signedHeaders("GET", wirePath, std::string())) {
        headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    checkParticipation();

    WebSocketPtr socket;
    std::exception_ptr failure;
    try {
        // The frame limit reaches the socket, so over-long signalling messages are refused there.
        socket = co_await duringGeneration(
            g, transport->client().openWebSocket(url, std::move(headers), kMaxSignallingMessageBytes),
            kSocketTimeLimitMs);
    } catch (...) {
        failure = std::current_exception();
    }
    // A socket that arrives after a reset, or while participation is blocked, is dropped and
    // treated as a failure.
    if (!failure) {
        if (!current(life, this, g)) {
            socket.reset();
            failure = std::make_exception_ptr(TransportChangedException());
        } else {
            try {
                checkParticipation();
            } catch (...) {
                socket.reset();
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        // Same ending as request: close directly if the client is gone, otherwise discard, with a
        // moved generation winning over the original error.
        if (life.expired()) {
            transport->close();
            throw TransportChangedException();
        }
        discard(transport);
        if (!current(life, this, g)) {
            throw TransportChangedException();
        }
        std::rethrow_exception(failure);
    }
    co_return socket;
}

// ---------------------------------------------------------------------------- ICE configuration

QCoro::Task<Json> ApiClient::iceConfiguration() {
    checkParticipation();
    // _iceValidUntil starts at 0 with no cached configuration, so the first call always asks the
    // service.
    if (_iceConfig && _iceValidUntil > _clock->wallMs()) {
        // A copy: co_return of the member itself would move the cache out and leave null behind.
        Json cached = *_iceConfig;
        co_return cached;
    }
    PendingResult<Json> ice;
    // Concurrent callers share one request and its outcome, failure included.
    if (_iceRequest) {
        ice = *_iceRequest;
    } else {
        // Registered before it starts: the request may end (and be cleared) before it returns.
        _iceRequest = ice;
        // The runner takes the current generation; request also checks its own generation inside.
        runIceRequest(ice, _generation);
    }
    co_return co_await ice;
}

QCoro::Task<> ApiClient::runIceRequest(PendingResult<Json> ice, std::int64_t g) {
    const Life life = _life;
    Json reply;
    std::exception_ptr failure;
    try {
        reply = co_await request("POST", "/v1/ice", Json::object());
    } catch (...) {
        failure = std::current_exception();
    }
    // A destroyed client's members cannot be touched, so the shared result just fails.
    if (life.expired()) {
        ice.fail(TransportChangedException());
        co_return;
    }
    // Cleared only if it is still this request; a reset may have dropped it already.
    if (_iceRequest && *_iceRequest == ice) {
        _iceRequest.reset();
    }
    if (failure) {
        ice.fail(failure);
        co_return;
    }
    // A result from an older generation is never cached.
    if (!current(life, this, g)) {
        ice.fail(TransportChangedException());
        co_return;
    }
    // For example, a reply with expiresAt at now plus 400000 ms makes the configuration reusable
    // until now plus 100000 ms.
    std::int64_t expiresAt = _clock->wallMs() + kIceDefaultLifetimeMs;
    if (auto found = reply.find("expiresAt"); found != reply.end() && found->is_number()) {
        // Reals are cut toward zero and numbers beyond the 64-bit range clamped to its ends.
        expiresAt = lenientInteger(reply, "expiresAt", expiresAt);
    }
    // A configuration that expires within the margin is handed out but never reused. The margin
    // never wraps an expiry from the far past into the far future.
    _iceValidUntil = expiresAt < std::numeric_limits<std::int64_t>::min() + kIceReuseMarginMs
                         ? std::numeric_limits<std::int64_t>::min()
                         : expiresAt - kIceReuseMarginMs;
    // Cached before the result resolves, so callers resumed by it already find the cache filled.
    _iceConfig = reply;
    ice.resolve(std::move(reply));
}

// ---------------------------------------------------------------------------- unsigned calls

QCoro::Task<Json> ApiClient::fetchClientPolicy() {
    // No participation check here, so the policy can still be fetched while an upgrade block is
    // stored.
    const std::int64_t g = _generation;
    const Life life = _life;
    if (_closed) {
        throw TransportChangedException();
    }
    std::shared_ptr<ServiceTransport> transport;
    if (!_client) {
        transport = co_await getTransport(g);
    }
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    const std::string base = transport ? transport->baseUrl() : _server;
    HttpRequest httpRequest = buildRequest(base, "GET", "/client-policy", std::string(), false);
    ReadOptions read;
    read.maxBodyBytes = kMaxPolicyBytes;
    read.oversize = []() { return std::make_exception_ptr(ApiException("参与政策响应过大")); };
    // A non-200 status is turned into an exception inside the send itself.
    read.checkStatus = [](int status) -> std::exception_ptr {
        if (status != 200) {
            return std::make_exception_ptr(ApiException("无法获取有效的参与政策", "request_failed", status));
        }
        return nullptr;
    };
    HttpClient& http = transport ? transport->client() : *_client;

    HttpResponse response;
    std::exception_ptr failure;
    try {
        response = co_await duringGeneration(g, http.send(std::move(httpRequest), std::move(read)),
                                             kPolicyTimeLimitMs);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed policy fetch leaves the transport alone.
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // The body is decoded as JSON whatever content type the reply states.
    const Json value = parseJson(decodeReplyText("application/json", response.body));
    if (!value.is_object()) {
        throw FormatError("参与政策格式无效");
    }
    co_return value;
}

QCoro::Task<void> ApiClient::healthStep(std::int64_t g,
                                        std::shared_ptr<std::shared_ptr<ServiceTransport>> used) {
    // This step may outlive the wait for it (and the client): read members only before suspending.
    const std::chrono::milliseconds bodyLimit(kHealthTimeLimitMs);
    if (!_client) {
        // Recorded through the shared slot so checkHealth can discard this transport, even after
        // the wait for this step was abandoned.
        auto transport = co_await getTransport(g);
        *used = transport;
        co_await transport->checkHealth(bodyLimit);
        co_return;
    }
    // The injected path reads the reply without size limits and requires status 200 and a JSON
    // object with "ok" equal to true.
    HttpRequest httpRequest = buildRequest(_server, "GET", "/health", std::string(), false);
    const HttpResponse response = co_await _client->send(std::move(httpRequest));
    const Json value = parseJson(decodeReplyText(response.contentType, response.body));
    if (response.status != 200 || !value.is_object() || !value.contains("ok") || value["ok"] != true) {
        throw HttpError("Service health check failed");
    }
}

QCoro::Task<void> ApiClient::checkHealth() {
    checkParticipation();
    const std::int64_t g = _generation;
    const Life life = _life;
    if (_closed) {
        throw TransportChangedException();
    }
    // When no transport exists yet and no client is injected, selection must fit in the limit too:
    // 20 s instead of 5 s.
    const std::int64_t limit = !_transport && !_client ? kHealthWithSelectionTimeLimitMs : kHealthTimeLimitMs;
    auto used = std::make_shared<std::shared_ptr<ServiceTransport>>();

    std::exception_ptr failure;
    try {
        co_await duringGeneration(g, healthStep(g, used), limit);
    } catch (...) {
        failure = std::current_exception();
    }
    // A success that arrives after a reset, or while participation is blocked, still counts as a
    // failure.
    if (!failure) {
        if (!current(life, this, g)) {
            failure = std::make_exception_ptr(TransportChangedException());
        } else {
            try {
                checkParticipation();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (!failure) {
        co_return;
    }
    // A destroyed client cannot reach discard, so the recorded transport, if any, is closed
    // directly.
    if (life.expired()) {
        if (*used) {
            (*used)->close();
        }
        throw TransportChangedException();
    }
    // With the injected client no transport was recorded, and discard of a null does nothing.
    discard(*used);
    if (!current(life, this, g)) {
        throw TransportChangedException();
    }
    std::rethrow_exception(failure);
}

} // namespace lumaret
