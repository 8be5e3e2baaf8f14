/*
 * Tests two wire-level helpers by tables of cases. decodeReplyText turns a reply body into UTF-8
 * text according to the charset in its Content-Type. The proxy functions turn a decision string of
 * PROXY and DIRECT entries into QNetworkProxy values, and derive such a string for a URL from
 * proxy environment variables. Each case runs under SCOPED_TRACE so a failure is reported by its
 * name, and the environment is passed in as a lookup over a map rather than read from the process.
 */
#include "services/environment_proxy.h"
#include "services/proxy_decision.h"
#include "services/reply_text.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <map>

using namespace lumaret;

namespace {

// One decoding case: the Content-Type value and body handed to decodeReplyText, and the UTF-8 text
// expected back, or none when the call must throw FormatError.
struct DecodeCase {
    const char* name;
    QByteArray contentType;
    QByteArray body;
    std::optional<std::string> text; // none: FormatError
};

// The table fixes the decoder's charset rules. JSON without a charset is read as strict UTF-8, and
// charset names match regardless of case and may be quoted. Latin-1 input is re-encoded, so one
// byte above 0x7F becomes two UTF-8 bytes. An unknown charset, another type without a charset or a
// missing header all fall back to Latin-1.
TEST(ReplyText, CharsetFollowsTheContentType) {
    const QByteArray chinese = QByteArray("{\"m\":\"\xE4\xBD\xA0\"}");
    // This body is not valid UTF-8, so the same bytes decode or throw depending only on which
    // charset is chosen.
    const QByteArray latin = QByteArray("{\"m\":\"\xE9\"}");
    const std::vector<DecodeCase> cases{
        {"json without charset is UTF-8", "application/json", chinese, chinese.toStdString()},
        {"json, upper case", "Application/JSON", chinese, chinese.toStdString()},
        {"json without charset refuses bad UTF-8", "application/json", latin, std::nullopt},
        {"named UTF-8", "application/json; charset=UTF-8", chinese, chinese.toStdString()},
        {"quoted charset", "text/plain; charset=\"utf-8\"", chinese, chinese.toStdString()},
        {"UTF-8 refuses overlong forms", "application/json; charset=utf-8", "\"\xC0\xAF\"", std::nullopt},
        {"UTF-8 refuses surrogates", "application/json; charset=utf-8", "\"\xED\xA0\x80\"", std::nullopt},
        {"UTF-8 refuses a cut sequence", "application/json; charset=utf-8", "\"\xE4\xBD", std::nullopt},
        {"named Latin-1", "application/json; charset=ISO-8859-1", latin, "{\"m\":\"\xC3\xA9\"}"},
        {"Latin-1 reads UTF-8 bytes as two characters", "application/json; charset=latin1", "\xC3\xA9",
         "\xC3\x83\xC2\xA9"},
        {"unknown charset is Latin-1", "application/json; charset=x-unknown", latin, "{\"m\":\"\xC3\xA9\"}"},
        {"other type without charset is Latin-1", "text/html", latin, "{\"m\":\"\xC3\xA9\"}"},
        {"no content type is Latin-1", "", latin, "{\"m\":\"\xC3\xA9\"}"},
        {"ASCII refuses high bytes", "application/json; charset=us-ascii", latin, std::nullopt},
        {"ASCII passes ASCII", "application/json; charset=US-ASCII", "{}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional marks a case that must fail, so EXPECT_THROW takes the place of the
        // comparison.
        if (c.text) {
            EXPECT_EQ(decodeReplyText(c.contentType, c.body), *c.text);
        } else {
            EXPECT_THROW(decodeReplyText(c.contentType, c.body), FormatError);
        }
    }
}

// Entries keep their order, and unusable ones are dropped one by one rather than failing the whole
// decision. In the fourth call, an unbracketed IPv6 host, a SOCKS entry, port 0 and a port above
// 65535 are all skipped, leaving only PROXY b:2.
TEST(ProxyDecision, EntriesBecomeProxiesInOrder) {
    // Renders each proxy as "direct", or as its type, host and port, so a whole list compares as
    // one vector of strings.
    auto describe = [](const QList<QNetworkProxy>& proxies) {
        std::vector<std::string> out;
        for (const auto& proxy : proxies) {
            out.push_back(proxy.type() == QNetworkProxy::NoProxy
                              ? "direct"
                              : (proxy.type() == QNetworkProxy::HttpProxy ? "http " : "other ") +
                                    proxy.hostName().toStdString() + " " + std::to_string(proxy.port()));
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(describe(proxiesForDecision("DIRECT")), V{"direct"});
    EXPECT_EQ(describe(proxiesForDecision("PROXY proxy.local:3128; DIRECT")),
              (V{"http proxy.local 3128", "direct"}));
    EXPECT_EQ(describe(proxiesForDecision("PROXY [::1]:8080")), V{"http ::1 8080"});
    EXPECT_EQ(describe(proxiesForDecision("PROXY ::1:8080; SOCKS a:1; PROXY a:0; PROXY a:70000; PROXY b:2")),
              V{"http b 2"});
    // An empty decision, or one made only of an unrecognised keyword, yields no proxies at all,
    // not a direct connection.
    EXPECT_TRUE(proxiesForDecision("").isEmpty());
    EXPECT_TRUE(proxiesForDecision("HTTPS a:443").isEmpty());

    EXPECT_TRUE(decisionUsesProxy("PROXY a:1; DIRECT"));
    EXPECT_FALSE(decisionUsesProxy("DIRECT"));
}

// The variable is chosen by URL scheme: https and wss read https_proxy, http reads http_proxy, and
// all_proxy is the fallback. The lower-case name wins over the upper-case one. no_proxy matches by
// whole-label suffix, wildcard, host:port or bracketed IPv6. A proxy URL with credentials or an
// https or socks5 scheme gives an empty decision.
TEST(ProxyDecision, NoneMeansTheEnvironmentsProxySettings) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        const char* url;
        std::string decision;
    };
    const std::vector<Case> cases{
        {"nothing set", {}, "https://relay.example.com", "DIRECT"},
        {"https_proxy",
         {{"https_proxy", "http://proxy.local:3128"}},
         "https://relay.example.com",
         "PROXY proxy.local:3128"},
        {"lower case before upper case",
         {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}},
         "https://relay.example.com",
         "PROXY low:1"},
        {"upper case alone", {{"HTTPS_PROXY", "up:2"}}, "wss://relay.example.com", "PROXY up:2"},
        {"http_proxy does not serve https", {{"http_proxy", "h:1"}}, "https://relay.example.com", "DIRECT"},
        {"http_proxy serves http", {{"http_proxy", "h:1"}}, "http://relay.example.com", "PROXY h:1"},
        {"all_proxy as the fallback", {{"all_proxy", "a:9"}}, "https://relay.example.com", "PROXY a:9"},
        {"IPv6 proxy",
         {{"https_proxy", "http://[::1]:3128/"}},
         "https://relay.example.com",
         "PROXY [::1]:3128"},
        {"default port",
         {{"https_proxy", "http://proxy.local"}},
         "https://relay.example.com",
         "PROXY proxy.local:80"},
        {"no_proxy domain suffix",
         {{"https_proxy", "p:1"}, {"no_proxy", "other.org, .example.com"}},
         "https://relay.example.com",
         "DIRECT"},
        {"no_proxy host with port",
         {{"https_proxy", "p:1"}, {"NO_PROXY", "127.0.0.1:9"}},
         "https://127.0.0.1:9",
         "DIRECT"},
        {"no_proxy star", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "https://relay.example.com", "DIRECT"},
        {"no_proxy wildcard domain, space separated",
         {{"https_proxy", "p:1"}, {"no_proxy", "other.org *.example.com"}},
         "https://relay.example.com",
         "DIRECT"},
        {"no_proxy for another port",
         {{"https_proxy", "p:1"}, {"no_proxy", "relay.example.com:8443"}},
         "https://relay.example.com",
         "PROXY p:1"},
        {"no_proxy IPv6 with port",
         {{"https_proxy", "p:1"}, {"no_proxy", "[::1]:9"}},
         "https://[::1]:9",
         "DIRECT"},
        {"no_proxy not matching a longer name",
         {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
         "https://badexample.com",
         "PROXY p:1"},
        {"credentials are not supported",
         {{"https_proxy", "http://u:pw@p:1"}},
         "https://relay.example.com",
         ""},
        {"an https proxy is not supported",
         {{"https_proxy", "https://p:1"}},
         "https://relay.example.com",
         ""},
        {"socks is not supported", {{"all_proxy", "socks5://p:1"}}, "https://relay.example.com", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the process environment: a name missing from the case's map reads as
        // unset.
        const auto read = [&c](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        // Expected decisions use the PROXY host:port form that proxiesForDecision parses, with
        // port 80 filled in when the proxy URL gives none.
        EXPECT_EQ(environmentProxyDecision(QUrl(QString::fromLatin1(c.url)), read), c.decision);
    }
    // An unusable environment proxy lets nothing through rather than going around it.
    EXPECT_TRUE(proxiesForDecision("").isEmpty());
}

} // namespace
