#include "services/environment_proxy.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <initializer_list>

namespace lumaret {

namespace {

// The first of the variables that is set and not blank.
std::optional<QString> firstSet(const EnvironmentReader& read, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const auto value = read(name)) {
            const QString text = QString::fromStdString(*value).trimmed();
            if (!text.isEmpty()) {
                return text;
            }
        }
    }
    return std::nullopt;
}

QString withoutBrackets(const QString& host) {
    return host.startsWith(u'[') && host.endsWith(u']') ? host.mid(1, host.size() - 2) : host;
}

bool excluded(const QString& host, const QString& noProxy) {
    const QString target = withoutBrackets(host).toLower();
    for (QString entry : noProxy.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*")) {
            return true;
        }
        // A port on an entry ("host:8080", "[::1]:8080") is not compared.
        if (entry.startsWith(u'[')) {
            entry = entry.left(entry.indexOf(u']') + 1);
        } else if (entry.count(u':') == 1) {
            entry = entry.left(entry.indexOf(u':'));
        }
        entry = withoutBrackets(entry);
        if (entry.startsWith(u'.')) {
            entry = entry.mid(1);
        }
        if (entry.isEmpty()) {
            continue;
        }
        if (target == entry || target.endsWith(u'.' + entry)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string environmentProxyDecision(const QUrl& url, const EnvironmentReader& read) {
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    std::optional<QString> proxy = secure ? firstSet(read, {"https_proxy", "HTTPS_PROXY"})
                                          : firstSet(read, {"http_proxy", "HTTP_PROXY"});
    if (!proxy) {
        proxy = firstSet(read, {"all_proxy", "ALL_PROXY"});
    }
    if (!proxy) {
        return "DIRECT";
    }
    if (const auto noProxy = firstSet(read, {"no_proxy", "NO_PROXY"});
        noProxy && excluded(url.host(), *noProxy)) {
        return "DIRECT";
    }
    const QString text = proxy->contains(QLatin1String("://")) ? *proxy : QStringLiteral("http://") + *proxy;
    const QUrl address(text, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().toLower() != QLatin1String("http") ||
        address.host().isEmpty() || !address.userInfo().isEmpty()) {
        return {};
    }
    const QString host = QHostAddress(address.host()).protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + address.host() + u']'
                             : address.host();
    return "PROXY " + host.toStdString() + ":" + std::to_string(address.port(80));
}

} // namespace lumaret
