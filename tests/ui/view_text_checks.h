#pragma once

#include "support/run_task.h"
#include "ui/offline_networking.h"
#include "ui/quick_view_helpers.h"

#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace lumaret::test {

// A listener on 127.0.0.1 that records every connection made to it and answers each request
// with 404, so that a view which fetched from it learns at once that the load failed.
class LoopbackListener {
public:
    LoopbackListener() {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] { acceptAll(); });
    }

    bool listening() const { return _server.isListening(); }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(_server.serverPort()).arg(path);
    }
    int connections() const { return _connections; }
    // The request lines received ("GET /path HTTP/1.1"), to name what fetched.
    QStringList requests() const { return _requests; }

private:
    void acceptAll() {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            ++_connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) {
                    return;
                }
                _requests.push_back(QString::fromUtf8(socket->readLine()).trimmed());
                socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer _server;
    int _connections = 0;
    QStringList _requests;
};

// The hostile forms of a text a member, an invitation or the service controls: markup that
// would fetch from the listener (named by `field`, so a fetch says where it came from), a link,
// bold type and an entity, and a text of 10,000 UTF-16 units that opens with an image.
inline QString hostileMarkup(const LoopbackListener& listener, const QString& field) {
    return QStringLiteral("<img src=\"%1\"><a href=\"%2\">打开</a> <b>%3</b> &amp; &lt;")
        .arg(listener.url(field), listener.url(field + QStringLiteral("/link")), field);
}
inline QString hostileLongText(const LoopbackListener& listener, const QString& field) {
    QString text = QStringLiteral("<img src=\"%1\">").arg(listener.url(field + QStringLiteral("/long")));
    while (text.size() < 10000) {
        text += QStringLiteral("长<b>");
    }
    text.truncate(10000);
    return text;
}

namespace detail {

// Texts the toolkit draws for its own controls (a button's or menu entry's label, a field's
// placeholder, a tool tip) in the default format.
inline bool toolkitText(const QQuickItem* item) {
    if (item->inherits("QQuickPlaceholderText")) {
        return true;
    }
    const QQuickItem* parent = item->parentItem();
    if (parent != nullptr && parent->inherits("QQuickIconLabel")) {
        return true;
    }
    for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
        if (up->parent() != nullptr && up->parent()->inherits("QQuickToolTip")) {
            return true;
        }
    }
    return false;
}

inline QString describe(const QQuickItem* item) {
    QString path;
    for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
        if (!up->objectName().isEmpty()) {
            path = up->objectName() + (path.isEmpty() ? QString() : QStringLiteral(" / ") + path);
        }
    }
    return QStringLiteral("%1 [%2] \"%3\"")
        .arg(path.isEmpty() ? QStringLiteral("(unnamed)") : path,
             QString::fromLatin1(item->metaObject()->className()),
             item->property("text").toString().left(60));
}

} // namespace detail

// Every text item below `root` (hidden ones, popups and sheets included) that could render its
// text as markup. Ours must be plain text (a message body is no text item: it fills its document
// itself). The toolkit's own labels keep their default format; they pass while their text holds
// no markup character, which a text from data always does in the hostile runs.
inline QStringList textsNotPlain(QQuickItem* root) {
    QStringList faults;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        const bool text = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
        if (text && item->property("textFormat").toInt() != Qt::PlainText) {
            const QString shown = item->property("text").toString();
            if (!detail::toolkitText(item) || shown.contains(QLatin1Char('<')) ||
                shown.contains(QLatin1Char('&'))) {
                faults.push_back(detail::describe(item));
            }
        }
        for (QQuickItem* child : item->childItems()) {
            walk(child);
        }
    };
    walk(root);
    return faults;
}

// The item holds exactly `raw` and shows it as plain text.
inline ::testing::AssertionResult showsLiterally(QQuickItem* item, const QString& raw) {
    if (item == nullptr) {
        return ::testing::AssertionFailure() << "no such item";
    }
    const QString shown = item->property("text").toString();
    if (shown != raw) {
        return ::testing::AssertionFailure() << "shows \"" << shown.left(80).toStdString() << "\"";
    }
    // A message body has no format: it fills its document itself, never parsing markup.
    const QVariant format = item->property("textFormat");
    if (format.isValid() ? format.toInt() != Qt::PlainText : !item->inherits("lumaret::ColourEmojiText")) {
        return ::testing::AssertionFailure()
               << "format " << format.toInt() << " of " << item->metaObject()->className();
    }
    return ::testing::AssertionSuccess();
}

// Every text of the window, laid out and drawn (so every image a text asks for was requested),
// is plain.
inline ::testing::AssertionResult allTextsPlain(QQuickWindow& window) {
    window.grabWindow();
    const QStringList faults = textsNotPlain(window.contentItem());
    if (!faults.isEmpty()) {
        return ::testing::AssertionFailure() << "not plain text:\n"
                                             << faults.join(QLatin1Char('\n')).toStdString();
    }
    return ::testing::AssertionSuccess();
}

// Loads an image from the listener in `engine` and waits until the load has failed: the requests
// of the texts shown before it have been made by then. Succeeds when nothing but that probe asked
// for the network since `refusedSoFar` was read: neither a connection that reached the listener
// nor a request an offline engine refused (an engine that refuses every request would otherwise
// hide a text that asked for an image). Moves `refusedSoFar` on for the next check.
inline ::testing::AssertionResult nothingFetched(QQmlEngine& engine, const LoopbackListener& listener,
                                                 int& refusedSoFar) {
    QQmlComponent probeType(&engine);
    probeType.setData(QStringLiteral("import QtQuick\nImage { source: '%1' }\n")
                          .arg(listener.url(QStringLiteral("probe")))
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/ui-test/Probe.qml")));
    std::unique_ptr<QObject> probe(probeType.create());
    if (probe == nullptr) {
        return ::testing::AssertionFailure() << probeType.errorString().toStdString();
    }
    if (!waitWithDeletes([&] { return probe->property("status").toInt() == 3; })) { // Image.Error
        return ::testing::AssertionFailure() << "the probe image never failed";
    }
    drainEvents();
    QStringList fetched = listener.requests();
    const bool probeConnected = fetched.removeAll(QStringLiteral("GET /probe HTTP/1.1")) > 0;
    const int refused = refusedViewRequests() - refusedSoFar - (probeConnected ? 0 : 1);
    refusedSoFar = refusedViewRequests();
    if (!fetched.isEmpty() || refused != 0) {
        return ::testing::AssertionFailure() << refused << " refused request(s); fetched:\n"
                                             << fetched.join(QLatin1Char('\n')).toStdString();
    }
    return ::testing::AssertionSuccess();
}

} // namespace lumaret::test
