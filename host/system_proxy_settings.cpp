/*
 * Works out which proxies apply to an address, from the environment's proxy variables or from the
 * GNOME settings. readEnvironmentProxies collects the variables. proxiesForUrl uses the
 * environment when it is present, else GNOME, else a direct connection, and each of these yields a
 * one-entry list. Environment values are parsed strictly and throw ProxyRoutingFailure when
 * unreadable. Proxies this program cannot use (credentials, non-http schemes, authenticated manual
 * proxies, auto-config) are kept as `other` or `autoConfigUrl` entries for the caller to refuse,
 * not dropped.
 */
#include "host/system_proxy_settings.h"

#include "host/proxy_routing_error.h"

#include "services/proxy_bypass.h"

#include <QString>

namespace lumaret::host {

namespace {

using Type = ProxyDescription::Type;

// The lower-case name wins. An empty value counts as unset, so an empty https_proxy falls through
// to HTTPS_PROXY.
std::string readVariable(const EnvironmentReader& getenv, const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (auto value = getenv(name); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

bool isSocksScheme(const QString& scheme) {
    return scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
           scheme == "socks5h";
}

// One proxy variable's value: "host:port" or "scheme://host:port" with an optional "/".
ProxyDescription describeEnvironmentProxy(const std::string& value) {
    QString text = QString::fromStdString(value).trimmed();
    if (!text.contains("://")) {
        text.prepend("http://");
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (!url.path().isEmpty() && url.path() != "/") ||
        url.hasQuery() || url.hasFragment()) {
        throw ProxyRoutingFailure(ProxyRoutingError::invalidReply);
    }
    const QString scheme = url.scheme().toLower();
    // The ASCII form of the host: the decision text goes to an HTTP client, not to a person.
    const std::string host = url.host(QUrl::FullyEncoded).toStdString();
    if (isSocksScheme(scheme)) {
        return {Type::socks, host, url.port(1080)};
    }
    // Credentials would have to be kept and sent by this program, and an https:// proxy needs TLS
    // to the proxy itself; the library's HTTP client supports neither.
    if (scheme != "http" || !url.userInfo().isEmpty()) {
        // Kept as `other`, which the decision refuses. url.port() gives -1 when the value names no
        // port.
        return {Type::other, host, url.port()};
    }
    return {Type::http, host, url.port(80)};
}

std::vector<ProxyDescription> environmentProxies(const QUrl& address, const EnvironmentProxies& environment) {
    // no_proxy is checked first, so a bypassed address goes direct even when the proxy value is
    // unreadable.
    if (bypassesProxy(address, splitNoProxy(environment.noProxy))) {
        return {{Type::none, {}, {}}};
    }
    const bool secure = address.scheme().compare("https", Qt::CaseInsensitive) == 0;
    // https addresses use https_proxy and all others use http_proxy; either falls back to
    // all_proxy when empty, so a lone ALL_PROXY serves both.
    std::string value = secure ? environment.https : environment.http;
    if (value.empty()) {
        value = environment.all;
    }
    if (value.empty()) {
        return {{Type::none, {}, {}}};
    }
    return {describeEnvironmentProxy(value)};
}

ProxyDescription describeManual(Type type, const ManualProxy& proxy) {
    // The host and port are kept, but the type becomes `other`, because credentials cannot be
    // sent.
    if (proxy.useAuthentication) {
        return {Type::other, proxy.host, proxy.port};
    }
    return {type, proxy.host, proxy.port};
}

std::vector<ProxyDescription> gnomeProxies(const QUrl& address, const GnomeProxySettings& settings) {
    // Auto mode is reported before the ignore list is checked, so every address gets
    // autoConfigUrl.
    if (settings.mode == "auto") {
        return {{Type::autoConfigUrl, {}, {}}};
    }
    if (settings.mode != "manual" || bypassesProxy(address, settings.ignoreHosts)) {
        return {{Type::none, {}, {}}};
    }
    // The desktop's "HTTPS proxy" is an HTTP proxy used for https addresses; without one the HTTP
    // proxy serves them too.
    const bool secure = address.scheme().compare("https", Qt::CaseInsensitive) == 0;
    // The order of preference is the HTTPS entry (for https addresses only), then HTTP, then
    // SOCKS.
    if (secure && !settings.https.host.empty()) {
        return {describeManual(Type::https, settings.https)};
    }
    if (!settings.http.host.empty()) {
        return {describeManual(Type::http, settings.http)};
    }
    if (!settings.socks.host.empty()) {
        return {{Type::socks, settings.socks.host, settings.socks.port}};
    }
    return {{Type::none, {}, {}}};
}

} // namespace

std::optional<EnvironmentProxies> readEnvironmentProxies(const EnvironmentReader& getenv) {
    EnvironmentProxies environment{
        readVariable(getenv, "https_proxy", "HTTPS_PROXY"),
        readVariable(getenv, "http_proxy", "HTTP_PROXY"),
        readVariable(getenv, "all_proxy", "ALL_PROXY"),
        readVariable(getenv, "no_proxy", "NO_PROXY"),
    };
    // A lone no_proxy gives none, so the GNOME settings still decide.
    if (environment.https.empty() && environment.http.empty() && environment.all.empty()) {
        return std::nullopt;
    }
    return environment;
}

std::vector<ProxyDescription> proxiesForUrl(const QUrl& address, const SystemProxySettings& settings) {
    // The environment wins even when GNOME settings are present too.
    if (settings.environment) {
        return environmentProxies(address, *settings.environment);
    }
    if (settings.gnome) {
        return gnomeProxies(address, *settings.gnome);
    }
    return {{Type::none, {}, {}}};
}

} // namespace lumaret::host
