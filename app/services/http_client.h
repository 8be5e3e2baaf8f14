#pragma once

#include "services/pending_result.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QWebSocket;

namespace lumaret {

// Settings of the HTTP road that tests replace; a shipped build uses the defaults.
struct HttpClientOptions {
    // Extra certificate authorities trusted by this client only (on top of the system's and the
    // build's extra CA file, when the build names one).
    QList<QSslCertificate> extraCaCertificates;
    // Bounds the setting-up of a connection (TCP, proxy tunnel, TLS) of every request and socket.
    std::chrono::milliseconds connectTimeout{5000};
    // A WebSocket sends a ping this often and is closed when a ping is not answered before the next.
    std::chrono::milliseconds webSocketPingInterval{20000};
};

struct HttpRequest {
    QByteArray method;
    QUrl url;
    // Sent in this order.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

struct HttpResponse {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// How a reply is read. Errors are given as factories so that each failure gets a fresh exception.
struct ReadOptions {
    // More body bytes than this, or a Content-Length above it, fails with `oversize`.
    std::optional<qint64> maxBodyBytes;
    std::function<std::exception_ptr()> oversize;
    // Looked at when the status line arrives; an error returned here ends the exchange before any
    // body byte is read.
    std::function<std::exception_ptr(int status)> checkStatus;
    // The body must be complete within this time after the status line arrived.
    std::optional<std::chrono::milliseconds> bodyTimeout;
};

// A WebSocket that is closed with the connection under it when its owner drops it.
struct WebSocketCloser {
    void operator()(QWebSocket* socket) const;
};
using WebSocketPtr = std::unique_ptr<QWebSocket, WebSocketCloser>;

// A relay may speak first: text frames that arrive between the end of the opening handshake and
// the moment the socket's new owner connects its handlers would be lost. holdEarlyFrames keeps
// them (called as the socket connects); takeEarlyFrames hands them over, in arrival order, and
// stops keeping.
void holdEarlyFrames(QWebSocket* socket);
QStringList takeEarlyFrames(QWebSocket* socket);

// One HTTP road: its own connection pools (a QNetworkAccessManager per proxy entry), a fixed list
// of proxies tried in order, its own connect timer and, when pinned, one origin it may talk to.
// Redirects are never followed and no cookie is kept or sent. `close` is forcible: every request
// and WebSocket handshake in flight fails at once and later calls fail.
class HttpClient : public QObject {
    Q_OBJECT

public:
    // `pinnedOrigin`: only URLs of this origin (scheme, host, port) are served; others fail with
    // HttpError "Refusing a redirect to a different origin" and nothing is sent.
    HttpClient(std::optional<QUrl> pinnedOrigin, QList<QNetworkProxy> proxies,
               HttpClientOptions options = {});
    ~HttpClient() override;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole reply. When a proxy entry cannot be reached (refused,
    // not found, or no connection within the connect timeout) before anything was sent, the next
    // entry is tried. Network, TLS and proxy failures raise NetworkError; a connection not set up
    // in time raises TimeoutError. Any HTTP status is a response.
    QCoro::Task<HttpResponse> send(HttpRequest request, ReadOptions options = {});

    // Opens a WebSocket (ws/wss) with the given handshake headers through this client's proxies
    // (tried in order like requests) and TLS settings. The socket sends pings and closes itself
    // when one is not answered in time. With `maxIncomingBytes` a longer incoming frame or message
    // closes the socket before it is buffered.
    QCoro::Task<WebSocketPtr> openWebSocket(QUrl url, std::vector<std::pair<QByteArray, QByteArray>> headers,
                                            std::optional<quint64> maxIncomingBytes = std::nullopt);

    void close();
    bool isClosed() const noexcept { return _closed; }

    const QSslConfiguration& sslConfiguration() const noexcept { return _ssl; }

private:
    struct Exchange;
    struct Handshake;
    // What one WebSocket attempt through one proxy entry found out.
    struct RouteAttempt {
        bool sent = false;             // the upgrade request went out
        bool proxyUnreachable = false; // the proxy itself could not be reached
    };

    // Requests in flight to one origin, and those waiting for one of them to end.
    struct OriginLoad {
        int active = 0;
        std::deque<PendingResult<void>> waiting;
    };

    bool allowed(const QUrl& url) const;
    std::shared_ptr<Exchange> startExchange(std::size_t route, const HttpRequest& request,
                                            ReadOptions options, const QString& origin);
    QCoro::Task<WebSocketPtr> openWebSocketVia(QNetworkProxy proxy, std::shared_ptr<RouteAttempt> attempt,
                                               QUrl url,
                                               std::vector<std::pair<QByteArray, QByteArray>> headers,
                                               std::optional<quint64> maxIncomingBytes);
    QCoro::Task<void> takeConnection(QString origin);
    void releaseConnection(const QString& origin);
    void finishExchange(const std::shared_ptr<Exchange>& exchange);

    std::optional<QUrl> _origin;
    QList<QNetworkProxy> _proxies;
    HttpClientOptions _options;
    QSslConfiguration _ssl;
    // One per entry of `_proxies` (one refusing everything when there is none).
    std::vector<QNetworkAccessManager*> _managers;
    std::set<std::shared_ptr<Exchange>> _exchanges;
    std::set<std::shared_ptr<Handshake>> _handshakes;
    std::map<QString, OriginLoad> _load;
    bool _closed = false;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

// True when both URLs have the same scheme, host and port (ws/wss count as http/https).
bool sameOrigin(const QUrl& a, const QUrl& b);

} // namespace lumaret
