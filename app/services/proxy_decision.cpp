#include "services/proxy_decision.h"

#include "services/environment_proxy.h"

#include <QHostAddress>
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
    if (!isProxyEntryHost(host)) {
        return std::nullopt;
    }
    if (host.startsWith(u'[')) {
        host = host.mid(1, host.size() - 2);
    }
    const QString portText = address.mid(colon + 1);
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || portText.startsWith(u'+')) {
        return std::nullopt;
    }
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port));
    if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol) {
        // Qt 6.4's HTTP connection picks the address family of the target from a proxy that looks
        // up host names for it: an IPv6 proxy address then makes every IPv4 or named target fail
        // with "Host not found" before a byte reaches the proxy. Without that capability the
        // target's own address decides, and the tunnel is asked for the resolved address.
        proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    }
    return proxy;
}

} // namespace

bool isProxyEntryHost(const QString& host) {
    if (host.startsWith(u'[')) {
        if (host.size() < 3 || !host.endsWith(u']')) {
            return false;
        }
        const QString address = host.mid(1, host.size() - 2);
        return !address.contains(u'%') && QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol;
    }
    if (host.isEmpty()) {
        return false;
    }
    static const QString refused = QStringLiteral(";/@?#\\%[]:");
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control || refused.contains(c)) {
            return false;
        }
    }
    return true;
}

QList<QNetworkProxy> proxiesForDecision(const std::string& decision) {
    QList<QNetworkProxy> proxies;
    const QStringList entries = QString::fromStdString(decision).split(u';');
    for (const QString& entry : entries) {
        if (auto proxy = parseEntry(entry.trimmed())) {
            proxies.append(*proxy);
        }
    }
    return proxies;
}

std::string effectiveDecision(const std::optional<std::string>& decision, const QUrl& url) {
    return decision ? *decision : environmentProxyDecision(url);
}

bool decisionUsesProxy(const std::string& decision) {
    return decision.find("PROXY ") != std::string::npos;
}

} // namespace lumaret
