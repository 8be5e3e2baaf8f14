/*
 * Serves HTTPS and a minimal WebSocket endpoint on loopback for tests, and adds a CONNECT-only
 * forward proxy and an event-loop wait helper. TestHttpsServer owns a Listener that accepts TLS
 * sockets using the test certificates. The Listener parses each request from a per-connection
 * buffer, records it and passes it to the shared handler, together with a TestResponder that wraps
 * that connection. After an upgrade, the same buffer is read as WebSocket frames instead. The
 * handler, request log and counters are shared_ptrs held by both server and listener, so
 * setHandler also applies to connections already open.
 */
#include "support/test_https_server.h"

#include "support/test_certificates.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <set>
#include <stdexcept>

namespace lumaret::test {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 426:
        return "Upgrade Required";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

// This is a linear search, so when a header name repeats, the first one received wins.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Holds the state of one accepted connection, shared by the listener's set, the socket's signal
// handlers and every TestResponder made for it. socket is a QPointer, so it reads null once the
// socket is deleted. buffer holds bytes not yet parsed, and pings points at the server-wide
// counter.
struct TestResponder::Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool webSocket = false;
    bool answerPings = false;
    std::shared_ptr<int> pings;
};

void TestResponder::writeRaw(const QByteArray& bytes) const {
    // A late answer to a connection the client already dropped goes nowhere.
    if (_connection->socket && _connection->socket->isOpen()) {
        _connection->socket->write(bytes);
    }
}

// When Transfer-Encoding is named, no Content-Length is added and the body goes out as given, so a
// chunked body must already be framed by the caller. Example: reply(204, "") with the default
// headers writes the "204 No Content" status line, the Content-Type line, "Content-Length: 0" and
// the blank line.
void TestResponder::reply(int status, const QByteArray& body, HeaderList headers) const {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)) {
            hasLength = true;
        }
        head += name + ": " + value + "\r\n";
    }
    if (!hasLength) {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    writeRaw(head + "\r\n" + body);
}

void TestResponder::json(int status, const Json& value) const {
    reply(status, QByteArray::fromStdString(compactJson(value)),
          {{"Content-Type", "application/json; charset=utf-8"}});
}

void TestResponder::close() const {
    if (_connection->socket) {
        _connection->socket->disconnectFromHost();
    }
}

// The accept value is the base64 of the SHA-1 of the client's Sec-WebSocket-Key joined to the
// fixed WebSocket GUID, as the handshake requires. Setting webSocket before the 101 is written is
// what makes onData stop parsing HTTP and read the rest of the buffer as frames.
void TestResponder::acceptWebSocket(const RecordedRequest& request, bool answerPings) const {
    const QByteArray accept =
        QCryptographicHash::hash(request.header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                 QCryptographicHash::Sha1)
            .toBase64();
    _connection->webSocket = true;
    _connection->answerPings = answerPings;
    writeRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             accept + "\r\n\r\n");
}

class TestHttpsServer::Listener : public QTcpServer {
public:
    Listener(std::shared_ptr<Handler> handler, std::shared_ptr<std::vector<RecordedRequest>> requests,
             std::shared_ptr<int> accepted, std::shared_ptr<int> pings)
        : _handler(std::move(handler)), _requests(std::move(requests)), _accepted(std::move(accepted)),
          _pings(std::move(pings)) {}

    std::set<std::shared_ptr<TestResponder::Connection>> connections;

protected:
    void incomingConnection(qintptr descriptor) override {
        // The socket is parented to the listener, so any socket still alive is deleted along with
        // it.
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The count goes up before the TLS handshake, so a connection whose handshake fails is
        // still counted.
        ++*_accepted;
        auto connection = std::make_shared<TestResponder::Connection>();
        connection->socket = socket;
        connection->pings = _pings;
        connections.insert(connection);
        socket->setSslConfiguration(TestCertificates::get().serverConfiguration());
        // Both handlers capture the shared connection, which keeps it alive as long as the socket
        // lives, even after it has left the set.
        QObject::connect(socket, &QSslSocket::readyRead, socket,
                         [this, connection]() { onData(connection); });
        // On disconnect, the connection leaves the set, which lowers openConnections. The socket
        // is deleted later rather than at once, because it is the sender of this very signal.
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this, connection]() {
            connections.erase(connection);
            if (connection->socket) {
                connection->socket->deleteLater();
            }
        });
        socket->startServerEncryption();
    }

private:
    // Loops so that several requests arriving together are each handled in turn. It returns
    // whenever a head or body is still incomplete, and carries on from the leftover bytes at the
    // next readyRead.
    void onData(const std::shared_ptr<TestResponder::Connection>& connection) {
        connection->buffer += connection->socket->readAll();
        if (connection->webSocket) {
            readFrames(connection);
            return;
        }
        while (!connection->webSocket) {
            // Example: if the blank line of a head starts at index 120 and the head has
            // "Content-Length: 5", the buffer needs 120 + 4 + 5 = 129 bytes before the request is
            // taken.
            const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            RecordedRequest request;
            // Splitting on '\n' and then trimming each line also drops the '\r' of CRLF line
            // endings.
            const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // Lines with no colon, or that start with one, are skipped. A later Content-Length
                // overrides an earlier one, and no Content-Length at all means an empty body.
                if (colon <= 0) {
                    continue;
                }
                request.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
                if (request.headers.back().first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                    length = request.headers.back().second.toLongLong();
                }
            }
            if (connection->buffer.size() < end + 4 + length) {
                return;
            }
            request.body = connection->buffer.mid(end + 4, length);
            connection->buffer.remove(0, end + 4 + length);
            _requests->push_back(request);
            TestResponder responder(connection);
            // An empty Handler, which is the default, is not called; the JSON 404 is sent instead.
            if (*_handler) {
                (*_handler)(request, responder);
            } else {
                responder.json(404, Json{{"error", {{"code", "not_found"}, {"message", "没有这个路径"}}}});
            }
        }
        // When the handler has accepted an upgrade, any bytes after the request head are already
        // frames, so they are read now instead of waiting for more data.
        if (connection->webSocket) {
            readFrames(connection);
        }
    }

    // Reads client frames: two header bytes, then a 16- or 64-bit extended length when the 7-bit
    // length is 126 or 127, then an optional 4-byte mask, then the payload. An incomplete frame
    // stays in the buffer for the next read. Example: a second byte of 0x85 means masked with
    // length 5, so the frame takes 2 + 4 + 5 = 11 bytes.
    void readFrames(const std::shared_ptr<TestResponder::Connection>& connection) {
        QByteArray& data = connection->buffer;
        while (data.size() >= 2) {
            const auto first = static_cast<unsigned char>(data[0]);
            const auto second = static_cast<unsigned char>(data[1]);
            qsizetype offset = 2;
            quint64 length = second & 0x7F;
            if (length == 126) {
                if (data.size() < 4) {
                    return;
                }
                length =
                    (quint64(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
                offset = 4;
            } else if (length == 127) {
                if (data.size() < 10) {
                    return;
                }
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | static_cast<unsigned char>(data[2 + i]);
                }
                offset = 10;
            }
            const bool masked = (second & 0x80) != 0;
            const qsizetype maskOffset = offset;
            if (masked) {
                offset += 4;
            }
            if (data.size() < offset + static_cast<qsizetype>(length)) {
                return;
            }
            QByteArray payload = data.mid(offset, static_cast<qsizetype>(length));
            if (masked) {
                for (qsizetype i = 0; i < payload.size(); ++i) {
                    // Each payload byte is XORed with the mask byte at its index modulo 4.
                    payload[i] = static_cast<char>(payload[i] ^ data[maskOffset + (i % 4)]);
                }
            }
            data.remove(0, offset + static_cast<qsizetype>(length));
            const int opcode = first & 0x0F;
            // Only pings (opcode 9) are acted on; every other frame is removed and dropped. Every
            // ping is counted, whether it is answered or not.
            if (opcode == 0x9) {
                ++*connection->pings;
                // A pong is sent only when the payload fits the single 7-bit length byte of this
                // unmasked reply. 0x8A is FIN plus opcode 10 (pong), and the ping's payload is
                // echoed back.
                if (connection->answerPings && payload.size() < 126 && connection->socket->isOpen()) {
                    QByteArray pong;
                    pong.append(static_cast<char>(0x8A));
                    pong.append(static_cast<char>(payload.size()));
                    pong.append(payload);
                    connection->socket->write(pong);
                }
            }
        }
    }

    std::shared_ptr<Handler> _handler;
    std::shared_ptr<std::vector<RecordedRequest>> _requests;
    std::shared_ptr<int> _accepted;
    std::shared_ptr<int> _pings;
};

// Listening on port 0 lets the system pick a free port, which port() then reports.
TestHttpsServer::TestHttpsServer()
    : _handler(std::make_shared<Handler>()), _requests(std::make_shared<std::vector<RecordedRequest>>()),
      _accepted(std::make_shared<int>(0)), _pings(std::make_shared<int>(0)) {
    _listener = std::make_unique<Listener>(_handler, _requests, _accepted, _pings);
    if (!_listener->listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("test server cannot listen");
    }
}

TestHttpsServer::~TestHttpsServer() {
    shutdown();
}

quint16 TestHttpsServer::port() const {
    return _listener->serverPort();
}

std::string TestHttpsServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

int TestHttpsServer::openConnections() const {
    return static_cast<int>(_listener->connections.size());
}

// Iterates over a copy because abort can emit disconnected at once, and that handler erases from
// the very set being walked. The destructor runs this too.
void TestHttpsServer::shutdown() {
    _listener->close();
    const auto connections = _listener->connections;
    for (const auto& connection : connections) {
        if (connection->socket) {
            connection->socket->abort();
        }
    }
    _listener->connections.clear();
}

// ---------------------------------------------------------------------------- CONNECT proxy

TestConnectProxy::TestConnectProxy(const QHostAddress& address)
    : _server(std::make_unique<QTcpServer>()), _targets(std::make_shared<std::vector<QByteArray>>()) {
    // Port 0 again lets the system pick a free port.
    if (!_server->listen(address, 0)) {
        throw std::runtime_error("test proxy cannot listen");
    }
    QTcpServer* server = _server.get();
    auto targets = _targets;
    QObject::connect(server, &QTcpServer::newConnection, server, [server, targets]() {
        // upstream is a child of the client socket, so deleting the client deletes the upstream
        // too.
        while (QTcpSocket* client = server->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            auto* upstream = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::readyRead, client, [client, upstream, buffer, targets]() {
                // Once the tunnel is connected, bytes pass straight through. While it is still
                // connecting they wait in the client socket. Before any connection attempt, they
                // collect in buffer until the CONNECT head is complete.
                if (upstream->state() == QAbstractSocket::ConnectedState) {
                    upstream->write(client->readAll());
                    return;
                }
                if (upstream->state() != QAbstractSocket::UnconnectedState) {
                    return; // still connecting; bytes wait in the client socket
                }
                *buffer += client->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
                const QByteArray target = requestLine.value(1);
                targets->push_back(target);
                buffer->remove(0, end + 4);
                // The port follows the last colon, which also lets bracketed IPv6 targets through:
                // "[::1]:8443" gives host "::1" and port 8443.
                const qsizetype colon = target.lastIndexOf(':');
                QByteArray host = target.left(colon);
                const quint16 port = static_cast<quint16>(target.mid(colon + 1).toUInt());
                if (host.startsWith('[')) {
                    host = host.mid(1, host.size() - 2);
                }
                const QHostAddress address(QString::fromLatin1(host));
                // Anything other than CONNECT is refused with 403. So is any target that does not
                // parse as a loopback address, which includes names such as localhost, since
                // QHostAddress does not resolve names.
                if (requestLine.value(0) != "CONNECT" || !address.isLoopback()) {
                    client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                    client->disconnectFromHost();
                    return;
                }
                // Once connected, the 200 goes to the client first. Then come any bytes that
                // arrived after the CONNECT head, then the bytes that waited in the client socket
                // during connecting, so their order is kept.
                QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, buffer]() {
                    client->write("HTTP/1.1 200 Connection Established\r\n\r\n");
                    if (!buffer->isEmpty()) {
                        upstream->write(*buffer);
                    }
                    upstream->write(client->readAll());
                });
                QObject::connect(upstream, &QTcpSocket::readyRead, client,
                                 [client, upstream]() { client->write(upstream->readAll()); });
                QObject::connect(upstream, &QTcpSocket::disconnected, client,
                                 [client]() { client->disconnectFromHost(); });
                QObject::connect(upstream, &QTcpSocket::errorOccurred, client,
                                 [client]() { client->disconnectFromHost(); });
                upstream->connectToHost(address, port);
            });
            // A client disconnect aborts the upstream and deletes the client later, and the
            // upstream goes with it as its child.
            QObject::connect(client, &QTcpSocket::disconnected, client, [client, upstream]() {
                upstream->abort();
                client->deleteLater();
            });
        }
    });
}

TestConnectProxy::~TestConnectProxy() = default;

quint16 TestConnectProxy::port() const {
    return _server->serverPort();
}

// ---------------------------------------------------------------------------- waiting

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    // A negative timeout makes a deadline that never expires.
    QDeadlineTimer deadline(timeoutMs);
    // Wakes the blocking wait below regularly, so the deadline is seen without spinning.
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Blocks until an event arrives. The 5 ms tick guarantees one arrives, so done and the
        // deadline are rechecked at least that often.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace lumaret::test
