/*
 * Turns an address into a proxy decision text. `route` validates the address, reads the settings
 * afresh through the reader, asks proxiesForUrl for the proxies, and `format` writes them out;
 * every rejection leaves as a ProxyRoutingFailure carrying its error. networkProxyHandler exposes
 * this as the "proxyForUrl" method call and turns each failure into an error reply.
 * readSystemProxySettings is the usual reader: the environment variables first, and the GNOME
 * settings only when the environment names no proxy.
 */
#include "host/system_proxy_resolver.h"

#include "host/gnome_proxy_settings.h"
#include "host/proxy_routing_error.h"

#include "services/proxy_decision.h"

#include <QString>

#include <cstdlib>

namespace lumaret::host {

namespace {

using Type = ProxyDescription::Type;

// Every rejection goes through here, so callers catch one exception type and read the error from
// it.
[[noreturn]] void fail(ProxyRoutingError error) {
    throw ProxyRoutingFailure(error);
}

// For example, {"PROXY a:8080", "DIRECT"} gives "PROXY a:8080; DIRECT", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        if (!text.empty()) {
            text += "; ";
        }
        text += entry;
    }
    return text;
}

} // namespace

std::string SystemProxyResolver::route(const std::string& address, const ProxySettingsReader& readSettings) {
    const QUrl url = validatedURL(address);
    // Read on every call, so a change to the desktop settings applies to the next request.
    const auto settings = readSettings();
    if (!settings) {
        fail(ProxyRoutingError::settingsUnavailable);
    }
    return route(url, *settings);
}

QUrl SystemProxyResolver::validatedURL(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty() ||
        !url.userName().isEmpty() || !url.password().isEmpty()) {
        fail(ProxyRoutingError::invalidURL);
    }
    return url;
}

std::string SystemProxyResolver::route(const QUrl& address, const SystemProxySettings& settings) {
    return format(proxiesForUrl(address, settings));
}

std::string SystemProxyResolver::format(const std::vector<ProxyDescription>& proxies) {
    // An empty list is treated as a bad answer, never as a direct connection.
    if (proxies.empty()) {
        fail(ProxyRoutingError::invalidReply);
    }
    std::vector<std::string> entries;
    bool sawSocks = false;
    bool madeProxy = false;
    for (const auto& proxy : proxies) {
        switch (proxy.type) {
        case Type::none:
            entries.emplace_back("DIRECT");
            break;
        // SOCKS cannot be written as an entry. It is only noted, so the checks after the loop can
        // refuse the list or drop the direct entries.
        case Type::socks:
            sawSocks = true;
            break;
        case Type::http:
        case Type::https: {
            std::string host = proxy.host;
            // A bare IPv6 host is bracketed so the port's colon stays unambiguous: "::1" with port
            // 3128 becomes "PROXY [::1]:3128". A host that is already bracketed is left as it is.
            if (host.find(':') != std::string::npos && host.front() != '[') {
                host = "[" + host + "]";
            }
            // Hosts that could smuggle another entry, a path or credentials into the text, or
            // that the library could not read back (a zone, a stray bracket), are malformed.
            if (!isProxyEntryHost(QString::fromStdString(host)) || !proxy.port || *proxy.port < 1 ||
                *proxy.port > 65535) {
                fail(ProxyRoutingError::invalidReply);
            }
            entries.push_back("PROXY " + host + ":" + std::to_string(*proxy.port));
            madeProxy = true;
            break;
        }
        case Type::autoConfigUrl:
        case Type::other:
            // Aborts the whole list, even when earlier entries were already made.
            fail(ProxyRoutingError::unsupportedProxy);
        }
    }
    // SOCKS with no HTTP proxy beside it cannot be honoured, so the request fails instead of going
    // direct.
    if (sawSocks && !madeProxy) {
        fail(ProxyRoutingError::unsupportedProxy);
    }
    if (sawSocks) {
        // With SOCKS present, direct fallbacks are dropped: [socks, http a:80, none] yields "PROXY
        // a:80", not "PROXY a:80; DIRECT".
        std::erase(entries, std::string("DIRECT"));
    }
    return joined(entries);
}

MethodHandler networkProxyHandler(ProxySettingsReader readSettings) {
    // The reader moves into the handler and is called once per "proxyForUrl" call.
    return [readSettings = std::move(readSettings)](const MethodCall& call, const MethodReply& reply) {
        if (call.method != "proxyForUrl") {
            reply.notImplemented();
            return;
        }
        auto answerError = [&reply](ProxyRoutingError error) {
            const auto channel = channelError(error);
            reply.error(channel.code, channel.message);
        };
        // The arguments must be a map holding a string "url". Any other shape is answered with
        // invalidURL before the settings are read.
        const auto* arguments = std::get_if<ChannelMap>(&call.arguments);
        const auto url = arguments ? arguments->find("url") : ChannelMap::const_iterator{};
        const std::string* text =
            arguments && url != arguments->end() ? std::get_if<std::string>(&url->second) : nullptr;
        if (text == nullptr) {
            answerError(ProxyRoutingError::invalidURL);
            return;
        }
        try {
            reply.success(SystemProxyResolver::route(*text, readSettings));
        } catch (const ProxyRoutingFailure& failure) {
            answerError(failure.error());
        } catch (...) {
            answerError(ProxyRoutingError::invalidReply);
        }
    };
}

std::optional<SystemProxySettings> readSystemProxySettings() {
    SystemProxySettings settings;
    settings.environment = readEnvironmentProxies([](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
        return std::nullopt;
    });
    // The GNOME settings are read only when the environment names no proxy. If that read fails,
    // the result is no settings, which `route` reports as settingsUnavailable.
    if (!settings.environment) {
        try {
            settings.gnome = readGnomeProxySettings();
        } catch (const ProxyRoutingFailure&) {
            return std::nullopt;
        }
    }
    return settings;
}

} // namespace lumaret::host
