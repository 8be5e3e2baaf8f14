/*
 * Drives ChatController through its reconnection paths against recorded routes and controllable
 * time: backoff of failed passes, debounced network-path reports, foreground and background
 * lifecycle changes, health checks, and teardown of a peer session. Tests read internal state
 * through ChatControllerProbe and count requests per route with requestsTo, so most expectations
 * compare a count taken before an action with one taken after it. FakePeerSession lets a test hold
 * a session's stop open and release it later, which is how the order of stopping the session and
 * resetting the transport is checked.
 */
#include "engine/controller_fixture.h"

using namespace lumaret;
using namespace lumaret::test;

namespace {

// Notice expected once a confirmed path loss takes the controller offline; kRecovering is the
// connection summary expected meanwhile.
constexpr const char* kNetworkLost = "网络已断开，消息保存在本机，连接恢复后会自动重试";
constexpr const char* kRecovering = "网络变化，正在恢复连接";

using Reconnection = ControllerFixture;

// A peer session whose stop waits for the test to let it finish.
struct FakePeerSession {
    // Gets "stop" when stopping begins and "stopped" only after gate resolves, so a test can tell
    // whether the controller waited for the stop to finish.
    std::vector<std::string> log;
    PendingResult<void> gate;

    // The coroutine keeps the pointer until gate resolves, so the FakePeerSession must outlive it.
    static QCoro::Task<> stop(FakePeerSession* fake) {
        fake->log.push_back("stop");
        co_await fake->gate;
        fake->log.push_back("stopped");
    }
    PeerSession handle() {
        // The stop lambda captures this, so the returned PeerSession must not outlive the
        // FakePeerSession that made it.
        return PeerSession{nullptr, [this]() { return stop(this); }};
    }
};

TEST_F(Reconnection, FailedPassesBackOffFromTwoToSixtySecondsAndASuccessResets) {
    startConnected();
    // Periodic health checks would start passes of their own between the retries.
    quietHealthChecks();
    // Switched to false after the capped delays so the next pass succeeds.
    bool failing = true;
    std::vector<Json> registrations;
    // Every registration body is kept so the final loop can check all of them, including the
    // successful pass.
    routes["/v1/devices"] = [&](const RecordedRequest& request, const TestResponder& r) {
        registrations.push_back(parseJson(request.body.toStdString()));
        if (failing) {
            r.json(503, Json{{"error", {{"code", "unavailable"}, {"message", "服务维护中"}}}});
        } else {
            r.json(200, Json{{"deviceId", "device"}});
        }
    };
    spawn(controller->retryConnection());
    // The first failing pass leaves a retry scheduled and shows the service's error message as the
    // notice.
    ASSERT_TRUE(waitUntil([&] { return ChatControllerProbe::retryPending(*controller); }));
    EXPECT_EQ(controller->notice, "服务维护中");
    EXPECT_FALSE(controller->online);

    // randomValue 1234 gives 234 ms of jitter on every delay.
    for (const std::int64_t delay : {2234, 4234, 8234, 16234, 32234, 60234, 60234}) {
        SCOPED_TRACE(delay);
        const std::size_t before = registrations.size();
        // One millisecond short of the delay must not fire the retry; the last millisecond must
        // cause exactly one more registration.
        advance(delay - 1);
        EXPECT_EQ(registrations.size(), before) << "retried early";
        advance(1);
        ASSERT_TRUE(waitUntil([&] { return registrations.size() == before + 1; }));
        // Waiting for retryPending again makes sure the failed pass has scheduled its successor
        // before time moves on.
        ASSERT_TRUE(waitUntil([&] { return ChatControllerProbe::retryPending(*controller); }));
    }
    EXPECT_EQ(ChatControllerProbe::backoffSeconds(*controller), 60);

    failing = false;
    // One more capped delay runs the passing attempt; success clears the notice, resets backoff to
    // its 2-second floor and leaves no retry scheduled.
    advance(60234);
    ASSERT_TRUE(waitUntil([&] { return controller->online; }));
    EXPECT_FALSE(controller->notice.has_value());
    EXPECT_EQ(ChatControllerProbe::backoffSeconds(*controller), 2);
    EXPECT_FALSE(ChatControllerProbe::retryPending(*controller));

    // Every pass registered the device with its current temporary ID and encryption key.
    for (const Json& body : registrations) {
        EXPECT_EQ(body, (Json{{"displayName", controller->displayName},
                              {"encryptionPublicKey", controller->encryptionIdentity->encryptionPublicKey}}));
    }
}

TEST_F(Reconnection, NetworkEventsAreDebouncedAndTheFirstAvailableIsIgnored) {
    startConnected();
    const int devices = requestsTo("/v1/devices");
    // The first path report only records the starting state, so no debounce is armed.
    sendPath(true);
    EXPECT_FALSE(ChatControllerProbe::debouncePending(*controller))
        << "the first report is the state at start";

    sink->error("path_failed");
    drainEvents();
    EXPECT_TRUE(controller->online) << "stream errors change nothing";

    // Each report restarts a 750 ms debounce: reports at 0, 300 and 600 ms make it fire at 1350
    // ms, so after 749 more ms the controller is still online and one further millisecond takes it
    // offline.
    sendPath(false);
    advance(300);
    sendPath(true);
    advance(300);
    sendPath(false);
    advance(749);
    EXPECT_TRUE(controller->online);
    advance(1);
    EXPECT_FALSE(controller->online);
    EXPECT_EQ(controller->notice, kNetworkLost);
    EXPECT_EQ(controller->connectionReport.summary, kRecovering);
    EXPECT_TRUE(ChatControllerProbe::retryPending(*controller));
    drainEvents();
    EXPECT_EQ(requestsTo("/v1/devices"), devices) << "no reconnect before the retry timer";

    // With the path back, one more 750 ms debounce leads to a reconnect with exactly one
    // registration and a cleared notice.
    sendPath(true);
    advance(750);
    ASSERT_TRUE(waitUntil([&] { return controller->online; }));
    EXPECT_EQ(requestsTo("/v1/devices"), devices + 1);
    EXPECT_FALSE(controller->notice.has_value());
}

TEST_F(Reconnection, LeavingTheForegroundDropsTheConnectionAndReturningReconnects) {
    startConnected();
    const int devices = requestsTo("/v1/devices");
    const std::int64_t generation = ChatControllerProbe::connectionGeneration(*controller);
    // Inactive counts as foreground, so the connection generation stays the same.
    lifecycle->report(LifecycleState::Inactive);
    EXPECT_EQ(ChatControllerProbe::connectionGeneration(*controller), generation) << "inactive is foreground";

    // Two unavailable reports arm the debounce that Paused must cancel along with any retry.
    sendPath(false);
    sendPath(false);
    ASSERT_TRUE(ChatControllerProbe::debouncePending(*controller));
    lifecycle->report(LifecycleState::Paused);
    EXPECT_FALSE(ChatControllerProbe::debouncePending(*controller));
    EXPECT_FALSE(ChatControllerProbe::retryPending(*controller));
    EXPECT_FALSE(controller->online);
    EXPECT_EQ(controller->connectionReport.summary, kRecovering);

    // While paused, explicit reconnects and retries, a restored path and a full minute of time all
    // produce no registration.
    run(controller->reconnect());
    run(controller->retryConnection());
    sendPath(true);
    advance(60000);
    drainEvents();
    EXPECT_EQ(requestsTo("/v1/devices"), devices) << "nothing runs in the background";
    EXPECT_FALSE(ChatControllerProbe::reconnecting(*controller));

    // Hidden brings the controller back, and it reconnects with one registration.
    lifecycle->report(LifecycleState::Hidden);
    ASSERT_TRUE(waitUntil([&] { return controller->online; }));
    EXPECT_EQ(requestsTo("/v1/devices"), devices + 1);
}

TEST_F(Reconnection, HealthCheckRunsOnlyWhenNeeded) {
    startConnected();
    const int health = requestsTo("/health");
    // With signalling marked connected the check sends no /health request; the flag is cleared
    // before the next checks.
    ChatControllerProbe::setSignalingConnected(*controller, true);
    run(ChatControllerProbe::checkHealth(*controller));
    EXPECT_EQ(requestsTo("/health"), health) << "a connected signalling socket is proof enough";
    ChatControllerProbe::setSignalingConnected(*controller, false);

    run(ChatControllerProbe::checkHealth(*controller));
    EXPECT_EQ(requestsTo("/health"), health + 1);
    EXPECT_TRUE(controller->online);

    // Unhealthy: offline, the failure's text, and a backoff retry.
    routes["/health"] = [](const RecordedRequest&, const TestResponder& r) {
        r.json(503, Json{{"ok", false}});
    };
    run(ChatControllerProbe::checkHealth(*controller));
    EXPECT_FALSE(controller->online);
    EXPECT_EQ(controller->notice, "网络或本机存储暂时不可用，请稍后重试");
    EXPECT_TRUE(ChatControllerProbe::retryPending(*controller));

    // Blocked: the check only refreshes the policy, and a verified policy reconnects.
    routes.erase("/health");
    // The forged policy carries a signature the test signer makes over a payload built from the
    // current wall time; serving it through policyOverride during the refresh that the upgrade
    // callback starts must leave a retryable policyBlock.
    Json forged = currentPolicy();
    forged["signature"] = signer.sign(PolicySigner::payload(clock->wallMs(), 1000))["signature"];
    policyOverride = forged;
    controller->api->upgradeCallback()(UpgradeRequiredException("请更新", std::nullopt, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->policyRefreshing; }, 10000));
    ASSERT_TRUE(controller->policyBlock && controller->policyBlock->retryable());
    // With the override dropped, the next health check only refreshes the policy: one
    // /client-policy request, no /health request, the block is lifted and the controller
    // reconnects.
    policyOverride.reset();
    const int devices = requestsTo("/v1/devices");
    const int policies = requestsTo("/client-policy");
    const int healthBefore = requestsTo("/health");
    run(ChatControllerProbe::checkHealth(*controller));
    EXPECT_FALSE(controller->policyBlock.has_value());
    EXPECT_TRUE(controller->online);
    EXPECT_EQ(requestsTo("/client-policy"), policies + 1);
    EXPECT_GT(requestsTo("/v1/devices"), devices);
    EXPECT_EQ(requestsTo("/health"), healthBefore);
}

TEST_F(Reconnection, InvalidationStopsThePeerSessionBeforeTheTransportIsReset) {
    startConnected();
    FakePeerSession mesh;
    ChatControllerProbe::setPeerSession(*controller, mesh.handle());
    controller->connectionReport.signalingConnected = true;
    const std::int64_t transport = controller->api->generation();

    // Pausing removes the session and reports recovering at once, but the transport reset waits
    // until the session's stop returns.
    lifecycle->report(LifecycleState::Paused);
    EXPECT_FALSE(ChatControllerProbe::hasPeerSession(*controller));
    EXPECT_EQ(controller->connectionReport, ConnectionReport::recovering());
    drainEvents();
    EXPECT_EQ(mesh.log, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(controller->api->generation(), transport) << "the reset waits for the session's stop";

    // Releasing the gate lets stop finish, after which the api generation increases.
    mesh.gate.resolve();
    drainEvents();
    EXPECT_EQ(mesh.log, (std::vector<std::string>{"stop", "stopped"}));
    EXPECT_GT(controller->api->generation(), transport);
}

TEST_F(Reconnection, ClosingTheGroupStopsItsSessionAndClearsItsState) {
    startConnected();
    FakePeerSession mesh;
    ChatControllerProbe::setPeerSession(*controller, mesh.handle());
    Group open;
    open.groupId = "g";
    open.server = controller->server;
    controller->activeGroup = open;
    controller->quarantinedCount = 2;
    controller->connectionReport.summary = "已连接";
    acceptDirectWrites();
    int notifications = 0;
    QObject::connect(controller.get(), &ChatController::changed, [&] { ++notifications; });

    // closeGroup clears the active group, the quarantined count and the report synchronously, yet
    // emits changed only once the session's stop returns.
    auto closing = start(controller->closeGroup());
    EXPECT_FALSE(controller->activeGroup);
    EXPECT_EQ(controller->quarantinedCount, 0);
    EXPECT_EQ(controller->connectionReport, ConnectionReport::initial());
    drainEvents();
    EXPECT_EQ(notifications, 0) << "listeners hear of it once the session has stopped";
    mesh.gate.resolve();
    ASSERT_TRUE(waitUntil([&] { return closing.isDone(); }));
    EXPECT_EQ(notifications, 1);

    FakePeerSession last;
    ChatControllerProbe::setPeerSession(*controller, last.handle());
    controller->dispose();
    EXPECT_EQ(last.log, (std::vector<std::string>{"stop"})) << "dispose stops the session without waiting";
    // Resolving and draining lets the stop coroutine finish before last goes out of scope, since
    // the coroutine still points at it.
    last.gate.resolve();
    drainEvents();
}

TEST_F(Reconnection, RetryWithoutAClientChangesNothing) {
    // A controller initialised with no configured connection has no client to retry with.
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_FALSE(controller->configured());
    const std::int64_t generation = ChatControllerProbe::connectionGeneration(*controller);
    run(controller->retryConnection());
    EXPECT_EQ(ChatControllerProbe::connectionGeneration(*controller), generation);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Reconnection, DisposeWhileARequestIsHeldEndsEverythingSilently) {
    startConnected();
    // The device registration is held open, so the retry pass is still in flight when dispose
    // runs.
    hangRoute("/v1/devices");
    const int devices = requestsTo("/v1/devices");
    spawn(controller->retryConnection());
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/v1/devices") == devices + 1; }));
    int notifications = 0;
    QObject::connect(controller.get(), &ChatController::changed, [&] { ++notifications; });
    const auto notice = controller->notice;
    const bool online = controller->online;

    // After dispose no task, timer or notification remains, state is left as it was, and a later
    // reconnect sends no request.
    controller->dispose();
    ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));
    advance(120000);
    drainEvents();
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(controller->notice, notice);
    EXPECT_EQ(controller->online, online);
    EXPECT_EQ(timers->activeCount(), 0u) << "every timer was cancelled";
    EXPECT_EQ(controller->runningTasks(), 0);
    run(controller->reconnect());
    EXPECT_EQ(requestsTo("/v1/devices"), devices + 1);
}

} // namespace
