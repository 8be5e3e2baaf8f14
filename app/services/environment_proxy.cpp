#include "services/environment_proxy.h"

#include <QHostAddress>
#include <QRegularExpression>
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

int defaultPort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80;
}

// no_proxy entries, separated by commas or white space: "*", a host name, ".name" or "*.name"
// (the name and its subdomains) or an address, each optionally with ":port" (an IPv6 address then
// in brackets), which limits it to that port.
bool excluded(const QUrl& url, const QString& noProxy) {
    const QString target = url.host().toLower();
    const int port = url.port(defaultPort(url));
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (QString entry : noProxy.split(separators, Qt::SkipEmptyParts)) {
        entry = entry.toLower();
        if (entry == QLatin1String("*")) {
            return true;
        }
        std::optional<int> entryPort;
        const qsizetype colon = entry.lastIndexOf(u':');
        const bool bracketed = entry.startsWith(u'[');
        if (colon > 0 && (bracketed ? entry.at(colon - 1) == u']' : entry.count(u':') == 1)) {
            bool ok = false;
            entryPort = entry.mid(colon + 1).toInt(&ok);
            if (!ok) {
                continue;
            }
            entry = entry.left(colon);
        }
        entry = withoutBrackets(entry);
        if (entry.startsWith(QLatin1String("*."))) {
            entry = entry.mid(2);
        } else if (entry.startsWith(u'.')) {
            entry = entry.mid(1);
        }
        if (entry.isEmpty() || (entryPort && *entryPort != port)) {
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
    if (const auto noProxy = firstSet(read, {"no_proxy", "NO_PROXY"}); noProxy && excluded(url, *noProxy)) {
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
