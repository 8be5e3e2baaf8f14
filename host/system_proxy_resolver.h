#pragma once

#include "host/system_proxy_settings.h"

#include "services/messenger.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::host {

// Reads the current system proxy settings afresh; none when they cannot be read.
using ProxySettingsReader = std::function<std::optional<SystemProxySettings>()>;

// Answers which proxies a connection to one address must use, as a proxy decision text: entries
// "DIRECT" or "PROXY host:port" separated by "; ". Every operation throws ProxyRoutingFailure.
namespace SystemProxyResolver {

std::string route(const std::string& address, const ProxySettingsReader& readSettings);

// Accepts absolute http and https addresses with a host and without user name or password.
QUrl validatedURL(const std::string& address);

std::string route(const QUrl& address, const SystemProxySettings& settings);

std::string format(const std::vector<ProxyDescription>& proxies);

} // namespace SystemProxyResolver

inline constexpr const char* kNetworkProxyChannel = "tarnwick/network_proxy";

// The method-call handler of "tarnwick/network_proxy": answers "proxyForUrl" with {"url": text}.
MethodHandler networkProxyHandler(ProxySettingsReader readSettings);

// The settings of this process and desktop: the environment, then the GNOME proxy settings.
std::optional<SystemProxySettings> readSystemProxySettings();

} // namespace lumaret::host
