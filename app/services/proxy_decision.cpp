#include "services/proxy_decision.h"

#include <QString>
#include <QStringList>

namespace lumaret {

namespace {

std::optional<QNetworkProxy> parseEntry(const QString& entry) {
    if (entry == QLatin1String("DIRECT")) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    if (!entry.startsWith(QLatin1String("PROXY "))) {
        return std::nullopt;
    }
    const QString address = entry.mid(6).trimmed();
    const qsizetype colon = address.lastIndexOf(u':');
    if (colon <= 0) {
        return std::nullopt;
    }
    QString host = address.left(colon);
    if (host.startsWith(u'[')) {
        if (!host.endsWith(u']') || host.size() < 3) {
            return std::nullopt;
        }
        host = host.mid(1, host.size() - 2);
    } else if (host.contains(u':') || host.contains(u'[') || host.contains(u']')) {
        return std::nullopt;
    }
    const QString portText = address.mid(colon + 1);
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || portText.startsWith(u'+')) {
        return std::nullopt;
    }
    return QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port));
}

} // namespace

QList<QNetworkProxy> proxiesForDecision(const std::optional<std::string>& decision) {
    if (!decision) {
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }
    QList<QNetworkProxy> proxies;
    const QStringList entries = QString::fromStdString(*decision).split(u';');
    for (const QString& entry : entries) {
        if (auto proxy = parseEntry(entry.trimmed())) {
            proxies.append(*proxy);
        }
    }
    return proxies;
}

bool decisionUsesProxy(const std::optional<std::string>& decision) {
    return decision && decision->find("PROXY ") != std::string::npos;
}

} // namespace lumaret
