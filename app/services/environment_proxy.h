#pragma once

#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace lumaret {

// Reads one environment variable; none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment as it stands.
std::optional<std::string> processEnvironment(const char* name);

// The proxy decision that the process environment gives for `url`, from the variables the host's
// resolver reads: `https_proxy` (https, wss) or `http_proxy` (http, ws), else `all_proxy`, each
// in lower case before upper case, and `no_proxy` (read by `bypassesProxy`). Answers "DIRECT" when
// no proxy applies and "PROXY host:port" for an http:// proxy (port 80 when none is given).
// A proxy this client cannot use (credentials, another scheme, no host, a path, a host that no
// entry can carry) gives an empty decision, which lets no request through, rather than silently
// going around a configured proxy.
std::string environmentProxyDecision(const QUrl& url, const EnvironmentReader& read = processEnvironment);

} // namespace lumaret
