#pragma once

#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::host {

// One proxy that applies to an address, in the order the system lists them.
struct ProxyDescription {
    enum class Type { none, http, https, socks, autoConfigUrl, other };
    Type type = Type::none;
    std::string host;
    std::optional<long long> port;

    bool operator==(const ProxyDescription&) const = default;
};

// The proxy variables of the process environment, as given (an empty text is unset).
struct EnvironmentProxies {
    std::string https;
    std::string http;
    std::string all;
    std::string noProxy;
};

// One host and port entry of the GNOME proxy settings.
struct ManualProxy {
    std::string host;
    int port = 0;
    bool useAuthentication = false;
};

// The GNOME desktop's proxy settings (schema "org.gnome.system.proxy" and its children).
struct GnomeProxySettings {
    std::string mode = "none"; // "none", "manual" or "auto"
    std::string autoconfigUrl;
    std::vector<std::string> ignoreHosts;
    ManualProxy http;
    ManualProxy https;
    ManualProxy socks;
};

// What decides the proxies of this process: the environment when it names a proxy, else the
// desktop's settings when it has them, else a direct connection.
struct SystemProxySettings {
    std::optional<EnvironmentProxies> environment;
    std::optional<GnomeProxySettings> gnome;
};

using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The environment's proxy variables, lower-case names before upper-case ones; none when no
// proxy variable is set (a lone no_proxy does not configure a proxy).
std::optional<EnvironmentProxies> readEnvironmentProxies(const EnvironmentReader& getenv);

// The proxies that apply to `address` under `settings`. Throws ProxyRoutingFailure when the
// configured proxy text cannot be read.
std::vector<ProxyDescription> proxiesForUrl(const QUrl& address, const SystemProxySettings& settings);

} // namespace lumaret::host
