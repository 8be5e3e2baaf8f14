/*
 * Tests the controller's participation gate, which depends on a signed client policy. They cover
 * how a policy fetched from /client-policy is accepted and kept fresh by refreshes, and how it
 * expires when its time budget runs out. They also cover how failed verification, unreachable
 * services, upgrade replies, stored floors and peer policies turn into a `policyBlock` and a
 * matching `notice`. Each test runs on ControllerFixture: fake clock and timers moved by hand,
 * `routes` mapping paths to responders, and a signer for policies. Tests read public fields such
 * as `policyBlock`, `notice`, `online` and `policyRefreshing`, and reach private state through
 * ChatControllerProbe. Controllers are made and initialized first, then time is advanced, then the
 * test waits for the asynchronous refreshes.
 */
#include "engine/controller_fixture.h"

using namespace lumaret;
using namespace lumaret::test;

namespace {

constexpr const char* kUpdateRequired = "请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。";
constexpr const char* kExpired = "参与政策已过期，请联网重新验证。本机消息和待发队列保留。";
constexpr const char* kVerificationFailed = "无法验证当前参与政策，请联网重试。本机记录保留。";

using ParticipationGate = ControllerFixture;

// Timeline in milliseconds from acceptance at 0: refresh at 300000, its hung request fails at
// 315000, the retry follows at 345000, and the budget ends at 600000.
TEST_F(ParticipationGate, PolicyLivesOnItsBudgetAndNetworkFailuresOnlyRetry) {
    startConnected();
    quietHealthChecks();
    ASSERT_TRUE(controller->participationAllowed());
    EXPECT_EQ(requestsTo("/client-policy"), 1);

    // The 300 s refresh hits a service that never answers: its time limit passes, nothing blocks.
    hangRoute("/client-policy");
    // Clock moves to 300000, the first refresh point.
    advanceInSteps(300000);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/client-policy") == 2; }));
    // The hung request runs into its 15000 ms time limit, so the refresh ends in a network failure
    // at 315000.
    advanceInSteps(15000);
    ASSERT_TRUE(waitUntil([&] { return !controller->policyRefreshing; }));
    // A network failure alone changes nothing the user sees while the budget still has time left.
    EXPECT_TRUE(controller->participationAllowed());
    EXPECT_FALSE(controller->notice.has_value());
    EXPECT_FALSE(controller->policyBlock.has_value());

    // ... and is tried again 30 s after the failure.
    advanceInSteps(29000);
    // At 344000, 29000 ms after the failure, no retry has gone out yet.
    EXPECT_EQ(requestsTo("/client-policy"), 2);
    advanceInSteps(1000);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/client-policy") == 3; }));

    // The budget ends 600 s after acceptance: the expired block, and a refresh runs.
    advanceInSteps(600000 - 345000 - 1000);
    EXPECT_TRUE(controller->participationAllowed());
    advanceInSteps(1000);
    ASSERT_TRUE(controller->policyBlock.has_value());
    EXPECT_EQ(controller->policyBlock->message(), kExpired);
    EXPECT_TRUE(controller->policyBlock->retryable());
    EXPECT_EQ(controller->notice, kExpired);
    // Expiry also takes the controller offline, not only the gate.
    EXPECT_FALSE(controller->online);
    EXPECT_FALSE(controller->participationAllowed());

    // A good policy again lifts the block and reconnects.
    const int devices = requestsTo("/v1/devices");
    routes.erase("/client-policy");
    routes["/client-policy"] = [this](const RecordedRequest&, const TestResponder& r) {
        r.json(200, currentPolicy());
    };
    // Steps one second at a time, up to 120 s, waiting up to 2 s each time for the running refresh
    // to end, and stops as soon as the block lifts.
    for (int i = 0; i < 120 && controller->policyBlock; ++i) {
        advance(1000);
        waitUntil([&] { return !controller->policyRefreshing; }, 2000);
    }
    EXPECT_FALSE(controller->policyBlock.has_value());
    EXPECT_TRUE(controller->participationAllowed());
    EXPECT_TRUE(waitUntil([&] { return controller->online && requestsTo("/v1/devices") > devices; }));
}

// The budget is counted on the timers, so moving the wall clock back 20000 ms must not add 20000
// ms of life.
TEST_F(ParticipationGate, SettingTheWallClockBackDoesNotExtendThePolicy) {
    startConnected();
    quietHealthChecks();
    hangRoute("/client-policy");
    // Only the budget is under test here: the expiry timer would block at the same moment.
    ChatControllerProbe::dropExpiryTimer(*controller);
    clock->setWallMs(clock->wallMs() - 20000);
    // 599999 ms after acceptance the budget still holds; one more millisecond ends it.
    timers->advance(599999);
    EXPECT_TRUE(controller->participationAllowed());
    timers->advance(1);
    EXPECT_FALSE(controller->participationAllowed()) << "the wall clock still reads the policy as fresh";
    // Lets the work queued by the block run before the fixture tears down.
    drainEvents();
}

TEST_F(ParticipationGate, PolicyThisBuildCannotMeetRaisesTheFloorAndBlocksTheNextStartOffline) {
    // The signed policy carries 8 as its last value, which the test expects to become the stored
    // `minClientBuild` floor, and this build cannot meet it.
    policyOverride = signer.sign(PolicySigner::payload(clock->wallMs(), 600000, 4, 8));
    seedInstallation();
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_TRUE(waitUntil([&] { return controller->policyBlock.has_value(); }, 10000));
    EXPECT_EQ(controller->policyBlock->message(), kUpdateRequired);
    // An update block is not retryable: only a newer build clears it.
    EXPECT_FALSE(controller->policyBlock->retryable());
    EXPECT_EQ(controller->notice, kUpdateRequired);
    EXPECT_EQ(controller->store->readState(kPolicyFloorState)->at("minClientBuild"), 8);
    // No device registration is sent once the block is in place.
    EXPECT_EQ(requestsTo("/v1/devices"), 0);
    controller->dispose();
    controller.reset();
    drainEvents();

    // Restart: blocked by the stored floor before any request leaves.
    const std::size_t before = service.requests().size();
    controller = makeController();
    auto starting = controller->initialize();
    runTask(std::move(starting));
    // The block is already set when `initialize` returns, taken from the stored floor.
    ASSERT_TRUE(controller->policyBlock.has_value());
    EXPECT_EQ(controller->policyBlock->message(), kUpdateRequired);
    EXPECT_FALSE(controller->participationAllowed());
    drainEvents();
    waitUntil([&] { return !controller->policyRefreshing; }, 3000);
    for (std::size_t i = before; i < service.requests().size(); ++i) {
        EXPECT_EQ(service.requests()[i].target, "/client-policy")
            << "only the unsigned policy fetch may leave";
    }
    // The service keeps sending the same policy, and it stays below the stored floor.
    EXPECT_TRUE(controller->policyBlock.has_value()) << "a policy below the floor never lifts the block";
}

TEST_F(ParticipationGate, UpgradeReplyDemandsAConfirmedPolicy) {
    startConnected();
    // Only the first registration gets the 426; later ones succeed, so the test can see the
    // reconnect.
    int answered = 0;
    // The demand carries 9 as its last value, which the service's regular signed policy does not
    // confirm.
    Json demand = PolicySigner::payload(clock->wallMs(), 600000, 9);
    routes["/v1/devices"] = [&](const RecordedRequest&, const TestResponder& r) {
        if (answered++ == 0) {
            r.json(426,
                   Json{{"error",
                         {{"code", "client_upgrade_required"}, {"message", "upgrade"}, {"policy", demand}}}});
        } else {
            r.json(200, Json{{"deviceId", "device"}});
        }
    };
    spawn(controller->retryConnection());
    ASSERT_TRUE(waitUntil(
        [&] { return controller->policyBlock && !controller->policyRefreshing && answered > 0; }, 10000));
    drainEvents();
    EXPECT_EQ(controller->notice,
              std::string(kVerificationFailed) + "服务要求的更新尚未在签名政策中确认，请稍后重试");
    EXPECT_TRUE(controller->policyBlock->retryable());

    // An upgrade reply without a policy clears the demand; the next signed policy is accepted.
    controller->api->upgradeCallback()(UpgradeRequiredException(kUpdateRequired, std::nullopt, false));
    EXPECT_FALSE(controller->policyBlock->retryable());
    EXPECT_FALSE(controller->viewingLocalHistory);
    ASSERT_TRUE(waitUntil([&] { return !controller->policyBlock.has_value(); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return controller->online; }, 10000));
}

// The history view is kept open while the new block is just another retryable one, and is closed
// by a non-retryable one.
TEST_F(ParticipationGate, LocalHistoryStaysOpenUntilTheBlockChangesKind) {
    startConnected();
    quietHealthChecks();
    hangRoute("/client-policy");
    advanceInSteps(600000);
    ASSERT_TRUE(controller->policyBlock);
    ASSERT_EQ(controller->policyBlock->message(), kExpired);
    controller->viewLocalHistory();
    EXPECT_TRUE(controller->viewingLocalHistory);

    // The refresh fails verification: another retryable block, the history view stays.
    Json bad = currentPolicy();
    // The signature comes from a different payload, so it does not match the policy it is attached
    // to.
    bad["signature"] = signer.sign(PolicySigner::payload(clock->wallMs(), 1000))["signature"];
    // `policyOverride` makes `currentPolicy()` serve this mismatched policy.
    policyOverride = bad;
    routes["/client-policy"] = [this](const RecordedRequest&, const TestResponder& r) {
        r.json(200, currentPolicy());
    };
    // Steps until the refresh replaces the expired message, for at most 60 s.
    for (int i = 0; i < 60 && controller->policyBlock->message() == kExpired; ++i) {
        advance(1000);
        waitUntil([&] { return !controller->policyRefreshing; }, 2000);
    }
    EXPECT_TRUE(controller->policyBlock->message().starts_with(kVerificationFailed))
        << controller->policyBlock->message();
    EXPECT_TRUE(controller->viewingLocalHistory);

    // A 426 (not retryable) brings the gate back.
    controller->api->upgradeCallback()(UpgradeRequiredException(kUpdateRequired, std::nullopt, false));
    EXPECT_FALSE(controller->viewingLocalHistory);
    // Reopening the view and then asking for the gate closes it again.
    controller->viewLocalHistory();
    controller->showParticipationGate();
    EXPECT_FALSE(controller->viewingLocalHistory);
}

// One way the policy endpoint can answer wrongly, with the expected notice detail.
struct BadPolicyCase {
    const char* name;
    // Writes the reply, given the signer and the current wall time in milliseconds.
    std::function<void(const TestResponder&, const PolicySigner&, std::int64_t now)> answer;
    std::string detail; // appended to the verification-failed message; "*" = any
};

TEST_F(ParticipationGate, BadPoliciesBlockWithTheirReason) {
    const std::vector<BadPolicyCase> cases = {
        {"bad signature",
         [](const TestResponder& r, const PolicySigner& s, std::int64_t now) {
             Json wire = s.sign(PolicySigner::payload(now, 600000));
             wire["signature"] = s.sign(PolicySigner::payload(now, 1000))["signature"];
             r.json(200, wire);
         },
         kCredentialSignatureInvalid},
        {"issued an hour ahead",
         [](const TestResponder& r, const PolicySigner& s, std::int64_t now) {
             // Issued 3600000 ms, one hour, after the current wall time.
             r.json(200, s.sign(PolicySigner::payload(now + 3600000, 600000)));
         },
         kCredentialTimeInvalid},
        {"already expired",
         [](const TestResponder& r, const PolicySigner& s, std::int64_t now) {
             // Issued 700000 ms ago with a 600000 ms life, so it ran out 100000 ms ago.
             r.json(200, s.sign(PolicySigner::payload(now - 700000, 600000)));
         },
         kCredentialTimeInvalid},
        {"unreadable reply",
         [](const TestResponder& r, const PolicySigner&, std::int64_t) {
             // Not JSON, so the detail depends on the decoder and is only checked as a prefix.
             r.reply(200, "<html>proxy</html>");
         },
         "*"},
        {"service error",
         [](const TestResponder& r, const PolicySigner&, std::int64_t) { r.reply(500, "{}"); }, "*"},
    };
    for (const BadPolicyCase& row : cases) {
        SCOPED_TRACE(row.name);
        // `row` is captured by reference; the controller that can call this is disposed before the
        // iteration ends.
        routes["/client-policy"] = [this, &row](const RecordedRequest&, const TestResponder& r) {
            row.answer(r, signer, clock->wallMs());
        };
        // Every case starts a new installation, so no policy or floor carries over from the case
        // before it.
        resetInstallation();
        seedInstallation();
        // The identity seed is read now so the test can show later that a failed check leaves it
        // unchanged.
        const std::string seed = *keychain->text("identity-seed");
        const int devices = requestsTo("/v1/devices");
        auto blocked = makeController();
        runTask(blocked->initialize());
        ASSERT_TRUE(waitUntil([&] { return blocked->policyBlock && !blocked->policyRefreshing; }, 10000));
        ASSERT_TRUE(blocked->notice.has_value());
        if (row.detail == "*") {
            EXPECT_TRUE(blocked->notice->starts_with(kVerificationFailed)) << *blocked->notice;
        } else {
            EXPECT_EQ(*blocked->notice, kVerificationFailed + row.detail);
        }
        EXPECT_TRUE(blocked->policyBlock->retryable());
        // A bad policy sends no device registration.
        EXPECT_EQ(requestsTo("/v1/devices"), devices);
        EXPECT_EQ(keychain->text("identity-seed"), seed);
        blocked->dispose();
        blocked.reset();
        drainEvents();
    }
}

// A service that cannot be reached is named with its address, not reported as a failed policy
// check: the user has to see that the address is what went wrong.
TEST_F(ParticipationGate, AServiceThatCannotBeReachedIsNamedWithItsAddress) {
    struct Case {
        const char* name;
        bool hang; // else the connection is closed without an answer
    };
    // A closed connection and a request that never answers must both produce the same address
    // message.
    for (const Case& row : {Case{"connection closed", false}, Case{"never answers", true}}) {
        SCOPED_TRACE(row.name);
        routes.erase("/client-policy");
        if (row.hang) {
            hangRoute("/client-policy");
        } else {
            routes["/client-policy"] = [](const RecordedRequest&, const TestResponder& r) { r.close(); };
        }
        resetInstallation();
        seedInstallation();
        auto blocked = makeController();
        runTask(blocked->initialize());
        // Steps up to 60 s, waiting 200 ms after each second, until a block stands with no refresh
        // running.
        for (int i = 0; i < 60 && !(blocked->policyBlock && !blocked->policyRefreshing); ++i) {
            advance(1000);
            waitUntil([&] { return blocked->policyBlock && !blocked->policyRefreshing; }, 200);
        }
        ASSERT_TRUE(blocked->policyBlock.has_value());
        // The message is built from the controller's own `server`, so the test does not depend on
        // which address the fixture uses.
        const std::string expected = "无法连接服务 " + blocked->server +
                                     "。请检查网络或服务地址，或在设置中改用其他服务。本机记录保留。";
        EXPECT_EQ(blocked->policyBlock->message(), expected);
        EXPECT_EQ(blocked->notice, expected);
        EXPECT_TRUE(blocked->policyBlock->retryable());
        blocked->dispose();
        blocked.reset();
        drainEvents();
    }
}

// In these ClientPolicy values the first number is compared with the build floor and the fourth
// with the revision floor, which starts at 3.
TEST_F(ParticipationGate, PeerPoliciesRaiseTheFloorOnlyWhenNewer) {
    startConnected();
    ASSERT_EQ(ChatControllerProbe::policyFloor(*controller).at("policyRevision"), 3);

    // An older revision is ignored even when it would shut this build out.
    ClientPolicy stale{8, 2, 2, 2, clock->wallMs(), clock->wallMs() + 600000};
    // Revision 2 is below 3, so its build requirement of 8 is ignored and the floor stays at 7.
    ChatControllerProbe::observePeerPolicy(*controller, stale);
    EXPECT_TRUE(controller->participationAllowed());
    EXPECT_EQ(ChatControllerProbe::policyFloor(*controller).at("minClientBuild"), 7);

    // The same revision allowing this build changes nothing either.
    ClientPolicy same{7, 2, 2, 3, clock->wallMs(), clock->wallMs() + 600000};
    ChatControllerProbe::observePeerPolicy(*controller, same);
    EXPECT_TRUE(controller->participationAllowed());

    // A newer revision blocks, is stored, and the service's older policy is then refused.
    ClientPolicy newer{7, 2, 2, 5, clock->wallMs(), clock->wallMs() + 600000};
    // Revision 5 is above 3, so it becomes the stored floor and blocks at once.
    ChatControllerProbe::observePeerPolicy(*controller, newer);
    ASSERT_TRUE(controller->policyBlock);
    EXPECT_EQ(controller->store->readState(kPolicyFloorState)->at("policyRevision"), 5);
    // Waits until the re-verification refresh has ended and the block has moved past its
    // "re-verifying" message.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !controller->policyRefreshing &&
                   controller->policyBlock->message() != "已收到较新的签名参与政策，正在重新验证。";
        },
        10000));
    // The service still serves revision 3, which is below the stored floor of 5, so verification
    // fails with the superseded reason.
    EXPECT_EQ(controller->notice, std::string(kVerificationFailed) + "服务返回了已被替代的参与政策");
}

TEST_F(ParticipationGate, ABlockDoesNotWaitForARefreshOfTheDroppedConnection) {
    startConnected();
    quietHealthChecks();
    hangRoute("/client-policy");
    advanceInSteps(300000);
    // The second fetch is now in flight and will never answer.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/client-policy") == 2 && controller->policyRefreshing; }));

    // The block drops the connection, so the hanging refresh can no longer verify anything: the
    // refresh the block asks for must be a new one, not that one.
    routes["/client-policy"] = [this](const RecordedRequest&, const TestResponder& r) {
        r.json(200, currentPolicy());
    };
    // A non-retryable update block drops the connection and starts a refresh of its own.
    controller->api->upgradeCallback()(UpgradeRequiredException(kUpdateRequired, std::nullopt, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->policyBlock.has_value(); }));
    // Exactly three fetches: the block started a new one instead of waiting for the one that hung.
    EXPECT_EQ(requestsTo("/client-policy"), 3);
    EXPECT_TRUE(waitUntil([&] { return controller->online; }));
}

TEST_F(ParticipationGate, WhileBlockedTheCheckingStateAndTheBlockMessageHold) {
    startConnected();
    quietHealthChecks();
    hangRoute("/client-policy");
    advanceInSteps(300000);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/client-policy") == 2 && controller->policyRefreshing; }));

    // The block drops the connection: the old refresh ends, the one the block starts still runs.
    controller->api->upgradeCallback()(UpgradeRequiredException(kUpdateRequired, std::nullopt, false));
    // The third fetch is the block's own refresh; the hung one ended when the connection dropped.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/client-policy") == 3; }));
    drainEvents();
    EXPECT_TRUE(controller->policyRefreshing) << "the stale refresh cleared the flag of the running one";

    // Losing the network while blocked keeps the block's own message on screen.
    sendPath(false);
    advance(750);
    EXPECT_EQ(controller->notice, kUpdateRequired);
    ASSERT_TRUE(controller->policyBlock.has_value());
}

// Each floor has one number past the range of a signed 64-bit integer. Every such floor must still
// read as an update block, never as "no floor".
TEST_F(ParticipationGate, StoredFloorBeyondTheSignedRangeStillBlocks) {
    const std::vector<std::string> floors = {
        R"({"minClientBuild":18446744073709551615})",
        R"({"protocolVersion":9223372036854775808})",
        R"({"policyRevision":1,"privacyEpoch":18446744073709551615})",
    };
    for (const std::string& floor : floors) {
        SCOPED_TRACE(floor);
        resetInstallation();
        seedInstallation();
        {
            // The store is closed at the end of this scope, before the controller opens the same
            // directory.
            LocalStore local(keychain, directory.path().toStdString());
            local.open();
            local.writeState(kPolicyFloorState, parseJson(floor));
        }
        hangRoute("/client-policy");
        controller = makeController();
        runTask(controller->initialize());
        // The fetch hangs, so this block comes only from the stored floor.
        ASSERT_TRUE(controller->policyBlock.has_value());
        EXPECT_EQ(controller->policyBlock->message(), kUpdateRequired);
        EXPECT_FALSE(controller->policyBlock->retryable());
        controller->dispose();
        controller.reset();
        drainEvents();
    }
}

// With the fetch hung, no policy has been verified yet.
TEST_F(ParticipationGate, GuardRefusesWithoutAVerifiedPolicy) {
    seedInstallation();
    hangRoute("/client-policy");
    controller = makeController();
    runTask(controller->initialize());
    try {
        // Any guarded call must throw a retryable refusal here.
        ChatControllerProbe::requireParticipation(*controller);
        ADD_FAILURE() << "the guard let a call through";
    } catch (const UpgradeRequiredException& refusal) {
        EXPECT_EQ(refusal.message(), "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。");
        EXPECT_TRUE(refusal.retryable());
    }
    EXPECT_EQ(controller->notice, "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。");
    // The refusal also sets the notice and leaves the controller offline.
    EXPECT_FALSE(controller->online);
}

} // namespace
