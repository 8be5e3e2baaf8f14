#include "services/http_client.h"

#include "services/network_errors.h"
#include "services/pending_result.h"

#include <build_settings.h>

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <utility>

namespace lumaret {

namespace {

// How much of a reply the HTTP thread may read ahead of us; keeps size limits close to the wire.
constexpr qint64 kReadAhead = 256 * 1024;

int defaultPort(const QString& scheme) {
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        return 443;
    }
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        return 80;
    }
    return -1;
}

QString webScheme(const QString& scheme) {
    if (scheme == QLatin1String("wss")) {
        return QStringLiteral("https");
    }
    if (scheme == QLatin1String("ws")) {
        return QStringLiteral("http");
    }
    return scheme;
}

// QNetworkAccessManager opens at most this many connections to one origin and queues further
// requests without telling which ones wait. The client keeps its requests to this number, so that
// every request it hands on gets a connection at once and its connect timer measures connecting.
constexpr int kConnectionsPerOrigin = 6;

QString originKey(const QUrl& url) {
    const QString scheme = webScheme(url.scheme().toLower());
    return scheme + QStringLiteral("://") + url.host().toLower() + u':' +
           QString::number(url.port(defaultPort(scheme)));
}

// A proxy that QNetworkAccessManager cannot use for anything, so a request given only this one
// fails with "No suitable proxy found" before a connection is made.
QNetworkProxy refusingProxy() {
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("0.0.0.0"), 1);
    proxy.setCapabilities({});
    return proxy;
}

// Consulted by QNetworkAccessManager for every connection it is about to make. It answers a
// single entry: QNetworkAccessManager only ever uses the first one, so each entry of a decision
// gets a manager of its own and the client moves from one to the next.
class PinnedProxyFactory : public QNetworkProxyFactory {
public:
    PinnedProxyFactory(std::optional<QUrl> origin, std::optional<QNetworkProxy> proxy)
        : _origin(std::move(origin)), _proxy(std::move(proxy)) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if ((_origin && !sameOrigin(query.url(), *_origin)) || !_proxy) {
            return {refusingProxy()};
        }
        return {*_proxy};
    }

private:
    std::optional<QUrl> _origin;
    std::optional<QNetworkProxy> _proxy;
};

// The client sends only the headers its callers give: no cookie set by a reply is kept or sent.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

bool isProxy(const QNetworkProxy& proxy) {
    return proxy.type() != QNetworkProxy::NoProxy;
}

// Whether a TCP connection to the proxy itself can be set up within `limit`. QNetworkAccessManager
// reports most failures of an HTTPS request through a proxy as UnknownNetworkError, whether the
// proxy could not be reached or refused the tunnel, so a failure before anything was sent asks the
// proxy directly.
QCoro::Task<bool> proxyAnswers(QNetworkProxy proxy, std::chrono::milliseconds limit) {
    PendingResult<bool> outcome;
    auto* socket = new QTcpSocket();
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    QObject::connect(socket, &QTcpSocket::connected, socket, [outcome]() mutable { outcome.resolve(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [outcome]() mutable { outcome.resolve(false); });
    QObject::connect(timer, &QTimer::timeout, socket, [outcome]() mutable { outcome.resolve(false); });
    timer->start(limit);
    socket->connectToHost(proxy.hostName(), proxy.port());
    const bool answered = co_await outcome;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    co_return answered;
}

// Whether a failed attempt through `proxy` may go on to the next entry: its proxy is known to be
// unreachable, or the attempt failed before anything was sent and the proxy takes no connection.
QCoro::Task<bool> mayTryNextEntry(QNetworkProxy proxy, bool unreachable, bool failedBeforeSending,
                                  std::chrono::milliseconds limit) {
    if (unreachable) {
        co_return true;
    }
    if (!failedBeforeSending) {
        co_return false;
    }
    QCoro::Task<bool> probe = proxyAnswers(std::move(proxy), limit);
    co_return !co_await probe;
}

// Failures that mean the proxy itself could not be reached, so the next entry may serve.
bool proxyUnreachable(QNetworkReply::NetworkError error) {
    return error == QNetworkReply::ProxyConnectionRefusedError ||
           error == QNetworkReply::ProxyConnectionClosedError || error == QNetworkReply::ProxyNotFoundError ||
           error == QNetworkReply::ProxyTimeoutError;
}

bool proxyUnreachable(QAbstractSocket::SocketError error) {
    return error == QAbstractSocket::ProxyConnectionRefusedError ||
           error == QAbstractSocket::ProxyConnectionClosedError ||
           error == QAbstractSocket::ProxyNotFoundError ||
           error == QAbstractSocket::ProxyConnectionTimeoutError;
}

const QList<QSslCertificate>& buildExtraCaCertificates() {
    static const QList<QSslCertificate> certificates = []() {
        const QString path = QString::fromUtf8(settings::kExtraCaFile);
        return path.isEmpty() ? QList<QSslCertificate>{} : QSslCertificate::fromPath(path);
    }();
    return certificates;
}

std::exception_ptr networkFailure(const QString& text) {
    return std::make_exception_ptr(NetworkError(text.toStdString()));
}

} // namespace

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const QString schemeA = webScheme(a.scheme().toLower());
    const QString schemeB = webScheme(b.scheme().toLower());
    return schemeA == schemeB && a.host().toLower() == b.host().toLower() &&
           a.port(defaultPort(schemeA)) == b.port(defaultPort(schemeB));
}

namespace {

class EarlyFrames final : public QObject {
public:
    explicit EarlyFrames(QWebSocket* socket) : QObject(socket) {
        setObjectName(QStringLiteral("lumaret-early-frames"));
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& text) { frames.append(text); });
    }
    QStringList frames;
};

} // namespace

void holdEarlyFrames(QWebSocket* socket) {
    new EarlyFrames(socket);
}

QStringList takeEarlyFrames(QWebSocket* socket) {
    QStringList frames;
    for (QObject* child : socket->children()) {
        if (auto* early = dynamic_cast<EarlyFrames*>(child)) {
            frames.append(early->frames);
            delete early;
        }
    }
    return frames;
}

void WebSocketCloser::operator()(QWebSocket* socket) const {
    if (socket != nullptr) {
        // Its keep-alive timer must not ping a socket on its way out.
        for (QTimer* timer : socket->findChildren<QTimer*>()) {
            timer->stop();
        }
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

struct HttpClient::Exchange {
    PendingResult<HttpResponse> pending;
    QPointer<QNetworkReply> reply;
    ReadOptions options;
    HttpResponse response;
    QString origin;
    bool holdsConnection = false;
    QTimer* connectTimer = nullptr;
    QTimer* bodyTimer = nullptr;
    bool headSeen = false;
    bool viaProxy = false;
    // Set once anything went past the connection set-up; from then on the request is not repeated.
    bool sent = false;
    // The proxy of this attempt could not be reached before anything was sent.
    bool proxyUnreachable = false;
    // The attempt through a proxy failed before anything was sent, for a reason not yet known.
    bool failedBeforeSending = false;

    // Ends the exchange with `error` and drops the connection; the reply's `finished` follows.
    void fail(std::exception_ptr error) {
        if (pending.fail(std::move(error)) && reply) {
            reply->abort();
        }
    }

    void connected() {
        sent = true;
        if (connectTimer != nullptr) {
            connectTimer->stop();
        }
    }

    void readBody() {
        if (!reply || pending.isDone()) {
            return;
        }
        response.body.append(reply->readAll());
        if (options.maxBodyBytes && response.body.size() > *options.maxBodyBytes) {
            fail(options.oversize ? options.oversize() : networkFailure(QStringLiteral("Reply too large")));
        }
    }

    void head() {
        if (headSeen || !reply || pending.isDone()) {
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            return;
        }
        headSeen = true;
        connected();
        response.status = status.toInt();
        response.contentType = reply->rawHeader("Content-Type");
        if (options.checkStatus) {
            if (auto error = options.checkStatus(response.status)) {
                fail(error);
                return;
            }
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (options.maxBodyBytes && length.isValid() && length.toLongLong() > *options.maxBodyBytes) {
            fail(options.oversize ? options.oversize() : networkFailure(QStringLiteral("Reply too large")));
            return;
        }
        if (bodyTimer != nullptr) {
            bodyTimer->start();
        }
    }
};

struct HttpClient::Handshake {
    PendingResult<WebSocketPtr> pending;
    QPointer<QWebSocket> socket;
    QTimer* connectTimer = nullptr;

    void fail(std::exception_ptr error) {
        if (pending.fail(std::move(error))) {
            drop();
        }
    }

    void drop() {
        if (socket) {
            WebSocketCloser()(socket.data());
            socket = nullptr;
        }
    }
};

HttpClient::HttpClient(std::optional<QUrl> pinnedOrigin, QList<QNetworkProxy> proxies,
                       HttpClientOptions options)
    : _origin(std::move(pinnedOrigin)), _proxies(std::move(proxies)), _options(std::move(options)),
      _ssl(QSslConfiguration::defaultConfiguration()) {
    const auto addManager = [this](std::optional<QNetworkProxy> proxy) {
        auto* manager = new QNetworkAccessManager();
        manager->setProxyFactory(new PinnedProxyFactory(_origin, std::move(proxy)));
        manager->setCookieJar(new NoCookieJar());
        _managers.push_back(manager);
    };
    if (_proxies.isEmpty()) {
        addManager(std::nullopt);
    }
    for (const QNetworkProxy& proxy : _proxies) {
        addManager(proxy);
    }
    QList<QSslCertificate> extra = buildExtraCaCertificates();
    extra += _options.extraCaCertificates;
    if (!extra.isEmpty()) {
        // Setting a CA list turns off the on-demand loading of the system's roots: name them too.
        // The system's roots are read from disk once per process.
        static const QList<QSslCertificate> systemRoots = QSslConfiguration::systemCaCertificates();
        _ssl.setCaCertificates(systemRoots + _ssl.caCertificates() + extra);
    }
}

HttpClient::~HttpClient() {
    close();
}

bool HttpClient::allowed(const QUrl& url) const {
    return !_origin || sameOrigin(url, *_origin);
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request, ReadOptions options) {
    if (_closed) {
        throw NetworkError("The connection to the service was closed");
    }
    if (!allowed(request.url)) {
        throw HttpError("Refusing a redirect to a different origin");
    }
    const QString origin = originKey(request.url);
    const std::weak_ptr<int> life = _life;
    for (std::size_t route = 0;; ++route) {
        QCoro::Task<void> turn = takeConnection(origin);
        co_await turn;
        if (life.expired() || _closed) {
            throw NetworkError("The connection to the service was closed");
        }
        const auto exchange = startExchange(route, request, options, origin);
        HttpResponse response;
        std::exception_ptr failure;
        try {
            response = co_await exchange->pending;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return response;
        }
        if (life.expired() || _closed || route + 1 >= _managers.size()) {
            std::rethrow_exception(failure);
        }
        QCoro::Task<bool> next = mayTryNextEntry(_proxies[route], exchange->proxyUnreachable,
                                                 exchange->failedBeforeSending, _options.connectTimeout);
        if (!co_await next || life.expired() || _closed) {
            std::rethrow_exception(failure);
        }
    }
}

std::shared_ptr<HttpClient::Exchange> HttpClient::startExchange(std::size_t route, const HttpRequest& request,
                                                                ReadOptions options, const QString& origin) {
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setSslConfiguration(_ssl);
    for (const auto& [name, value] : request.headers) {
        networkRequest.setRawHeader(name, value);
    }

    auto exchange = std::make_shared<Exchange>();
    exchange->options = std::move(options);
    exchange->origin = origin;
    exchange->holdsConnection = true;
    exchange->viaProxy = route < static_cast<std::size_t>(_proxies.size()) && isProxy(_proxies[route]);
    QNetworkReply* reply = _managers[route]->sendCustomRequest(networkRequest, request.method, request.body);
    reply->setReadBufferSize(kReadAhead);
    exchange->reply = reply;
    _exchanges.insert(exchange);

    exchange->connectTimer = new QTimer(reply);
    exchange->connectTimer->setSingleShot(true);
    exchange->connectTimer->setInterval(_options.connectTimeout);
    connect(exchange->connectTimer, &QTimer::timeout, this, [exchange]() {
        exchange->proxyUnreachable = exchange->viaProxy && !exchange->sent;
        exchange->fail(std::make_exception_ptr(TimeoutError("连接服务超时")));
    });
    if (exchange->options.bodyTimeout) {
        exchange->bodyTimer = new QTimer(reply);
        exchange->bodyTimer->setSingleShot(true);
        exchange->bodyTimer->setInterval(*exchange->options.bodyTimeout);
        connect(exchange->bodyTimer, &QTimer::timeout, this,
                [exchange]() { exchange->fail(std::make_exception_ptr(TimeoutError("读取服务响应超时"))); });
    }

    connect(reply, &QNetworkReply::encrypted, this, [exchange]() { exchange->connected(); });
    connect(reply, &QNetworkReply::requestSent, this, [exchange]() { exchange->connected(); });
    connect(reply, &QNetworkReply::uploadProgress, this, [exchange](qint64 sent, qint64) {
        if (sent > 0) {
            exchange->connected();
        }
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [exchange]() { exchange->head(); });
    connect(reply, &QNetworkReply::readyRead, this, [exchange]() {
        exchange->head();
        exchange->readBody();
    });
    connect(reply, &QNetworkReply::finished, this, [this, exchange]() { finishExchange(exchange); });
    exchange->connectTimer->start();
    return exchange;
}

QCoro::Task<void> HttpClient::takeConnection(QString origin) {
    OriginLoad& load = _load[origin];
    if (load.active < kConnectionsPerOrigin) {
        ++load.active;
        co_return;
    }
    PendingResult<void> turn;
    load.waiting.push_back(turn);
    const std::weak_ptr<int> life = _life;
    // Handed on by the request that ends, or failed by close.
    co_await turn;
    if (life.expired() || _closed) {
        throw NetworkError("The connection to the service was closed");
    }
}

void HttpClient::releaseConnection(const QString& origin) {
    if (_closed) {
        return;
    }
    auto found = _load.find(origin);
    if (found == _load.end()) {
        return;
    }
    OriginLoad& load = found->second;
    // The connection passes to the longest waiting request.
    while (!load.waiting.empty()) {
        PendingResult<void> next = load.waiting.front();
        load.waiting.pop_front();
        if (next.resolve()) {
            return;
        }
    }
    if (--load.active <= 0) {
        _load.erase(found);
    }
}

void HttpClient::finishExchange(const std::shared_ptr<Exchange>& exchange) {
    _exchanges.erase(exchange);
    if (std::exchange(exchange->holdsConnection, false)) {
        releaseConnection(exchange->origin);
    }
    QNetworkReply* reply = exchange->reply.data();
    if (reply == nullptr) {
        return;
    }
    exchange->connectTimer->stop();
    if (exchange->bodyTimer != nullptr) {
        exchange->bodyTimer->stop();
    }
    reply->deleteLater();
    if (exchange->pending.isDone()) {
        return;
    }
    exchange->head();
    exchange->readBody();
    if (exchange->pending.isDone()) {
        return;
    }
    // QNetworkAccessManager reports HTTP error statuses as errors too; those, with a status line
    // read, are answers. Codes below 200 are connection, TLS and proxy failures.
    const QNetworkReply::NetworkError error = reply->error();
    const bool answered = exchange->headSeen && (error == QNetworkReply::NoError || error > 200);
    if (!answered) {
        exchange->proxyUnreachable = exchange->viaProxy && !exchange->sent && proxyUnreachable(error);
        exchange->failedBeforeSending = exchange->viaProxy && !exchange->sent;
        exchange->pending.fail(networkFailure(reply->errorString()));
        return;
    }
    exchange->pending.resolve(std::move(exchange->response));
}

QCoro::Task<WebSocketPtr> HttpClient::openWebSocket(QUrl url,
                                                    std::vector<std::pair<QByteArray, QByteArray>> headers,
                                                    std::optional<quint64> maxIncomingBytes) {
    if (_closed) {
        throw NetworkError("The connection to the service was closed");
    }
    if (!allowed(url)) {
        throw HttpError("Refusing a redirect to a different origin");
    }
    // The entries a WebSocket can use (HTTPS proxies tunnel with CONNECT), tried in order.
    std::vector<QNetworkProxy> routes;
    for (const QNetworkProxy& candidate : _proxies) {
        if (candidate.type() == QNetworkProxy::NoProxy ||
            (candidate.type() == QNetworkProxy::HttpProxy && candidate.isTransparentProxy())) {
            routes.push_back(candidate);
        }
    }
    if (routes.empty()) {
        throw NetworkError("No suitable proxy found");
    }
    const std::weak_ptr<int> life = _life;
    for (std::size_t route = 0;; ++route) {
        auto attempt = std::make_shared<RouteAttempt>();
        WebSocketPtr socket;
        std::exception_ptr failure;
        // A named task: temporaries inside a co_await expression may be destroyed twice (g++ 12).
        QCoro::Task<WebSocketPtr> opening =
            openWebSocketVia(routes[route], attempt, url, headers, maxIncomingBytes);
        try {
            socket = co_await opening;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return socket;
        }
        if (life.expired() || _closed || route + 1 >= routes.size()) {
            std::rethrow_exception(failure);
        }
        QCoro::Task<bool> next =
            mayTryNextEntry(routes[route], attempt->proxyUnreachable,
                            isProxy(routes[route]) && !attempt->sent, _options.connectTimeout);
        if (!co_await next || life.expired() || _closed) {
            std::rethrow_exception(failure);
        }
    }
}

QCoro::Task<WebSocketPtr> HttpClient::openWebSocketVia(QNetworkProxy proxy,
                                                       std::shared_ptr<RouteAttempt> attempt, QUrl url,
                                                       std::vector<std::pair<QByteArray, QByteArray>> headers,
                                                       std::optional<quint64> maxIncomingBytes) {
    auto handshake = std::make_shared<Handshake>();
    auto* socket = new QWebSocket();
    handshake->socket = socket;
    if (maxIncomingBytes) {
        socket->setMaxAllowedIncomingFrameSize(*maxIncomingBytes);
        socket->setMaxAllowedIncomingMessageSize(*maxIncomingBytes);
    }
    socket->setProxy(proxy);
    socket->setSslConfiguration(_ssl);
    _handshakes.insert(handshake);

    handshake->connectTimer = new QTimer(socket);
    handshake->connectTimer->setSingleShot(true);
    handshake->connectTimer->setInterval(_options.connectTimeout);
    const bool viaProxy = isProxy(proxy);
    connect(handshake->connectTimer, &QTimer::timeout, this, [handshake, attempt, viaProxy]() {
        attempt->proxyUnreachable = viaProxy && !attempt->sent;
        handshake->fail(std::make_exception_ptr(TimeoutError("连接服务超时")));
    });
    // The upgrade request is written once TCP, the proxy tunnel and TLS are up.
    connect(socket, &QWebSocket::bytesWritten, handshake->connectTimer, [handshake, attempt]() {
        attempt->sent = true;
        handshake->connectTimer->stop();
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, handshake, attempt, viaProxy](QAbstractSocket::SocketError error) {
                _handshakes.erase(handshake);
                if (!handshake->pending.isDone()) {
                    attempt->proxyUnreachable = viaProxy && !attempt->sent && proxyUnreachable(error);
                }
                const QString text = handshake->socket ? handshake->socket->errorString() : QString();
                handshake->fail(networkFailure(text.isEmpty() ? QStringLiteral("WebSocket failed") : text));
            });
    connect(socket, &QWebSocket::disconnected, this, [this, handshake]() {
        _handshakes.erase(handshake);
        handshake->fail(networkFailure(QStringLiteral("WebSocket closed during the handshake")));
    });
    const auto pingInterval = _options.webSocketPingInterval;
    connect(socket, &QWebSocket::connected, this, [this, handshake, pingInterval]() {
        _handshakes.erase(handshake);
        QWebSocket* open = handshake->socket.data();
        if (open == nullptr || handshake->pending.isDone()) {
            handshake->drop();
            return;
        }
        handshake->connectTimer->stop();
        // From here on the socket belongs to the caller.
        QObject::disconnect(open, nullptr, this, nullptr);
        auto* pinger = new QTimer(open);
        pinger->setInterval(pingInterval);
        auto waiting = std::make_shared<bool>(false);
        QObject::connect(pinger, &QTimer::timeout, open, [open, waiting]() {
            if (*waiting) {
                // The last ping went unanswered for a whole interval: the road is dead.
                open->abort();
                return;
            }
            *waiting = true;
            open->ping();
        });
        QObject::connect(open, &QWebSocket::pong, pinger, [waiting]() { *waiting = false; });
        QObject::connect(open, &QWebSocket::disconnected, pinger, &QTimer::stop);
        pinger->start();
        holdEarlyFrames(open);
        handshake->socket = nullptr;
        handshake->pending.resolve(WebSocketPtr(open));
    });

    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    handshake->connectTimer->start();
    socket->open(request);

    co_return co_await handshake->pending;
}

void HttpClient::close() {
    if (_closed) {
        return;
    }
    _closed = true;
    auto load = std::move(_load);
    _load.clear();
    for (auto& [origin, waiters] : load) {
        for (auto& turn : waiters.waiting) {
            turn.fail(networkFailure(QStringLiteral("The connection to the service was closed")));
        }
    }
    const auto exchanges = std::move(_exchanges);
    _exchanges.clear();
    for (const auto& exchange : exchanges) {
        exchange->fail(networkFailure(QStringLiteral("The connection to the service was closed")));
    }
    const auto handshakes = std::move(_handshakes);
    _handshakes.clear();
    for (const auto& handshake : handshakes) {
        handshake->fail(networkFailure(QStringLiteral("The connection to the service was closed")));
    }
    // Replies are the managers' children; deleting them later lets their own signal handlers unwind.
    for (QNetworkAccessManager* manager : _managers) {
        manager->deleteLater();
    }
    _managers.clear();
}

} // namespace lumaret
