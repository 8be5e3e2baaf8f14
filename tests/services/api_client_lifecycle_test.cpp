/*
 * Exercises how ApiClient obtains, shares, reuses and discards its transport, using the fixture's
 * probe selector. The probe counts selections in calls, keeps every transport it made in made, can
 * be held open by gate, and can be made to fail once through failNext. resetTransport and close
 * raise the generation, emit changes and fail every call in flight with TransportChangedException.
 * The later tests cover the real selector racing two endpoints, destroying the client, the request
 * time limit, an injected HttpClient, and the participation guard and upgrade block. All tests
 * drive the Qt event loop with processEvents or waitUntil, and move fake time through timers.
 */
#include "services/api_client.h"
#include "services/network_errors.h"

#include "support/api_client_fixture.h"

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

using ApiClientTransports = ApiClientFixture;

// Returns true once every pending result has finished; an empty vector counts as done.
bool allDone(const std::vector<PendingResult<Json>>& results) {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.isDone(); });
}

// The gate holds the selection open, so both requests reach the client while it is still pending.
// processEvents lets both requests ask for a transport, and a count of 1 shows the second one
// waited on the first selection instead of starting its own.
TEST_F(ApiClientTransports, ConcurrentCallsShareOneSelection) {
    answerJson(200, Json::object());
    probe->gate.emplace();
    auto client = makeClient();
    std::vector<PendingResult<Json>> calls{start(client->request("GET", "/v1/groups")),
                                           start(client->request("GET", "/v1/groups/g"))};
    QCoreApplication::processEvents();
    EXPECT_EQ(probe->calls, 1);
    // Resolving the gate finishes the shared selection, and both waiting calls then complete on
    // that one transport.
    probe->gate->resolve();
    ASSERT_TRUE(waitUntil([&] { return allDone(calls); }));
    EXPECT_FALSE(calls[0].hasFailed());
    EXPECT_FALSE(calls[1].hasFailed());
    run(client->request("GET", "/v1/groups"));
    EXPECT_EQ(probe->calls, 1) << "a completed selection is reused";
    EXPECT_EQ(client->transport(), probe->made[0]);
}

TEST_F(ApiClientTransports, AFailedSelectionIsForgottenAndAFailedRequestDiscardsItsTransport) {
    // The first selection throws, and the caller receives that same error type with its message
    // unchanged.
    probe->failNext = std::make_exception_ptr(FormatError("暂时无法读取系统代理，请重新连接"));
    auto client = makeClient();
    auto selection = runFailure<FormatError>(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->message(), "暂时无法读取系统代理，请重新连接");

    // drop switches the handler between closing the connection without a reply and answering
    // normally.
    bool drop = true;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        if (drop) {
            r.close(); // no reply at all
        } else {
            r.json(200, Json::object());
        }
    });
    // The failed selection was not kept, so this request selects again (calls becomes 2). The
    // dropped connection then fails it with NetworkError, which closes made[0] and forgets it.
    EXPECT_TRUE(runFailure<NetworkError>(client->request("GET", "/v1/groups")));
    EXPECT_EQ(probe->calls, 2);
    EXPECT_FALSE(client->transport());
    EXPECT_TRUE(probe->made[0]->isClosed());

    drop = false;
    // A third selection produces made[1], which is adopted; none of these failures changes the
    // generation.
    run(client->request("GET", "/v1/groups"));
    EXPECT_EQ(probe->calls, 3);
    EXPECT_EQ(client->transport(), probe->made[1]);
    EXPECT_EQ(client->generation(), 0) << "failures never start a new generation";
}

TEST_F(ApiClientTransports, AResetFailsEveryCallInFlightAtOnce) {
    hang();
    auto client = makeClient();
    int changes = 0;
    // Counts changes signals, so the test can check that one reset emits exactly one.
    QObject::connect(client.get(), &ApiClient::changes, [&] { ++changes; });
    std::vector<PendingResult<Json>> calls;
    for (const char* path : {"/v1/groups", "/v1/groups/a", "/v1/groups/b/keys"}) {
        calls.push_back(start(client->request("GET", path)));
    }
    // Waits until all three requests have reached the server, so they are truly in flight on one
    // transport when the reset comes.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));
    const auto used = client->transport();

    // One reset emits changes once, moves the generation from 0 to 1, closes the transport in use
    // and leaves none in its place.
    client->resetTransport();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(client->generation(), 1);
    EXPECT_TRUE(used->isClosed());
    EXPECT_FALSE(client->transport());
    // The server never answers: only the reset can end the calls.
    ASSERT_TRUE(waitUntil([&] { return allDone(calls); }));
    for (const auto& call : calls) {
        EXPECT_TRUE(failureAs<TransportChangedException>(call));
    }

    // After a reset the next request needs a new selection, so the probe count rises to 2.
    answerJson(200, Json::object());
    run(client->request("GET", "/v1/groups"));
    EXPECT_EQ(probe->calls, 2);
}

TEST_F(ApiClientTransports, ASelectionThatEndsAfterAResetIsNotAdopted) {
    answerJson(200, Json::object());
    probe->gate.emplace();
    auto client = makeClient();
    // The gate keeps this selection pending, so the reset below lands before any transport exists.
    auto early = start(client->request("GET", "/v1/groups"));
    QCoreApplication::processEvents();
    client->resetTransport();
    ASSERT_TRUE(waitUntil([&] { return early.isDone(); }));
    EXPECT_TRUE(failureAs<TransportChangedException>(early));

    // The selection finishes only after the reset. Its transport belongs to the old generation, so
    // it is closed instead of adopted, and no connection ever reaches the server.
    probe->gate->resolve();
    ASSERT_TRUE(waitUntil([&] { return probe->made[0]->isClosed(); }));
    EXPECT_FALSE(client->transport());
    EXPECT_EQ(server.connectionsAccepted(), 0);

    // Dropping the gate lets the next selection finish at once, and that transport (made[1]) is
    // adopted.
    probe->gate.reset();
    run(client->request("GET", "/v1/groups"));
    EXPECT_EQ(client->transport(), probe->made[1]);
}

TEST_F(ApiClientTransports, CloseEndsEverythingForGood) {
    hang();
    auto client = makeClient();
    int changes = 0;
    QObject::connect(client.get(), &ApiClient::changes, [&] { ++changes; });
    auto inFlight = start(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // Two closes and a reset after close still give one changes signal and generation 1, so close
    // only acts once and a reset on a closed client does nothing more.
    client->close();
    client->close();
    client->resetTransport();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(client->generation(), 1);
    EXPECT_TRUE(client->isClosed());
    EXPECT_TRUE(probe->made[0]->isClosed());
    ASSERT_TRUE(waitUntil([&] { return inFlight.isDone(); }));
    EXPECT_TRUE(failureAs<TransportChangedException>(inFlight));

    // Every entry point fails locally after close: there is no new selection (calls stays 1), and
    // the server has seen only the first request.
    EXPECT_TRUE(runFailure<TransportChangedException>(client->request("GET", "/v1/groups")));
    EXPECT_TRUE(runFailure<TransportChangedException>(client->socket("g")));
    EXPECT_TRUE(runFailure<TransportChangedException>(client->iceConfiguration()));
    EXPECT_TRUE(runFailure<TransportChangedException>(client->fetchClientPolicy()));
    EXPECT_TRUE(runFailure<TransportChangedException>(client->checkHealth()));
    EXPECT_EQ(probe->calls, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

// A close or reset while the default service's race is still waiting for health answers ends
// the race at once: its roads are closed, nothing falls back to a proxy, and no connection is
// left running after the client has let go (at exit, one would outlive the TLS library).
TEST_F(ApiClientTransports, ACloseOrResetEndsTheRaceOfTheDefaultServiceAtOnce) {
    // Runs the same scenario once for close and once for reset, each time with a fresh entry
    // server and client.
    const std::vector<std::pair<const char*, void (*)(ApiClient&)>> endings{
        {"close", [](ApiClient& c) { c.close(); }},
        {"reset", [](ApiClient& c) { c.resetTransport(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        TestHttpsServer entry;
        hang();
        // The entry endpoint accepts requests but never answers, so its health check stays open.
        entry.setHandler([](const RecordedRequest&, const TestResponder&) {});
        ApiClientOptions options;
        options.clock = clock;
        options.timers = timers;
        // With a resolver present, any fall back to a proxy would show up in resolver.asked.
        options.proxyResolver = resolver.resolver();
        TransportSelectionOptions selection;
        selection.defaultEndpoint = server.origin();
        selection.entryEndpoint = entry.origin();
        selection.http = trustingTestCa();
        // Health limits on fake time that never moves: only the client can end these checks.
        selection.timers = timers;
        // Uses the real selector, which races the default and entry endpoints, in place of the
        // probe.
        options.transportSelector = selectingWith(selection);
        auto client = std::make_unique<ApiClient>(server.origin(), identity, crypto, std::move(options));
        // The server is shared across loop rounds, so the check below counts only this round's
        // requests.
        const std::size_t before = server.requests().size();
        auto call = start(client->request("GET", "/v1/groups"));
        // Waits until both endpoints have their health request, so the race is mid-flight when it
        // is ended.
        ASSERT_TRUE(waitUntil(
            [&] { return server.requests().size() == before + 1 && entry.requests().size() == 1; }));
        end(*client);
        ASSERT_TRUE(waitUntil([&] { return call.isDone(); }));
        EXPECT_TRUE(failureAs<TransportChangedException>(call));
        // Allows up to 10000 ms for both servers to see every connection closed.
        EXPECT_TRUE(
            waitUntil([&] { return server.openConnections() == 0 && entry.openConnections() == 0; }, 10000));
        EXPECT_TRUE(resolver.asked.empty());
    }
}

TEST_F(ApiClientTransports, DestroyingTheClientEndsItsCalls) {
    hang();
    auto client = makeClient();
    auto inFlight = start(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // Destroying the client through the unique_ptr fails the call in flight, just as a reset does.
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return inFlight.isDone(); }));
    EXPECT_TRUE(failureAs<TransportChangedException>(inFlight));
}

TEST_F(ApiClientTransports, TheRequestLimitIsTwentySeconds) {
    hang();
    auto client = makeClient();
    auto call = start(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // Advancing one millisecond short of kRequestTimeLimitMs leaves the call running. The final
    // millisecond ends it, so the limit fires exactly at the limit.
    timers->advance(kRequestTimeLimitMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(call.isDone());
    timers->advance(1);
    ASSERT_TRUE(waitUntil([&] { return call.isDone(); }));
    EXPECT_TRUE(failureAs<TimeoutError>(call));
    EXPECT_TRUE(probe->made[0]->isClosed()) << "a time-out discards the transport";
    EXPECT_FALSE(client->transport());
}

TEST_F(ApiClientTransports, AnInjectedClientReplacesSelectionExceptForTheSocket) {
    answerJson(200, {{"ok", true}});
    // An injected client with no proxy, trusting the test CA, takes the place of selection for the
    // HTTP calls.
    auto injected = std::make_unique<HttpClient>(std::nullopt, QList<QNetworkProxy>{QNetworkProxy::NoProxy},
                                                 trustingTestCa());
    HttpClient* http = injected.get();
    auto client = makeClient({}, std::move(injected));
    EXPECT_EQ(run(client->request("GET", "/v1/groups")), (Json{{"ok", true}}));
    run(client->checkHealth()); // "ok" alone passes here
    EXPECT_EQ(run(client->fetchClientPolicy()), (Json{{"ok", true}}));
    // The request, the health check and the policy fetch all went through the injected client, so
    // no selection happened.
    EXPECT_EQ(probe->calls, 0);

    answerJson(200, {{"ok", false}});
    // The same health check fails with HttpError once the reply says ok is false.
    auto unhealthy = runFailure<HttpError>(client->checkHealth());
    ASSERT_TRUE(unhealthy);
    EXPECT_EQ(unhealthy->message(), "Service health check failed");

    server.setHandler(
        [](const RecordedRequest& request, const TestResponder& r) { r.acceptWebSocket(request, true); });
    // Only the socket still goes through selection, which raises the probe count to 1.
    WebSocketPtr socket = run(client->socket("g"));
    EXPECT_EQ(probe->calls, 1);

    // Closing the ApiClient also closes the injected HttpClient.
    client->close();
    EXPECT_TRUE(http->isClosed());
}

// ---------------------------------------------------------------------------- participation

using ApiClientParticipation = ApiClientFixture;

TEST_F(ApiClientParticipation, TheGuardRunsBeforeBetweenAndAfterTheSteps) {
    answerJson(200, Json::object());
    auto client = makeClient();
    int checks = 0;
    int refuseAt = 0;
    // The guard counts its calls and throws at the refuseAt-th call. Counting starts at 1, so a
    // refuseAt of 0 never refuses.
    client->setParticipationGuard([&] {
        ++checks;
        if (checks == refuseAt) {
            throw StateError("参与已暂停");
        }
    });
    run(client->request("GET", "/v1/groups"));
    const int perRequest = checks;
    EXPECT_EQ(perRequest, 4);

    // Refuses at each of the four checkpoints in turn. Only a refusal at the last one finds the
    // request already recorded by the server.
    for (int step = 1; step <= perRequest; ++step) {
        SCOPED_TRACE(step);
        checks = 0;
        refuseAt = step;
        const auto before = server.requests().size();
        auto refused = runFailure<StateError>(client->request("GET", "/v1/groups"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), "参与已暂停");
        // Only the last check comes after the request went out.
        EXPECT_EQ(server.requests().size(), before + (step == perRequest ? 1 : 0));
    }
    // None of these refusals discarded the transport, so one selection served every request.
    EXPECT_EQ(probe->calls, 1) << "a refusal by the guard keeps the transport";
}

TEST_F(ApiClientParticipation, AnUpgradeDemandBlocksTheClient) {
    const Json policy{{"minClientBuild", 8}, {"protocolVersion", 2}};
    // Every target except /client-policy answers 426 with client_upgrade_required and a policy
    // object.
    server.setHandler([&](const RecordedRequest& request, const TestResponder& r) {
        if (request.target == "/client-policy") {
            r.json(200, {{"payload", "p"}, {"signature", "s"}});
        } else {
            r.json(426,
                   {{"error",
                     {{"code", "client_upgrade_required"}, {"message", "服务的说法"}, {"policy", policy}}}});
        }
    });
    auto client = makeClient();
    std::vector<UpgradeRequiredException> callbacks;
    client->setUpgradeCallback([&](const UpgradeRequiredException& e) { callbacks.push_back(e); });
    auto upgrade =
        runFailure<UpgradeRequiredException>(client->request("POST", "/v1/devices", Json::object()));
    ASSERT_TRUE(upgrade);
    // The message is the client's own fixed text, not the service's message.
    EXPECT_EQ(upgrade->message(), "请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。");
    EXPECT_EQ(upgrade->code(), "client_upgrade_required");
    EXPECT_EQ(upgrade->status(), 426);
    EXPECT_EQ(upgrade->policy(), policy);
    EXPECT_FALSE(upgrade->retryable());
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].policy(), policy);
    ASSERT_TRUE(client->participationBlock());
    // Blocking for the first time resets the transport: the generation becomes 1 and made[0] is
    // closed.
    EXPECT_EQ(client->generation(), 1) << "the first block resets the transport";
    EXPECT_TRUE(probe->made[0]->isClosed());

    // Blocked: nothing but the policy fetch reaches the network.
    const auto sent = server.requests().size();
    // While blocked, each call fails locally and checkParticipation throws; the server's request
    // count does not change.
    EXPECT_TRUE(runFailure<UpgradeRequiredException>(client->request("GET", "/v1/groups")));
    EXPECT_TRUE(runFailure<UpgradeRequiredException>(client->socket("g")));
    EXPECT_TRUE(runFailure<UpgradeRequiredException>(client->iceConfiguration()));
    EXPECT_TRUE(runFailure<UpgradeRequiredException>(client->checkHealth()));
    EXPECT_THROW(client->checkParticipation(), UpgradeRequiredException);
    EXPECT_EQ(server.requests().size(), sent);
    EXPECT_EQ(run(client->fetchClientPolicy()), (Json{{"payload", "p"}, {"signature", "s"}}));

    // A second block replaces the stored exception but does not reset again.
    client->blockParticipation(UpgradeRequiredException("again", std::nullopt, true));
    EXPECT_EQ(client->generation(), 1) << "a second block does not reset again";
    EXPECT_EQ(client->participationBlock()->message(), "again");

    // Accepting a verified policy clears the block, and requests reach the service again.
    client->acceptVerifiedPolicy();
    EXPECT_FALSE(client->participationBlock());
    EXPECT_NO_THROW(client->checkParticipation());
    answerJson(200, Json::object());
    EXPECT_NO_THROW(run(client->request("GET", "/v1/groups")));
}

TEST_F(ApiClientParticipation, APolicyOnlyWhenTheServiceSentAnObject) {
    server.setHandler([](const RecordedRequest&, const TestResponder& r) {
        // Here policy is a string rather than an object, so the exception carries no policy.
        r.json(426, {{"error", {{"code", "client_upgrade_required"}, {"policy", "not a map"}}}});
    });
    auto client = makeClient();
    auto upgrade = runFailure<UpgradeRequiredException>(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(upgrade);
    EXPECT_FALSE(upgrade->policy());
}

} // namespace
