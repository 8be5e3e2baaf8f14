#pragma once

// A loopback HTTP CONNECT proxy in front of the relay that a test can cut and restore: while cut,
// its port refuses connections, so the client behind it finds the relay unreachable. Every tunnel
// leads to the one relay address it was made for, whatever the request names.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <stdexcept>
#include <vector>

namespace lumaret::test {

class CuttableProxy {
public:
    CuttableProxy(QString relayHost, quint16 relayPort)
        : _relayHost(std::move(relayHost)), _relayPort(relayPort) {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] { accept(); });
        if (!_server.listen(QHostAddress::LocalHost, 0)) {
            throw std::runtime_error("the proxy cannot listen on loopback");
        }
        _port = _server.serverPort();
    }

    ~CuttableProxy() { cut(); }
    CuttableProxy(const CuttableProxy&) = delete;
    CuttableProxy& operator=(const CuttableProxy&) = delete;

    quint16 port() const { return _port; }

    // Stops listening and drops every open tunnel.
    void cut() {
        _server.close();
        for (const auto& tunnel : _tunnels) {
            tunnel->client->abort();
            tunnel->relay.abort();
        }
        _tunnels.clear();
    }

    // Listens again on the same port.
    void restore() {
        if (!_server.isListening() && !_server.listen(QHostAddress::LocalHost, _port)) {
            throw std::runtime_error("the proxy cannot listen on its port again");
        }
    }

private:
    struct Tunnel {
        std::unique_ptr<QTcpSocket> client;
        QTcpSocket relay;
        QByteArray head; // the CONNECT request until its blank line
        bool open = false;
    };

    void accept() {
        while (QTcpSocket* incoming = _server.nextPendingConnection()) {
            auto tunnel = std::make_shared<Tunnel>();
            incoming->setParent(nullptr);
            tunnel->client.reset(incoming);
            Tunnel* t = tunnel.get();
            QObject::connect(incoming, &QTcpSocket::readyRead, incoming, [this, t] { fromClient(*t); });
            QObject::connect(&t->relay, &QTcpSocket::connected, incoming, [t] {
                t->open = true;
                t->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            });
            QObject::connect(&t->relay, &QTcpSocket::readyRead, incoming,
                             [t] { t->client->write(t->relay.readAll()); });
            QObject::connect(incoming, &QTcpSocket::disconnected, &t->relay,
                             [t] { t->relay.disconnectFromHost(); });
            QObject::connect(&t->relay, &QTcpSocket::disconnected, incoming,
                             [t] { t->client->disconnectFromHost(); });
            QObject::connect(&t->relay, &QTcpSocket::errorOccurred, incoming, [t] { t->client->abort(); });
            _tunnels.push_back(std::move(tunnel));
        }
    }

    void fromClient(Tunnel& t) {
        if (t.open) {
            t.relay.write(t.client->readAll());
            return;
        }
        if (t.relay.state() != QAbstractSocket::UnconnectedState) {
            return; // bytes after the request wait for the tunnel
        }
        t.head += t.client->readAll();
        if (!t.head.contains("\r\n\r\n")) {
            return;
        }
        if (!t.head.startsWith("CONNECT ")) {
            t.client->write("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
            t.client->disconnectFromHost();
            return;
        }
        t.relay.connectToHost(_relayHost, _relayPort);
    }

    QString _relayHost;
    quint16 _relayPort;
    quint16 _port = 0;
    QTcpServer _server;
    std::vector<std::shared_ptr<Tunnel>> _tunnels;
};

} // namespace lumaret::test
