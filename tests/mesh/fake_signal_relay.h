/*
 * FakeSignalRelay listens with a WebSocket server on a free loopback port. open() dials it with a
 * client socket whose URL path is the device id. accept() registers the server-side socket under
 * that id, replacing any earlier one, and then announces the peer list. Each text frame a device
 * sends is parsed and recorded in received; signal frames are passed on to the device named in
 * "to". Public flags let tests refuse opens, stop relaying or stop announcing.
 */
#pragma once

// A signalling relay on 127.0.0.1 for session tests: one WebSocket per device (the device ID is
// the URL path), a "peers" frame to everybody on every connect and disconnect, and "signal"
// frames passed on with the sender as "from".

#include "core/json.h"
#include "services/http_client.h"
#include "services/pending_result.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumaret::test {

class FakeSignalRelay {
public:
    // Port 0 lets the system choose a free port, read later through serverPort.
    FakeSignalRelay() : _server(QStringLiteral("fake-relay"), QWebSocketServer::NonSecureMode) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, &_server, [this]() { accept(); });
    }

    // Signal connections are dropped first so that the disconnected handler cannot touch the map
    // while sockets are aborted.
    ~FakeSignalRelay() {
        for (auto& [id, socket] : _sockets) {
            (void)id;
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
    }

    // The address argument is ignored; the returned opener always dials for the fixed device id.
    std::function<QCoro::Task<WebSocketPtr>(std::string)> opener(const std::string& deviceId) {
        return [this, deviceId](std::string) { return open(deviceId); };
    }

    // Every attempt is counted, refused ones included.
    QCoro::Task<WebSocketPtr> open(std::string deviceId) {
        ++opens[deviceId];
        if (refuseOpen) {
            throw std::runtime_error("socket refused");
        }
        auto* socket = new QWebSocket();
        PendingResult<void> connected;
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, connected]() mutable {
            holdEarlyFrames(socket);
            connected.resolve();
        });
        // An error before the connection resolves fails the pending result, so the await below
        // throws.
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                         [connected](QAbstractSocket::SocketError) mutable {
                             connected.fail(std::runtime_error("socket failed"));
                         });
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/%2")
                              .arg(_server.serverPort())
                              .arg(QString::fromStdString(deviceId))));
        WebSocketPtr owned(socket);
        co_await connected;
        // Drops every connection from the socket whose context is the socket itself, both made
        // above included, so a later error cannot fail the already resolved result.
        QObject::disconnect(socket, nullptr, socket, nullptr);
        co_return owned;
    }

    // Unknown device ids are ignored here and in emitBinary and closeSocket.
    void emitText(const std::string& deviceId, const QString& text) {
        if (auto it = _sockets.find(deviceId); it != _sockets.end()) {
            it->second->sendTextMessage(text);
        }
    }
    void emitFrame(const std::string& deviceId, const Json& frame) {
        emitText(deviceId, QString::fromStdString(compactJson(frame)));
    }
    void emitBinary(const std::string& deviceId, const QByteArray& bytes) {
        if (auto it = _sockets.find(deviceId); it != _sockets.end()) {
            it->second->sendBinaryMessage(bytes);
        }
    }
    void closeSocket(const std::string& deviceId) {
        if (auto it = _sockets.find(deviceId); it != _sockets.end()) {
            it->second->close();
        }
    }

    // True while a server-side socket is registered under that id.
    bool connected(const std::string& deviceId) const { return _sockets.contains(deviceId); }
    std::size_t connectedCount() const { return _sockets.size(); }

    // Every frame a device sent, as received.
    std::vector<std::pair<std::string, Json>> received;
    // Open attempts per device id.
    std::map<std::string, int> opens;
    // False: signal frames are still recorded but not passed on.
    bool relaySignals = true;
    bool refuseOpen = false;
    // False: no peers frame on connect or disconnect, though announce can still be called
    // directly.
    bool announcing = true;

private:
    void accept() {
        while (QWebSocket* socket = _server.nextPendingConnection()) {
            // The URL path without its leading slash, e.g. "/alice" gives "alice".
            const std::string id = socket->requestUrl().path().mid(1).toStdString();
            // A new connection under the same id replaces the old one. The old socket's signals
            // are dropped before closing, so its disconnected handler neither erases the new entry
            // nor announces.
            if (auto old = _sockets.find(id); old != _sockets.end()) {
                old->second->disconnect();
                old->second->close();
                old->second->deleteLater();
            }
            _sockets[id] = socket;
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [this, id](const QString& text) { handle(id, text); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, id, socket]() {
                // Acts only if the map still holds this very socket, so a replaced socket's
                // disconnect cannot remove its successor.
                if (auto it = _sockets.find(id); it != _sockets.end() && it->second == socket) {
                    _sockets.erase(it);
                    socket->deleteLater();
                    if (announcing) {
                        announce();
                    }
                }
            });
        }
        // One announcement after all pending connections have been accepted.
        if (announcing) {
            announce();
        }
    }

public:
    // Sends every connected socket the same list, with ids in the map's sorted order.
    void announce() {
        Json peers = Json::array();
        for (const auto& [id, socket] : _sockets) {
            (void)socket;
            peers.push_back(id);
        }
        for (const auto& [id, socket] : _sockets) {
            (void)id;
            socket->sendTextMessage(
                QString::fromStdString(compactJson(Json{{"type", "peers"}, {"peers", peers}})));
        }
    }

private:
    // Unparsable text is dropped without being recorded, while every parsed frame is recorded,
    // even when it is not a signal.
    void handle(const std::string& from, const QString& text) {
        Json frame;
        try {
            frame = parseJson(text.toStdString());
        } catch (...) {
            return;
        }
        received.emplace_back(from, frame);
        if (!relaySignals || !frame.is_object() || frame.value("type", "") != "signal") {
            return;
        }
        // Only the "signal" field is passed on, with the sender's id as "from"; an id that is not
        // connected receives nothing.
        const std::string to = frame.value("to", "");
        emitFrame(to, Json{{"type", "signal"}, {"from", from}, {"signal", frame["signal"]}});
    }

    QWebSocketServer _server;
    std::map<std::string, QWebSocket*> _sockets;
};

} // namespace lumaret::test
