#include "host/proxy_routing_error.h"
#include "host/system_proxy_resolver.h"

#include "services/environment_proxy.h"
#include "services/proxy_decision.h"
#include "services/system_proxy.h"

#include "channel_call.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace lumaret;
using namespace lumaret::host;
using namespace lumaret::test;

namespace {

using Type = ProxyDescription::Type;

const std::string kInvalid = "error:invalid_system_proxy|系统代理配置无效，请检查代理地址与端口。";
const std::string kUnsupported =
    "error:unsupported_system_proxy|此版本支持系统手动 HTTP/HTTPS 代理，暂不支持 PAC 或 SOCKS 代理。";
const std::string kBadUrl = "error:invalid_proxy_url|代理查询只接受有效的 HTTP 或 HTTPS 地址。";
const std::string kUnavailable = "error:system_proxy_unavailable|暂时无法读取系统代理设置。";

std::string formatted(const std::vector<ProxyDescription>& proxies) {
    try {
        return "ok:" + SystemProxyResolver::format(proxies);
    } catch (const ProxyRoutingFailure& failure) {
        const auto error = channelError(failure.error());
        return "error:" + error.code + "|" + error.message;
    }
}

ProxyDescription direct() {
    return {Type::none, {}, {}};
}
ProxyDescription http(std::string host = "h", std::optional<long long> port = 8080) {
    return {Type::http, std::move(host), port};
}
ProxyDescription https(std::string host, long long port) {
    return {Type::https, std::move(host), port};
}
ProxyDescription socks() {
    return {Type::socks, "s", 1080};
}
ProxyDescription pac() {
    return {Type::autoConfigUrl, {}, {}};
}

TEST(ProxyDecisionFormat, EntriesKeepTheSystemOrderAndBadEntriesDecideByPosition) {
    const struct {
        const char* name;
        std::vector<ProxyDescription> proxies;
        std::string expected;
    } cases[] = {
        {"no proxy", {direct()}, "ok:DIRECT"},
        {"one http proxy", {http()}, "ok:PROXY h:8080"},
        {"IPv6 host gets brackets", {https("::1", 3128)}, "ok:PROXY [::1]:3128"},
        {"bracketed host stays", {https("[::1]", 3128)}, "ok:PROXY [::1]:3128"},
        {"direct first", {direct(), http()}, "ok:DIRECT; PROXY h:8080"},
        {"proxy first", {http(), direct()}, "ok:PROXY h:8080; DIRECT"},
        {"two proxies", {http("a", 1), https("b", 2)}, "ok:PROXY a:1; PROXY b:2"},
        {"socks beside a proxy drops direct", {socks(), http(), direct()}, "ok:PROXY h:8080"},
        {"socks and direct only", {socks(), direct()}, kUnsupported},
        {"socks only", {socks()}, kUnsupported},
        {"automatic configuration", {pac()}, kUnsupported},
        {"credentials or another kind", {{Type::other, "h", 8080}}, kUnsupported},
        {"malformed entry before pac decides", {http("a b"), pac()}, kInvalid},
        {"pac before malformed entry decides", {pac(), http("a b")}, kUnsupported},
        {"empty list", {}, kInvalid},
        {"port 0", {http("h", 0)}, kInvalid},
        {"port 65536", {http("h", 65536)}, kInvalid},
        {"port missing", {http("h", std::nullopt)}, kInvalid},
        {"port 65535", {http("h", 65535)}, "ok:PROXY h:65535"},
        {"empty host", {http("")}, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatted(c.proxies), c.expected);
    }
}

TEST(ProxyDecisionFormat, HostsThatCouldForgeEntriesAreRefused) {
    for (const char* host :
         {"a b", "a/b", "user@h", "h;PROXY evil:1", "h?x", "h#x", "h\\x", "h\tx", "h\nx", "h\u00a0x"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(formatted({http(host)}), kInvalid);
    }
}

// Whatever entry the resolver writes, the library reads back as that one proxy; a host the library
// could not read is refused here as malformed settings.
TEST(ProxyDecisionFormat, TheLibraryReadsBackEveryProxyEntryAndNoRefusedHostIsWritten) {
    const struct {
        const char* host;
        const char* readBack; // null: refused
    } cases[] = {
        {"proxy.lan", "proxy.lan"},
        {"10.0.0.1", "10.0.0.1"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"]", nullptr},
        {"a]b", nullptr},
        {"[", nullptr},
        {"[]", nullptr},
        {"[proxy.lan]", nullptr},
        {"[10.0.0.1]", nullptr},
        {"[::1", nullptr},
        {"fe80::1%eth0", nullptr},
        {"[fe80::1%25eth0]", nullptr},
        {"pro%78y", nullptr},
        {"a\x01"
         "b",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string answer = formatted({http(c.host, 3128)});
        if (c.readBack == nullptr) {
            EXPECT_EQ(answer, kInvalid);
            continue;
        }
        ASSERT_TRUE(answer.starts_with("ok:")) << answer;
        const auto proxies = proxiesForDecision(answer.substr(3));
        ASSERT_EQ(proxies.size(), 1);
        EXPECT_EQ(proxies[0].type(), QNetworkProxy::HttpProxy);
        EXPECT_EQ(proxies[0].hostName().toStdString(), c.readBack);
        EXPECT_EQ(proxies[0].port(), 3128);
    }
}

TEST(ProxyLookupAddress, OnlyAbsoluteHttpAddressesWithoutCredentials) {
    for (const char* address : {"https://relay.example.com:8443", "HTTPS://Relay.Example.com",
                                "http://127.0.0.1/x", "https://[::1]:8443/path?q=1"}) {
        SCOPED_TRACE(address);
        EXPECT_NO_THROW(SystemProxyResolver::validatedURL(address));
    }
    for (const char* address : {"ftp://relay.example.com", "https://", "https://user@relay.example.com",
                                "https://user:secret@relay.example.com", "https://:secret@relay.example.com",
                                "relay.example.com", "", "/relative/path", "https://exa mple.com"}) {
        SCOPED_TRACE(address);
        try {
            SystemProxyResolver::validatedURL(address);
            ADD_FAILURE() << "accepted";
        } catch (const ProxyRoutingFailure& failure) {
            EXPECT_EQ(failure.error(), ProxyRoutingError::invalidURL);
        }
    }
}

using Environment = std::map<std::string, std::string>;

// Reads the variables of `environment` instead of the process's.
auto variablesOf(const Environment& environment) {
    return [&environment](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
}

ProxySettingsReader readerFor(Environment environment,
                              std::optional<GnomeProxySettings> gnome = std::nullopt) {
    return [environment, gnome]() -> std::optional<SystemProxySettings> {
        SystemProxySettings settings;
        settings.environment = readEnvironmentProxies(variablesOf(environment));
        if (!settings.environment) {
            settings.gnome = gnome;
        }
        return settings;
    };
}

std::string lookup(const ProxySettingsReader& reader, const std::string& url) {
    Messenger messenger;
    messenger.setMethodHandler(kNetworkProxyChannel, networkProxyHandler(reader));
    return channelAnswer(messenger, kNetworkProxyChannel, "proxyForUrl", ChannelMap{{"url", url}});
}

GnomeProxySettings manual() {
    GnomeProxySettings settings;
    settings.mode = "manual";
    settings.ignoreHosts = {"localhost", "127.0.0.0/8", "::1"};
    settings.http = {"http-proxy.lan", 3128, false};
    settings.https = {"https-proxy.lan", 3129, false};
    return settings;
}

TEST(ProxyFromEnvironment, VariablesPickTheProxyAndNoProxyExemptsHosts) {
    const std::string relay = "https://relay.example.com";
    const struct {
        const char* name;
        Environment environment;
        std::string url;
        std::string expected;
    } cases[] = {
        {"nothing set", {}, relay, "ok:DIRECT"},
        {"https_proxy", {{"https_proxy", "http://proxy:3128"}}, relay, "ok:PROXY proxy:3128"},
        {"upper case alone", {{"HTTPS_PROXY", "http://upper:1"}}, relay, "ok:PROXY upper:1"},
        {"lower case first",
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
         relay,
         "ok:PROXY lower:1"},
        {"empty lower case falls to upper",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}},
         relay,
         "ok:PROXY upper:1"},
        {"http_proxy does not serve https", {{"http_proxy", "http://proxy:3128"}}, relay, "ok:DIRECT"},
        {"http_proxy serves http",
         {{"http_proxy", "http://proxy:3128"}},
         "http://relay.example.com",
         "ok:PROXY proxy:3128"},
        {"all_proxy as fallback", {{"all_proxy", "http://every:8000"}}, relay, "ok:PROXY every:8000"},
        {"scheme-specific before all_proxy",
         {{"all_proxy", "http://every:8000"}, {"https_proxy", "http://s:1"}},
         relay,
         "ok:PROXY s:1"},
        {"bare host and port", {{"https_proxy", "proxy.lan:8080"}}, relay, "ok:PROXY proxy.lan:8080"},
        {"no port means 80", {{"https_proxy", "http://proxy.lan/"}}, relay, "ok:PROXY proxy.lan:80"},
        {"IPv6 proxy", {{"https_proxy", "http://[::1]:3128"}}, relay, "ok:PROXY [::1]:3128"},
        {"international proxy name",
         {{"https_proxy", "http://bücher.example:3128"}},
         relay,
         "ok:PROXY xn--bcher-kva.example:3128"},
        {"no_proxy international name",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "xn--bcher-kva.example"}},
         "https://relay.bücher.example",
         "ok:DIRECT"},
        {"https:// proxy", {{"https_proxy", "https://proxy:443"}}, relay, kUnsupported},
        {"credentials", {{"https_proxy", "http://user:secret@proxy:3128"}}, relay, kUnsupported},
        {"socks", {{"all_proxy", "socks5://proxy:1080"}}, relay, kUnsupported},
        {"port out of range", {{"https_proxy", "http://proxy:99999"}}, relay, kInvalid},
        {"path after the proxy", {{"https_proxy", "http://proxy:3128/x"}}, relay, kInvalid},
        {"no_proxy domain", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, relay, "ok:DIRECT"},
        {"no_proxy leading dot",
         {{"https_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
         relay,
         "ok:DIRECT"},
        {"no_proxy star dot",
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
         relay,
         "ok:DIRECT"},
        {"no_proxy star", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, relay, "ok:DIRECT"},
        {"no_proxy list",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "a.org, example.com"}},
         relay,
         "ok:DIRECT"},
        {"no_proxy other domain",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "example.org"}},
         relay,
         "ok:PROXY p:1"},
        {"no_proxy is not a bare suffix",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "ample.com"}},
         relay,
         "ok:PROXY p:1"},
        {"no_proxy range",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "https://10.1.2.3",
         "ok:DIRECT"},
        {"no_proxy range elsewhere",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "https://11.1.2.3",
         "ok:PROXY p:1"},
        {"no_proxy IPv6 with port",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "[::1]:8443"}},
         "https://[::1]:8443",
         "ok:DIRECT"},
        {"no_proxy IPv6 other port",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "[::1]:8443"}},
         "https://[::1]:9000",
         "ok:PROXY p:1"},
        {"no_proxy port matches the default",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "relay.example.com:443"}},
         relay,
         "ok:DIRECT"},
        {"no_proxy alone configures nothing", {{"no_proxy", "example.org"}}, relay, "ok:DIRECT"},
        {"no_proxy name with a final dot",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com."}},
         relay,
         "ok:DIRECT"},
        {"address with a final dot",
         {{"https_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
         "https://relay.example.com.",
         "ok:DIRECT"},
        {"IPv4-mapped address in an IPv4 range",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "https://[::ffff:10.1.2.3]",
         "ok:DIRECT"},
        {"IPv4-mapped address against the IPv4 address",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.1.2.3"}},
         "https://[::ffff:10.1.2.3]:443",
         "ok:DIRECT"},
        {"IPv4-mapped address outside the range",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "https://[::ffff:11.1.2.3]",
         "ok:PROXY p:1"},
        {"IPv6 proxy with a zone", {{"https_proxy", "http://[fe80::1%25eth0]:3128"}}, relay, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(readerFor(c.environment), c.url), c.expected);
        // The library's own reading of the environment, for when no host answers, agrees: the
        // same decision, or none at all where the host refuses.
        const std::string decision =
            environmentProxyDecision(QUrl(QString::fromStdString(c.url)), variablesOf(c.environment));
        EXPECT_EQ(decision, c.expected.starts_with("ok:") ? c.expected.substr(3) : "");
    }
}

TEST(ProxyFromEnvironment, EnvironmentOverridesTheDesktopSettings) {
    EXPECT_EQ(lookup(readerFor({{"https_proxy", "http://env:1"}}, manual()), "https://relay.example.com"),
              "ok:PROXY env:1");
    EXPECT_EQ(lookup(readerFor({{"https_proxy", ""}}, manual()), "https://relay.example.com"),
              "ok:PROXY https-proxy.lan:3129");
}

TEST(ProxyFromGnomeSettings, ModesHostsPortsAndIgnoredHosts) {
    const std::string relay = "https://relay.example.com";
    auto with = [](auto change) {
        GnomeProxySettings settings = manual();
        change(settings);
        return settings;
    };
    const struct {
        const char* name;
        GnomeProxySettings settings;
        std::string url;
        std::string expected;
    } cases[] = {
        {"mode none", with([](auto& s) { s.mode = "none"; }), relay, "ok:DIRECT"},
        {"https proxy for https", manual(), relay, "ok:PROXY https-proxy.lan:3129"},
        {"http proxy for http", manual(), "http://relay.example.com", "ok:PROXY http-proxy.lan:3128"},
        {"http proxy serves https without an https proxy", with([](auto& s) { s.https.host.clear(); }), relay,
         "ok:PROXY http-proxy.lan:3128"},
        {"http proxy with a password", with([](auto& s) {
             s.https.host.clear();
             s.http.useAuthentication = true;
         }),
         relay, kUnsupported},
        {"socks only", with([](auto& s) {
             s.http.host.clear();
             s.https.host.clear();
             s.socks = {"socks.lan", 1080, false};
         }),
         relay, kUnsupported},
        {"socks beside https", with([](auto& s) {
             s.socks = {"socks.lan", 1080, false};
         }),
         relay, "ok:PROXY https-proxy.lan:3129"},
        {"manual without hosts", with([](auto& s) {
             s.http.host.clear();
             s.https.host.clear();
         }),
         relay, "ok:DIRECT"},
        {"automatic configuration", with([](auto& s) {
             s.mode = "auto";
             s.autoconfigUrl = "http://wpad/wpad.dat";
         }),
         relay, kUnsupported},
        {"port not set", with([](auto& s) { s.https.port = 0; }), relay, kInvalid},
        {"IPv6 proxy host", with([](auto& s) { s.https.host = "fd00::1"; }), relay,
         "ok:PROXY [fd00::1]:3129"},
        {"a lone closing bracket", with([](auto& s) { s.https.host = "]"; }), relay, kInvalid},
        {"a bracket inside a name", with([](auto& s) { s.https.host = "a]b"; }), relay, kInvalid},
        {"IPv6 proxy host with a zone", with([](auto& s) { s.https.host = "fe80::1%eth0"; }), relay,
         kInvalid},
        {"ignored localhost", manual(), "https://localhost:8443", "ok:DIRECT"},
        {"ignored loopback range", manual(), "https://127.0.0.1:8443", "ok:DIRECT"},
        {"ignored IPv6 loopback", manual(), "https://[::1]:8443", "ok:DIRECT"},
        {"ignored subdomain", with([](auto& s) { s.ignoreHosts = {"*.example.com"}; }), relay, "ok:DIRECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(readerFor({}, c.settings), c.url), c.expected);
    }
}

TEST(ProxyChannel, MethodArgumentsAndFailuresFollowTheContract) {
    Messenger messenger;
    bool readable = true;
    bool throws = false;
    messenger.setMethodHandler(kNetworkProxyChannel,
                               networkProxyHandler([&]() -> std::optional<SystemProxySettings> {
                                   if (throws) {
                                       throw std::runtime_error("broken");
                                   }
                                   if (!readable) {
                                       return std::nullopt;
                                   }
                                   return SystemProxySettings{};
                               }));
    auto call = [&](const std::string& method, ChannelValue arguments) {
        return channelAnswer(messenger, kNetworkProxyChannel, method, std::move(arguments));
    };
    const ChannelMap good{{"url", std::string("https://relay.example.com")}};
    EXPECT_EQ(call("proxyForUrl", good), "ok:DIRECT");
    EXPECT_EQ(call("proxyforurl", good), "not-implemented");
    EXPECT_EQ(call("ProxyForUrl", good), "not-implemented");
    EXPECT_EQ(call("openUpdatePage", {}), "not-implemented");
    EXPECT_EQ(call("proxyForUrl", {}), kBadUrl);
    EXPECT_EQ(call("proxyForUrl", std::string("https://relay.example.com")), kBadUrl);
    EXPECT_EQ(call("proxyForUrl", ChannelMap{}), kBadUrl);
    EXPECT_EQ(call("proxyForUrl", ChannelMap{{"url", true}}), kBadUrl);
    EXPECT_EQ(call("proxyForUrl", ChannelMap{{"url", std::string("ftp://relay.example.com")}}), kBadUrl);
    EXPECT_EQ(call("proxyForUrl", ChannelMap{{"url", std::string("https://relay.example.com")}, {"x", true}}),
              "ok:DIRECT");
    readable = false;
    EXPECT_EQ(call("proxyForUrl", good), kUnavailable);
    EXPECT_EQ(call("proxyForUrl", ChannelMap{{"url", std::string("ftp://x")}}), kBadUrl)
        << "the address is checked before the settings are read";
    throws = true;
    EXPECT_EQ(call("proxyForUrl", good), kInvalid);
}

TEST(ProxyChannel, TheLibrarysLookupReceivesTheDecision) {
    Messenger messenger;
    messenger.setMethodHandler(kNetworkProxyChannel,
                               networkProxyHandler(readerFor({{"https_proxy", "http://[fd00::2]:3128"}})));
    EXPECT_EQ(run(SystemProxy::forUrl(QUrl("https://relay.example.com:8443/v1?x=1"), messenger)),
              "PROXY [fd00::2]:3128");
}

} // namespace
