/*
 * Tests ServiceTransport, which binds an HTTP client to one base origin and one proxy decision.
 * The tests cover the exact health reply it accepts, TLS trust limited to the authorities it is
 * given, and refusal of other origins. They also cover proxy entries tried in order, or the
 * environment's proxy when there is no decision, and that cookies are not kept. The rest cover
 * connect and read limits, requests queued past the connections opened to one origin, and close
 * failing all work in flight. Every test runs against local TestHttpsServer and TestConnectProxy
 * instances and awaits results with run, runFailure, or start plus waitUntil.
 */
#include "services/network_errors.h"
#include "services/service_transport.h"

#include "support/service_fixtures.h"
#include "support/task_helpers.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace lumaret;
using namespace lumaret::test;
using namespace std::chrono_literals;

namespace {

// One row of the health table: the reply the server sends and the outcome checkHealth must give.
// Unhealthy expects an HttpError, NotJson a FormatError.
struct HealthCase {
    const char* name;
    int status;
    QByteArray contentType;
    QByteArray body;
    enum { Healthy, Unhealthy, NotJson } expected;
};

TEST(ServiceTransportHealth, OnlyTheExactHealthReplyPasses) {
    // The cases spell out the rule. ok must be boolean true and version numerically 1, so 1.0
    // passes and extra members are ignored. A 503 fails even with a healthy body, and a non-JSON
    // content type or an empty body is a format error rather than an unhealthy reply.
    const std::vector<HealthCase> cases{
        {"healthy", 200, "application/json", R"({"ok":true,"version":1})", HealthCase::Healthy},
        {"extra members, version written as 1.0", 200, "application/json; charset=utf-8",
         R"({"version":1.0,"ok":true,"name":"relay"})", HealthCase::Healthy},
        {"other version", 200, "application/json", R"({"ok":true,"version":2})", HealthCase::Unhealthy},
        {"ok as text", 200, "application/json", R"({"ok":"true","version":1})", HealthCase::Unhealthy},
        {"version as text", 200, "application/json", R"({"ok":true,"version":"1"})", HealthCase::Unhealthy},
        {"no ok", 200, "application/json", R"({"version":1})", HealthCase::Unhealthy},
        {"not an object", 200, "application/json", R"([true,1])", HealthCase::Unhealthy},
        {"healthy body, error status", 503, "application/json", R"({"ok":true,"version":1})",
         HealthCase::Unhealthy},
        {"html page", 200, "text/html", "<html><body>ok</body></html>", HealthCase::NotJson},
        {"html error page", 502, "text/html", "<h1>Bad gateway</h1>", HealthCase::NotJson},
        {"empty body", 204, "", "", HealthCase::NotJson},
    };
    TestHttpsServer server;
    // The handler reads the case through this pointer, so each iteration only repoints it instead
    // of installing a new handler.
    const HealthCase* current = nullptr;
    server.setHandler([&](const RecordedRequest& request, const TestResponder& responder) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/health");
        // The health request carries no signature header.
        EXPECT_FALSE(request.hasHeader("X-Signature"));
        HeaderList headers;
        // An empty content type sends no Content-Type header at all, as in the 204 case.
        if (!current->contentType.isEmpty()) {
            headers.emplace_back("Content-Type", current->contentType);
        }
        responder.reply(current->status, current->body, headers);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        ServiceTransport transport(server.origin(), "DIRECT", trustingTestCa());
        auto result = start(transport.checkHealth());
        ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
        switch (c.expected) {
        case HealthCase::Healthy:
            EXPECT_FALSE(result.hasFailed());
            break;
        case HealthCase::Unhealthy:
            if (auto error = failureAs<HttpError>(result)) {
                EXPECT_EQ(error->message(), "Service health check failed");
            }
            break;
        case HealthCase::NotJson:
            EXPECT_TRUE(failureAs<FormatError>(result));
            break;
        }
    }
}

TEST(ServiceTransportTls, TrustsOnlyTheAuthoritiesItIsGiven) {
    TestHttpsServer server;
    server.setHandler([](const RecordedRequest&, const TestResponder& r) {
        r.json(200, {{"ok", true}, {"version", 1}});
    });

    // Default options do not trust the test server's certificate, so the handshake fails with a
    // NetworkError.
    ServiceTransport untrusting(server.origin(), "DIRECT");
    EXPECT_TRUE(runFailure<NetworkError>(untrusting.checkHealth()));

    HttpClientOptions other;
    // An extra authority that did not sign the server's certificate still leads to a failed
    // handshake.
    other.extraCaCertificates = {TestCertificates::get().otherCa};
    ServiceTransport wrongCa(server.origin(), "DIRECT", other);
    EXPECT_TRUE(runFailure<NetworkError>(wrongCa.checkHealth()));

    ServiceTransport trusting(server.origin(), "DIRECT", trustingTestCa());
    EXPECT_NO_THROW(run(trusting.checkHealth()));
    EXPECT_TRUE(server.requests().size() == 1) << "the refused handshakes sent no request";
}

TEST(ServiceTransportOrigin, TalksToNoOtherOrigin) {
    TestHttpsServer own;
    TestHttpsServer other;
    const std::string otherOrigin = other.origin();
    own.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        // A 302 whose body would pass as healthy. The status alone makes the check fail.
        r.reply(302, R"({"ok":true,"version":1})",
                {{"Content-Type", "application/json"},
                 {"Location", QByteArray::fromStdString(otherOrigin + "/health")}});
    });
    other.setHandler([](const RecordedRequest&, const TestResponder& r) {
        r.json(200, {{"ok", true}, {"version", 1}});
    });

    ServiceTransport transport(own.origin(), "DIRECT", trustingTestCa());
    // The redirect is an answer like any other, and it is not followed.
    auto redirected = runFailure<HttpError>(transport.checkHealth());
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->message(), "Service health check failed");

    const std::vector<std::string> elsewhere{otherOrigin + "/health",
                                             "https://localhost:" + std::to_string(own.port()) + "/health",
                                             "http://127.0.0.1:" + std::to_string(own.port()) + "/health"};
    for (const auto& url : elsewhere) {
        SCOPED_TRACE(url);
        auto refused = runFailure<HttpError>(
            transport.client().send(HttpRequest{"GET", QUrl(QString::fromStdString(url)), {}, {}}));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), "Refusing a redirect to a different origin");
    }
    // A WebSocket URL on another origin is refused with the same error.
    QUrl socketUrl(QString::fromStdString(otherOrigin + "/v1/groups/g/socket"));
    socketUrl.setScheme("wss");
    auto socketRefused = runFailure<HttpError>(transport.client().openWebSocket(socketUrl, {}));
    ASSERT_TRUE(socketRefused);
    EXPECT_EQ(socketRefused->message(), "Refusing a redirect to a different origin");

    QCoreApplication::processEvents();
    // The other server accepted no connection, and own saw only the health request.
    EXPECT_EQ(other.connectionsAccepted(), 0);
    EXPECT_EQ(own.requests().size(), 1u);
}

TEST(ServiceTransportProxy, UsesTheProxyOfItsDecisionAndNothingElse) {
    TestHttpsServer server;
    server.setHandler([](const RecordedRequest& request, const TestResponder& r) {
        if (request.header("Upgrade").toLower() == "websocket") {
            r.acceptWebSocket(request, true);
        } else {
            r.json(200, {{"ok", true}, {"version", 1}});
        }
    });
    TestConnectProxy proxy;
    const std::string viaProxy = "PROXY 127.0.0.1:" + std::to_string(proxy.port());
    const QByteArray target = "127.0.0.1:" + QByteArray::number(server.port());

    {
        ServiceTransport transport(server.origin(), viaProxy, trustingTestCa());
        EXPECT_NO_THROW(run(transport.checkHealth()));
        // The health request went as one CONNECT to the server's host and port.
        EXPECT_EQ(proxy.targets(), std::vector<QByteArray>{target});
    }
    {
        ServiceTransport transport(server.origin(), viaProxy + "; DIRECT", trustingTestCa());
        EXPECT_NO_THROW(run(transport.checkHealth()));
        // With the proxy listed first, the proxy serves and the trailing DIRECT is not used.
        EXPECT_EQ(proxy.targets().size(), 2u);
        QUrl url(QString::fromStdString(server.origin() + "/v1/groups/g/socket"));
        url.setScheme("wss");
        WebSocketPtr socket = run(transport.client().openWebSocket(url, {}));
        EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(proxy.targets().size(), 3u) << "the WebSocket also went through the tunnel";
    }
    {
        // A DIRECT decision leaves the proxy count at 3.
        ServiceTransport transport(server.origin(), "DIRECT", trustingTestCa());
        EXPECT_NO_THROW(run(transport.checkHealth()));
        EXPECT_EQ(proxy.targets().size(), 3u);
    }
    {
        const int accepted = server.connectionsAccepted();
        // The only entry is SOCKS, and checkHealth fails with a NetworkError.
        ServiceTransport transport(server.origin(), "SOCKS 127.0.0.1:1", trustingTestCa());
        EXPECT_TRUE(runFailure<NetworkError>(transport.checkHealth()));
        EXPECT_EQ(server.connectionsAccepted(), accepted) << "an unusable decision connects nowhere";
    }
}

// Health replies to requests and accepts WebSockets.
void serveHealthAndSockets(TestHttpsServer& server) {
    server.setHandler([](const RecordedRequest& request, const TestResponder& r) {
        if (request.header("Upgrade").toLower() == "websocket") {
            r.acceptWebSocket(request, true);
        } else {
            r.json(200, {{"ok", true}, {"version", 1}});
        }
    });
}

// A loopback port nothing listens on: connections to it are refused at once.
quint16 deadPort() {
    // Listening on port 0 gets a free port from the OS. The probe closes when it is destroyed on
    // return, so the returned port has no listener.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

// Checks health and opens a WebSocket through a transport with `decision`.
void reachThrough(TestHttpsServer& server, const std::optional<std::string>& decision) {
    // A nullopt decision means no decision, which the environment test uses to fall back on the
    // environment's proxy.
    ServiceTransport transport(server.origin(), decision, trustingTestCa());
    EXPECT_NO_THROW(run(transport.checkHealth()));
    QUrl url(QString::fromStdString(server.origin() + "/v1/groups/g/socket"));
    url.setScheme("wss");
    WebSocketPtr socket;
    // The WebSocket uses the same transport, so a proxy records two targets per call: one for the
    // health request, one for the socket.
    EXPECT_NO_THROW(socket = run(transport.client().openWebSocket(url, {})));
    EXPECT_TRUE(socket && socket->state() == QAbstractSocket::ConnectedState);
}

TEST(ServiceTransportProxy, EntriesAreTriedInOrderPastAnUnreachableProxy) {
    TestHttpsServer server;
    serveHealthAndSockets(server);
    TestConnectProxy proxy;
    const std::string dead = "PROXY 127.0.0.1:" + std::to_string(deadPort());
    const std::string live = "PROXY 127.0.0.1:" + std::to_string(proxy.port());

    // The dead proxy refuses the connection, so the transport moves on to DIRECT.
    reachThrough(server, dead + "; DIRECT");
    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_EQ(server.connectionsAccepted(), 2) << "request and WebSocket went direct";

    reachThrough(server, dead + "; " + live + "; DIRECT");
    EXPECT_EQ(proxy.targets().size(), 2u) << "the first reachable entry serves, the later ones are not tried";

    // The last entry's failure is the one that reaches the caller.
    {
        ServiceTransport transport(server.origin(), dead, trustingTestCa());
        EXPECT_TRUE(runFailure<NetworkError>(transport.checkHealth()));
    }
}

TEST(ServiceTransportProxy, ReachesAProxyAtAnIPv6Address) {
    TestHttpsServer server;
    serveHealthAndSockets(server);
    std::unique_ptr<TestConnectProxy> proxy;
    // The proxy constructor throws runtime_error when it cannot listen on ::1, and the test is
    // then skipped.
    try {
        proxy = std::make_unique<TestConnectProxy>(QHostAddress(QHostAddress::LocalHostIPv6));
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    // The IPv6 proxy address is written in brackets. The CONNECT target is still the server's IPv4
    // origin.
    reachThrough(server, "PROXY [::1]:" + std::to_string(proxy->port()));
    const QByteArray target = "127.0.0.1:" + QByteArray::number(server.port());
    // Two targets: the health request and the WebSocket.
    EXPECT_EQ(proxy->targets(), (std::vector<QByteArray>{target, target}));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // Saves the current value, or nullopt if the variable is unset, before overwriting it. Setting
    // one name twice saves both earlier values.
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        _saved.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // Restoring in reverse order gives a name set more than once the value it had before the
        // first set.
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first, it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first);
            }
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> _saved;
};

TEST(ServiceTransportProxy, NoDecisionTakesTheEnvironmentsProxyPerTransport) {
    TestHttpsServer server;
    serveHealthAndSockets(server);
    TestConnectProxy proxy;
    ScopedEnvironment environment;
    // Only lowercase https_proxy names the proxy. HTTPS_PROXY and no_proxy are set empty so values
    // from the host environment cannot interfere.
    environment.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    environment.set("HTTPS_PROXY", "");
    environment.set("no_proxy", "");

    reachThrough(server, std::nullopt);
    EXPECT_EQ(proxy.targets().size(), 2u) << "request and WebSocket through the environment's proxy";

    // Nothing process-wide changed: a transport with its own decision keeps to it.
    reachThrough(server, "DIRECT");
    EXPECT_EQ(proxy.targets().size(), 2u);

    // With no_proxy naming the server's host, the environment fallback goes direct.
    environment.set("no_proxy", "127.0.0.1");
    reachThrough(server, std::nullopt);
    EXPECT_EQ(proxy.targets().size(), 2u) << "no_proxy sends it direct";
}

TEST(ServiceTransportHeaders, NoCookieIsKeptOrSent) {
    TestHttpsServer server;
    server.setHandler([](const RecordedRequest&, const TestResponder& r) {
        // Every reply sets a cookie. A client that kept cookies would send it back on the second
        // and third request.
        r.reply(
            200, "{}",
            {{"Content-Type", "application/json"}, {"Set-Cookie", "session=s3cr3t; Path=/; Max-Age=3600"}});
    });
    ServiceTransport transport(server.origin(), "DIRECT", trustingTestCa());
    for (int i = 0; i < 3; ++i) {
        HttpRequest request{"POST", QUrl(QString::fromStdString(server.origin() + "/v1/groups")), {}, "{}"};
        EXPECT_EQ(run(transport.client().send(std::move(request))).status, 200);
    }
    ASSERT_EQ(server.requests().size(), 3u);
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.hasHeader("Cookie")) << request.header("Cookie").toStdString();
    }
}

TEST(ServiceTransportLimits, ConnectTimerBoundsOnlyTheConnection) {
    // Accepts TCP and never speaks: neither TLS as the service nor CONNECT as a proxy.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const std::string silentPort = std::to_string(silent.serverPort());
    TestHttpsServer service;
    service.setHandler([](const RecordedRequest&, const TestResponder& r) {
        r.json(200, {{"ok", true}, {"version", 1}});
    });
    // Two roads that stall during connection setup: a direct TLS connection to the silent port,
    // and a CONNECT through the silent port used as a proxy.
    const std::vector<std::pair<std::string, std::string>> stuckRoads{
        {"https://127.0.0.1:" + silentPort, "DIRECT"},
        {service.origin(), "PROXY 127.0.0.1:" + silentPort},
    };
    QElapsedTimer clock;
    for (const auto& [base, decision] : stuckRoads) {
        SCOPED_TRACE(decision);
        // The duration given to trustingTestCa is the connect limit, here 200 ms. The failure is
        // therefore a TimeoutError long before 4.5 s.
        ServiceTransport stuck(base, decision, trustingTestCa(200ms));
        clock.restart();
        EXPECT_TRUE(runFailure<TimeoutError>(stuck.checkHealth()));
        EXPECT_LT(clock.elapsed(), 4500); // well under the 5 s default it would otherwise take
    }
    // Through the silent proxy, no request ever reached the service.
    EXPECT_EQ(service.requests().size(), 0u);

    // A slow answer on an established connection is not a connect time-out. The connect limit
    // leaves a loaded machine time to set up TLS; the answer comes well after it.
    TestHttpsServer slow;
    slow.setHandler([](const RecordedRequest&, const TestResponder& r) {
        QTimer::singleShot(4000, [r]() { r.json(200, {{"ok", true}, {"version", 1}}); });
    });
    // A 2 s connect limit against an answer that comes after 4 s on a working connection. The
    // check still succeeds.
    ServiceTransport patient(slow.origin(), "DIRECT", trustingTestCa(2s));
    EXPECT_NO_THROW(run(patient.checkHealth()));

    // A body that stops arriving.
    TestHttpsServer stalling;
    stalling.setHandler([](const RecordedRequest&, const TestResponder& r) {
        // The headers promise 100 body bytes but only 6 are sent, so the read waits for more.
        r.writeRaw(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok\":");
    });
    ServiceTransport reader(stalling.origin(), "DIRECT", trustingTestCa());
    clock.restart();
    // checkHealth's own 300 ms limit ends the stalled read with a TimeoutError.
    EXPECT_TRUE(runFailure<TimeoutError>(reader.checkHealth(300ms)));
    EXPECT_LT(clock.elapsed(), 4500); // well under the 5 s default it would otherwise take
}

TEST(ServiceTransportLimits, WaitingForAFreeConnectionIsNotConnecting) {
    // More requests than the client opens connections to one origin: the later ones wait for a
    // connection to come free, however long the earlier ones take.
    TestHttpsServer server;
    std::vector<TestResponder> held;
    // Keeps every responder without answering, so each request holds its connection until the test
    // replies.
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) { held.push_back(r); });
    ServiceTransport transport(server.origin(), "DIRECT", trustingTestCa(2s));
    std::vector<PendingResult<HttpResponse>> requests;
    for (int i = 0; i < 10; ++i) {
        requests.push_back(start(transport.client().send(
            HttpRequest{"GET", QUrl(QString::fromStdString(server.origin() + "/v1/groups")), {}, {}})));
    }
    ASSERT_TRUE(waitUntil([&] { return !held.empty(); }));
    // For 3 s no request completes, longer than the 2 s connect limit. The queued requests were
    // therefore not timed out as if they were still connecting.
    EXPECT_FALSE(waitUntil(
        [&] { return std::any_of(requests.begin(), requests.end(), [](auto& r) { return r.isDone(); }); },
        3000));
    const std::size_t firstRound = held.size();
    EXPECT_LT(firstRound, requests.size()) << "some requests really waited for a connection";
    // Answer every request as it arrives, the waiting ones included.
    for (const auto& responder : held) {
        responder.json(200, Json::object());
    }
    // Requests that were still queued arrive after the held ones are answered, and this handler
    // answers them at once.
    server.setHandler([](const RecordedRequest&, const TestResponder& r) { r.json(200, Json::object()); });
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(requests.begin(), requests.end(), [](auto& r) { return r.isDone(); }); }));
    for (const auto& request : requests) {
        ASSERT_FALSE(request.hasFailed());
        EXPECT_EQ(request.value().status, 200);
    }
}

TEST(ServiceTransportClose, FailsEverythingInFlightAtOnce) {
    TestHttpsServer server;
    server.setHandler([](const RecordedRequest&, const TestResponder&) {}); // never answers
    ServiceTransport transport(server.origin(), "DIRECT", trustingTestCa());

    // Six requests on the wire and two waiting for a connection to come free.
    std::vector<PendingResult<HttpResponse>> requests;
    for (int i = 0; i < 8; ++i) {
        requests.push_back(start(transport.client().send(
            HttpRequest{"GET", QUrl(QString::fromStdString(server.origin() + "/v1/groups")), {}, {}})));
    }
    QUrl url(QString::fromStdString(server.origin() + "/v1/groups/g/socket"));
    url.setScheme("wss");
    auto handshake = start(transport.client().openWebSocket(url, {}));
    // The count of 7 is the six requests on the wire plus the WebSocket handshake.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 7; }));
    EXPECT_EQ(server.openConnections(), 7);

    transport.close();
    // A second close is accepted, and the transport stays closed.
    transport.close();
    EXPECT_TRUE(transport.isClosed());
    ASSERT_TRUE(waitUntil(
        [&] {
            return handshake.isDone() &&
                   std::all_of(requests.begin(), requests.end(), [](auto& r) { return r.isDone(); });
        },
        1000));
    for (const auto& request : requests) {
        EXPECT_TRUE(failureAs<NetworkError>(request));
    }
    EXPECT_TRUE(failureAs<NetworkError>(handshake));
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 2000))
        << "the connections were dropped";
    // After close, new work fails as a NetworkError without reaching the server.
    EXPECT_TRUE(runFailure<NetworkError>(transport.checkHealth()));
    EXPECT_EQ(server.requests().size(), 7u) << "the waiting requests were never sent";
}

} // namespace
