/*
 * Tests selectServiceTransport. For the default service it races direct health checks of the
 * default endpoint and the entry endpoint, keeps the first healthy one and closes the other. Only
 * when both checks fail does it ask the proxy resolver, once and for the endpoint origin only,
 * then retry the endpoint through the system proxy it names. For any other origin it makes one
 * resolver lookup and no health check. The fixture runs health limits on fake timers, so a test
 * decides when a silent check expires.
 */
#include "services/network_errors.h"
#include "services/service_transport.h"
#include "services/system_proxy.h"

#include "support/fake_time.h"
#include "support/service_fixtures.h"
#include "support/task_helpers.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;
using namespace std::chrono_literals;

namespace {

// A passing health reply. kWrongVersion differs only in version, and the selection treats it as a
// failed check.
const Json kHealthy{{"ok", true}, {"version", 1}};
const Json kWrongVersion{{"ok", true}, {"version", 2}};

// The default service's two direct origins, each a real server, and a proxy.
class DefaultServiceSelection : public ::testing::Test {
protected:
    // Points both direct origins at the fixture's own servers and sets a 5 s health limit on fake
    // timers. Both select() and the individual tests pass these options.
    TransportSelectionOptions options() {
        TransportSelectionOptions o;
        o.defaultEndpoint = endpoint.origin();
        o.entryEndpoint = entry.origin();
        o.healthTimeout = 5s;
        o.http = trustingTestCa();
        // The health limits run on fake time: only a test that advances it ends a check that way.
        // Shared, so checks that end after the test still find their timers.
        o.timers = std::shared_ptr<TimerFactory>(time, &time->timers);
        return o;
    }

    // Held by shared_ptr so options() can hand out an aliasing pointer to its timers member, and
    // that pointer keeps the whole FakeTime alive.
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();

    // Starts a selection for the default endpoint without waiting, so a test can poll isDone and
    // inspect the servers meanwhile.
    PendingResult<std::shared_ptr<ServiceTransport>> select() {
        return start(selectServiceTransport(endpoint.origin(), resolver.resolver(), options()));
    }

    // Answers every request with body after delayMs on the Qt event loop. The relative delays of
    // the two servers decide the race, for example 0 ms against 1500 ms.
    static void answerAfter(TestHttpsServer& server, int delayMs, Json body) {
        server.setHandler([delayMs, body](const RecordedRequest&, const TestResponder& r) {
            QTimer::singleShot(delayMs, [r, body]() { r.json(200, body); });
        });
    }

    // A decision of the form "PROXY host:port; DIRECT": the test CONNECT proxy first, then direct.
    std::string proxyDecision() const {
        return "PROXY 127.0.0.1:" + std::to_string(proxy.port()) + "; DIRECT";
    }

    TestHttpsServer endpoint;
    TestHttpsServer entry;
    TestConnectProxy proxy;
    FakeResolver resolver;
};

TEST_F(DefaultServiceSelection, FirstHealthyAnswerWinsAndTheOtherIsClosedAtOnce) {
    answerAfter(endpoint, 0, kHealthy);
    answerAfter(entry, 1500, kHealthy);
    auto selection = select();
    ASSERT_TRUE(waitUntil([&] { return selection.isDone(); }));
    ASSERT_FALSE(selection.hasFailed());
    EXPECT_EQ(selection.value()->baseUrl(), endpoint.origin());
    EXPECT_FALSE(selection.value()->isClosed());
    // The entry endpoint's connection (if it got that far) is dropped long before it would answer.
    EXPECT_TRUE(waitUntil([&] { return entry.openConnections() == 0; }));
    // At most one request reached the entry, the one that may have been sent before the endpoint
    // won.
    EXPECT_LE(entry.requests().size(), 1u);
    // A healthy direct answer means the resolver is never consulted.
    EXPECT_TRUE(resolver.asked.empty());

    // Swapping the delays makes the entry win, so the winner is chosen by timing, not by which
    // endpoint it is.
    answerAfter(endpoint, 1500, kHealthy);
    answerAfter(entry, 0, kHealthy);
    auto second = select();
    ASSERT_TRUE(waitUntil([&] { return second.isDone(); }));
    ASSERT_FALSE(second.hasFailed());
    EXPECT_EQ(second.value()->baseUrl(), entry.origin());
    EXPECT_TRUE(resolver.asked.empty());
}

TEST_F(DefaultServiceSelection, AnEntryWithAnotherVersionLosesToAHealthyEndpoint) {
    // The entry answers first but with version 2, so its early answer does not win. The endpoint's
    // later healthy reply does.
    answerAfter(entry, 0, kWrongVersion);
    answerAfter(endpoint, 150, kHealthy);
    auto selection = select();
    ASSERT_TRUE(waitUntil([&] { return selection.isDone(); }));
    ASSERT_FALSE(selection.hasFailed());
    EXPECT_EQ(selection.value()->baseUrl(), endpoint.origin());
    EXPECT_TRUE(resolver.asked.empty());
}

TEST_F(DefaultServiceSelection, WithoutDirectRoadOrSystemProxyTheSelectionFails) {
    answerAfter(entry, 0, kWrongVersion);
    answerAfter(endpoint, 0, kWrongVersion);
    // Both a DIRECT-only decision and no decision at all leave no proxy to try. Each case fails
    // with a SocketError after exactly one lookup.
    for (const std::optional<std::string>& decision :
         {std::optional<std::string>("DIRECT"), std::optional<std::string>()}) {
        resolver.asked.clear();
        resolver.decision = decision;
        auto error = runFailure<SocketError>(
            selectServiceTransport(endpoint.origin(), resolver.resolver(), options()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), "当前网络暂时无法连接服务，正在自动重试");
        ASSERT_EQ(resolver.asked.size(), 1u);
        EXPECT_EQ(resolver.asked[0].toString().toStdString(), endpoint.origin())
            << "asked for the endpoint, never the entry";
    }
    // Neither decision sent anything through the proxy.
    EXPECT_TRUE(proxy.targets().empty());
}

TEST_F(DefaultServiceSelection, FallsBackToTheSystemProxyForTheEndpoint) {
    // Healthy only through the tunnel, so both direct checks fail.
    endpoint.setHandler([this](const RecordedRequest&, const TestResponder& r) {
        r.json(200, proxy.targets().empty() ? kWrongVersion : kHealthy);
    });
    answerAfter(entry, 0, kWrongVersion);
    resolver.decision = proxyDecision();
    auto selection = select();
    ASSERT_TRUE(waitUntil([&] { return selection.isDone(); }));
    ASSERT_FALSE(selection.hasFailed());
    EXPECT_EQ(selection.value()->baseUrl(), endpoint.origin());
    EXPECT_EQ(proxy.targets(), std::vector<QByteArray>{"127.0.0.1:" + QByteArray::number(endpoint.port())});
    // Two endpoint requests, the failed direct check and the proxied one. The entry is only ever
    // checked directly.
    EXPECT_EQ(endpoint.requests().size(), 2u);
    EXPECT_EQ(entry.requests().size(), 1u);
}

TEST_F(DefaultServiceSelection, AFailedProxiedCheckOrLookupReachesTheCaller) {
    answerAfter(entry, 0, kWrongVersion);
    answerAfter(endpoint, 0, kWrongVersion);
    resolver.decision = proxyDecision();
    auto unhealthy =
        runFailure<HttpError>(selectServiceTransport(endpoint.origin(), resolver.resolver(), options()));
    ASSERT_TRUE(unhealthy);
    EXPECT_EQ(unhealthy->message(), "Service health check failed");
    // The proxied retry ran once, and its HttpError reaches the caller.
    EXPECT_EQ(proxy.targets().size(), 1u);

    // A resolver failure reaches the caller with its own exception type and message.
    resolver.failure = std::make_exception_ptr(FormatError("暂时无法读取系统代理，请重新连接"));
    auto lookup =
        runFailure<FormatError>(selectServiceTransport(endpoint.origin(), resolver.resolver(), options()));
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->message(), "暂时无法读取系统代理，请重新连接");
}

TEST_F(DefaultServiceSelection, ASilentAddressCostsAtMostTheHealthLimit) {
    entry.setHandler([](const RecordedRequest&, const TestResponder&) {}); // never answers
    answerAfter(endpoint, 0, kWrongVersion);
    auto selection = start(selectServiceTransport(endpoint.origin(), resolver.resolver(), options()));
    // Both checks are in: the endpoint's has failed, the entry's waits for an answer.
    ASSERT_TRUE(waitUntil([&] { return entry.requests().size() == 1 && endpoint.requests().size() == 1; }));
    test::drainEvents();
    // 4999 ms of fake time is one short of the 5 s health limit, so the silent entry check is
    // still pending.
    time->timers.advance(4999);
    test::drainEvents();
    EXPECT_FALSE(selection.isDone()) << "the silent check still has time";
    EXPECT_TRUE(resolver.asked.empty());
    // The last millisecond ends the silent check. With both direct checks failed, the resolver is
    // asked once and the selection ends in a SocketError.
    time->timers.advance(1);
    ASSERT_TRUE(waitUntil([&] { return selection.isDone(); }));
    EXPECT_TRUE(failureAs<SocketError>(selection));
    EXPECT_EQ(resolver.asked.size(), 1u) << "the limit ended the race and the proxy fallback ran";
}

TEST(OtherServiceSelection, OneProxyLookupAndNoHealthCheck) {
    TestHttpsServer server;
    FakeResolver resolver;
    TransportSelectionOptions options;
    options.defaultEndpoint = "https://127.0.0.1:1";
    options.entryEndpoint = "https://127.0.0.1:2";
    options.http = trustingTestCa();

    // The options name origins other than server's, so server counts as another service: one
    // resolver lookup and no health check.
    auto transport = run(selectServiceTransport(server.origin(), resolver.resolver(), options));
    EXPECT_EQ(transport->baseUrl(), server.origin());
    ASSERT_EQ(resolver.asked.size(), 1u);
    EXPECT_EQ(resolver.asked[0].toString().toStdString(), server.origin());
    QCoreApplication::processEvents();
    // No accepted connection shows that no health request was made.
    EXPECT_EQ(server.connectionsAccepted(), 0);

    resolver.failure = std::make_exception_ptr(
        FormatError("当前系统代理类型暂不支持；请使用系统 HTTP/HTTPS 代理或可直连服务的网络"));
    EXPECT_TRUE(
        runFailure<FormatError>(selectServiceTransport(server.origin(), resolver.resolver(), options)));

    // The host never answers the lookup: the time limit of the lookup ends the selection.
    Messenger messenger;
    std::vector<MethodReply> held;
    messenger.setMethodHandler(SystemProxy::kChannel,
                               [&](const MethodCall&, const MethodReply& r) { held.push_back(r); });
    // The handler keeps the reply and never answers it, so the lookup runs into its 200 ms limit
    // and fails as a TimeoutError.
    EXPECT_TRUE(runFailure<TimeoutError>(
        selectServiceTransport(server.origin(), SystemProxy::resolver(messenger, 200ms), options)));
    EXPECT_EQ(held.size(), 1u);
    // Answer the abandoned lookup so the work still waiting on it ends with the test.
    held.clear();
    test::drainEvents();
}

} // namespace
