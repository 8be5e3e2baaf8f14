#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumaret::test {

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method;
    QByteArray target;
    HeaderList headers; // in the order received
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty text.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// The answering end of one request. Leaving a request unanswered makes it hang.
class TestResponder {
public:
    // A whole reply. Content-Length is added unless the headers name it or say chunked.
    void reply(int status, const QByteArray& body,
               HeaderList headers = {{"Content-Type", "application/json"}}) const;
    void json(int status, const Json& value) const;
    void writeRaw(const QByteArray& bytes) const;
    void close() const;
    // Answers a WebSocket upgrade with 101. Afterwards the server reads frames: pings are answered
    // with pongs when `answerPings` is set, everything else is counted and ignored.
    void acceptWebSocket(const RecordedRequest& request, bool answerPings) const;

    struct Connection;
    explicit TestResponder(std::shared_ptr<Connection> connection) : _connection(std::move(connection)) {}

private:
    std::shared_ptr<Connection> _connection;
};

// An HTTPS/WSS server on 127.0.0.1 with a random port and the test CA's certificate. Every request
// is recorded and handed to the handler (default: 404 with a JSON error body).
class TestHttpsServer {
public:
    using Handler = std::function<void(const RecordedRequest&, const TestResponder&)>;

    TestHttpsServer();
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    quint16 port() const;
    // "https://127.0.0.1:port"
    std::string origin() const;

    void setHandler(Handler handler) { *_handler = std::move(handler); }
    const std::vector<RecordedRequest>& requests() const { return *_requests; }
    int connectionsAccepted() const { return *_accepted; }
    int openConnections() const;
    int pingsReceived() const { return *_pings; }
    // Stops accepting and drops every connection.
    void shutdown();

private:
    class Listener;
    std::unique_ptr<Listener> _listener;
    std::shared_ptr<Handler> _handler;
    std::shared_ptr<std::vector<RecordedRequest>> _requests;
    std::shared_ptr<int> _accepted;
    std::shared_ptr<int> _pings;
};

// A forward proxy on a loopback address (127.0.0.1 unless told) that understands only CONNECT and
// only to loopback targets.
class TestConnectProxy {
public:
    explicit TestConnectProxy(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    quint16 port() const;
    // The targets ("host:port") of the tunnels asked for.
    const std::vector<QByteArray>& targets() const { return *_targets; }

private:
    std::unique_ptr<QTcpServer> _server;
    std::shared_ptr<std::vector<QByteArray>> _targets;
};

// Runs the event loop until `done` holds or `timeoutMs` passes; answers `done()`. The default bound
// is generous: a wait ends with its event, and a loaded machine may take seconds to get there.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

} // namespace lumaret::test
