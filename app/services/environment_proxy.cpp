#include "services/environment_proxy.h"

#include "services/proxy_bypass.h"
#include "services/proxy_decision.h"

#include <QString>

#include <cstdlib>
#include <initializer_list>

namespace lumaret {

namespace {

// The first of the variables that is set and not blank.
std::optional<QString> firstSet(const EnvironmentReader& read, std::initializer_list<const char*> names) {
    // Names are tried in the order given, so the lower-case variable wins when both are set; a set
    // but blank one is skipped.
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

bool excluded(const QUrl& url, const QString& noProxy) {
    return bypassesProxy(url, splitNoProxy(noProxy.toStdString()));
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
    // no_proxy is read only once a proxy was found; without one the answer is already DIRECT.
    if (const auto noProxy = firstSet(read, {"no_proxy", "NO_PROXY"}); noProxy && excluded(url, *noProxy)) {
        return "DIRECT";
    }
    const QString text = proxy->contains(QLatin1String("://")) ? *proxy : QStringLiteral("http://") + *proxy;
    const QUrl address(text, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().toLower() != QLatin1String("http") ||
        address.host().isEmpty() || !address.userInfo().isEmpty() ||
        (!address.path().isEmpty() && address.path() != QLatin1String("/")) || address.hasQuery() ||
        address.hasFragment()) {
        return {};
    }
    // The ASCII form of the host, as the host program's resolver writes it.
    QString host = address.host(QUrl::FullyEncoded);
    // An IPv6 literal host comes back without brackets; they are put back so the port separator
    // stays unambiguous.
    if (host.contains(u':')) {
        host = u'[' + host + u']';
    }
    if (!isProxyEntryHost(host)) {
        return {}; // an IPv6 zone, for one, cannot be written into a decision
    }
    return "PROXY " + host.toStdString() + ":" + std::to_string(address.port(80));
}

} // namespace lumaret
