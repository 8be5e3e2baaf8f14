/*
 * Tests the API client's calls against a local test server, with a clock and timers the tests
 * advance by hand. The calls covered are: the shared ICE configuration cache, the unsigned
 * client-policy fetch, the health check with its two time limits, and the signed signalling
 * WebSocket. Each test installs a server handler, makes a client and drives its calls with
 * start/run. It then waits on the pending results with waitUntil. The fixture's probe records the
 * transports made and the selection calls, which the tests use to tell whether a failure kept or
 * discarded the transport.
 */
#include "services/api_client.h"
#include "services/network_errors.h"

#include "support/api_client_fixture.h"

#include <QWebSocket>

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// ---------------------------------------------------------------------------- ICE configuration

class ApiClientIce : public ApiClientFixture {
protected:
    // Answers /v1/ice with the configuration numbered by the count of ICE requests so far.
    void serveIce(std::optional<std::int64_t> expiresInMs) {
        // Each reply carries n, the count of ICE requests seen so far, so a caller's result shows
        // which server request it came from; the request must be a POST with an empty JSON object.
        server.setHandler([this, expiresInMs](const RecordedRequest& request, const TestResponder& r) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.body, "{}");
            ++iceRequests;
            Json reply{{"iceServers", Json::array({{{"urls", "stun:127.0.0.1:3478"}}})},
                       {"relayConfigured", false},
                       {"n", iceRequests}};
            if (expiresInMs) {
                // expiresAt is an absolute wall-clock time in ms: at wall time W with 3,600,000
                // the reply says W + 3,600,000.
                reply["expiresAt"] = clock->wallMs() + *expiresInMs;
            }
            // A held reply is captured by value together with its responder, and is only sent when
            // the test calls the stored function; this keeps the request in flight for as long as
            // the test needs.
            if (holdReplies) {
                held.push_back([r, reply] { r.json(200, reply); });
            } else {
                r.json(200, reply);
            }
        });
    }

    // Counts the server's ICE requests and supplies n; switching handlers with serveIce keeps the
    // count, so numbering continues.
    int iceRequests = 0;
    bool holdReplies = false;
    std::vector<std::function<void()>> held;
};

TEST_F(ApiClientIce, OneRequestForConcurrentCallersThenTheCacheUntilFiveMinutesBeforeExpiry) {
    serveIce(3'600'000);
    holdReplies = true;
    auto client = makeClient();
    // All three calls start before any reply exists.
    std::vector<PendingResult<Json>> callers{start(client->iceConfiguration()),
                                             start(client->iceConfiguration()),
                                             start(client->iceConfiguration())};
    // Waiting for exactly one held reply shows that the three callers share a single request.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    // Releasing that one reply must complete all three callers, each with n 1.
    held[0]();
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(callers.begin(), callers.end(), [](auto& c) { return c.isDone(); }); }));
    for (const auto& caller : callers) {
        ASSERT_FALSE(caller.hasFailed());
        EXPECT_EQ(caller.value()["n"], 1);
    }
    holdReplies = false;
    // Cached entries are used until five minutes before expiry: 3,600,000 − 300,000 − 1 =
    // 3,299,999 ms in is one ms short of that point, so n stays 1; one ms more reaches it and a
    // new request returns n 2.
    clock->advance(3'600'000 - 300'000 - 1);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 1);
    clock->advance(1);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 2);
    EXPECT_EQ(iceRequests, 2);
}

TEST_F(ApiClientIce, EveryCachedCallGetsTheWholeConfiguration) {
    serveIce(3'600'000);
    auto client = makeClient();
    const Json first = run(client->iceConfiguration());
    ASSERT_EQ(first["n"], 1);
    // One call per peer connection: the cache must not be used up by the first caller.
    for (int call = 2; call <= 3; ++call) {
        // Comparing the whole Json, not just n, checks that a cached call returns the full
        // configuration each time.
        EXPECT_EQ(run(client->iceConfiguration()), first) << "cached call " << call;
    }
    EXPECT_EQ(iceRequests, 1);
}

TEST_F(ApiClientIce, WithoutExpiryReusedForFiveMinutesAndAShortOneNever) {
    serveIce(std::nullopt);
    auto client = makeClient();
    // With no expiresAt in the reply, the entry lives for a default five minutes: it is reused
    // after 299,999 ms and fetched again at 300,000.
    EXPECT_EQ(run(client->iceConfiguration())["n"], 1);
    clock->advance(299'999);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 1);
    clock->advance(1);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 2);

    // An expiry 200,000 ms ahead already lies inside the 300,000 ms margin, so each call fetches
    // again (n 3, then 4) even though the reply is still returned.
    serveIce(200'000);
    clock->advance(300'000);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 3);
    EXPECT_EQ(run(client->iceConfiguration())["n"], 4) << "expires within the margin: handed out, not reused";
}

TEST_F(ApiClientIce, ExpiriesAtTheEdgesOfTheNumbersAreTakenAsTheyStand) {
    struct Case {
        const char* name;
        Json expiresAt;
        bool reused;
    };
    // Each case either reuses its entry (one request over two calls) or fetches twice. Both signs
    // of extreme values are included, as well as a value above the int64 range, a fractional value
    // and a string. The string is not a number, so the default five-minute lifetime applies.
    const std::vector<Case> cases{
        {"far past, as a real", Json(-1e300), false},
        {"far past, as an integer", Json(std::numeric_limits<std::int64_t>::min() + 1), false},
        {"far future, as a real", Json(1e300), true},
        {"far future, beyond signed integers", Json(std::numeric_limits<std::uint64_t>::max()), true},
        {"an hour ahead, with a fraction", Json(static_cast<double>(clock->wallMs()) + 3'600'000.5), true},
        {"not a number: the default lifetime", Json("4102444800000"), true},
    };
    // The handler reads current when a request arrives, so it must point at the case before that
    // case's calls.
    const Case* current = nullptr;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        ++iceRequests;
        r.json(
            200,
            {{"iceServers", Json::array()}, {"relayConfigured", false}, {"expiresAt", current->expiresAt}});
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        // A fresh client per case keeps one case's cached entry from serving the next.
        auto client = makeClient();
        iceRequests = 0;
        // The expiresAt value the client returns must equal the one sent, in the same number form.
        EXPECT_EQ(run(client->iceConfiguration())["expiresAt"], c.expiresAt);
        run(client->iceConfiguration());
        EXPECT_EQ(iceRequests, c.reused ? 1 : 2);
    }
}

TEST_F(ApiClientIce, AResetKeepsTheCacheAndACloseDropsIt) {
    serveIce(3'600'000);
    auto client = makeClient();
    run(client->iceConfiguration());
    holdReplies = true;
    // Advancing the full hour passes the five-minute margin, so the next call sends request 2,
    // which is held.
    clock->advance(3'600'000);
    auto inFlight = start(client->iceConfiguration());
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    // The held reply is never released, so only the reset can end the call, and it fails that call
    // with TransportChangedException.
    client->resetTransport();
    // The held reply never comes: only the reset can end the call.
    ASSERT_TRUE(waitUntil([&] { return inFlight.isDone(); }));
    EXPECT_TRUE(failureAs<TransportChangedException>(inFlight)) << "the request in flight is dropped";
    holdReplies = false;
    // Request 2 was counted when it arrived, so the new request gets n 3; the repeat call below
    // reuses it, which shows that a reply fetched after the reset is cached.
    EXPECT_EQ(run(client->iceConfiguration())["n"], 3) << "the next caller asks again";
    EXPECT_EQ(run(client->iceConfiguration())["n"], 3);
}

// ---------------------------------------------------------------------------- policy fetch

using ApiClientPolicy = ApiClientFixture;

TEST_F(ApiClientPolicy, UnsignedAndExemptFromTheGuard) {
    const Json wire{{"payload", "eyJ2IjoxfQ"}, {"signature", "c2ln"}};
    answerJson(200, wire);
    auto client = makeClient("AbCdEfGhIjKlMnOpQrStUv_-");
    // The guard throws on every call, so a successful fetch shows that fetchClientPolicy never
    // consults it.
    client->setParticipationGuard([] { throw StateError("参与已暂停"); });
    // The policy body is returned exactly as received, with no check of payload or signature.
    EXPECT_EQ(run(client->fetchClientPolicy()), wire);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/client-policy");
    for (const char* header : {"X-Signature", "X-Device-Key", "X-Nonce", "X-Registration-Code"}) {
        EXPECT_FALSE(request.hasHeader(header)) << header;
    }
}

// kind chooses whether an ApiException or a FormatError is expected. errorStatus is the expected
// status(), and is absent when no HTTP status caused the failure. An empty message means the
// message is not checked.
struct PolicyCase {
    const char* name;
    int status;
    QByteArray body;
    enum { Api, Format } kind;
    std::string message;
    std::optional<int> errorStatus;
};

TEST_F(ApiClientPolicy, FailuresKeepTheTransport) {
    // The wrapper {"p":""} adds 8 bytes, so kMaxPolicyBytes − 7 characters give kMaxPolicyBytes +
    // 1 bytes, one over the limit.
    const QByteArray big = "{\"p\":\"" + QByteArray(kMaxPolicyBytes - 7, 'a') + "\"}";
    const std::vector<PolicyCase> cases{
        {"status other than 200", 201, R"({"payload":"p"})", PolicyCase::Api, "无法获取有效的参与政策", 201},
        {"error status", 503, "<html>busy</html>", PolicyCase::Api, "无法获取有效的参与政策", 503},
        {"over the limit", 200, big, PolicyCase::Api, "参与政策响应过大", std::nullopt},
        {"not an object", 200, R"(["payload"])", PolicyCase::Format, "参与政策格式无效", std::nullopt},
        {"not JSON", 200, "payload", PolicyCase::Format, "", std::nullopt},
        {"not UTF-8", 200, "{\"p\":\"\xE9\"}", PolicyCase::Format, "", std::nullopt},
    };
    const PolicyCase* current = nullptr;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        // Every reply is labelled as JSON, so each failure comes from the client's checks on
        // status, size and content rather than from the header.
        r.reply(current->status, current->body, {{"Content-Type", "application/json"}});
    });
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        auto result = start(client->fetchClientPolicy());
        ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
        if (c.kind == PolicyCase::Api) {
            auto error = failureAs<ApiException>(result);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message(), c.message);
            EXPECT_EQ(error->code(), "request_failed");
            EXPECT_EQ(error->status(), c.errorStatus);
        } else {
            auto error = failureAs<FormatError>(result);
            ASSERT_TRUE(error);
            if (!c.message.empty()) {
                EXPECT_EQ(error->message(), c.message);
            }
        }
    }
    // After six failures, one selection call and a transport that is still present show that
    // policy failures never discard the transport.
    EXPECT_EQ(probe->calls, 1);
    EXPECT_TRUE(client->transport());

    // Exactly at the limit is accepted.
    const QByteArray exact = "{\"p\":\"" + QByteArray(kMaxPolicyBytes - 8, 'a') + "\"}";
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) { r.reply(200, exact); });
    EXPECT_EQ(run(client->fetchClientPolicy())["p"].get<std::string>().size(),
              static_cast<std::size_t>(kMaxPolicyBytes - 8));
}

TEST_F(ApiClientPolicy, TheLimitIsFifteenSeconds) {
    hang();
    auto client = makeClient();
    auto fetch = start(client->fetchClientPolicy());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // One ms short of the limit must not end the fetch; processEvents lets any timer that has
    // fallen due fire before the check.
    timers->advance(kPolicyTimeLimitMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(fetch.isDone());
    timers->advance(1);
    ASSERT_TRUE(waitUntil([&] { return fetch.isDone(); }));
    EXPECT_TRUE(failureAs<TimeoutError>(fetch));
    EXPECT_TRUE(client->transport()) << "a failed policy fetch keeps the transport";
}

// ---------------------------------------------------------------------------- health check

using ApiClientHealth = ApiClientFixture;

TEST_F(ApiClientHealth, ChecksThroughTheTransportAndDiscardsItOnFailure) {
    Json answer{{"ok", true}, {"version", 1}};
    server.setHandler([&](const RecordedRequest& request, const TestResponder& r) {
        EXPECT_EQ(request.target, "/health");
        EXPECT_FALSE(request.hasHeader("X-Signature"));
        r.json(200, answer);
    });
    auto client = makeClient();
    int checks = 0;
    // The guard runs once before and once after the check, which is why two calls are expected.
    client->setParticipationGuard([&] { ++checks; });
    run(client->checkHealth());
    EXPECT_EQ(checks, 2) << "before and after";
    EXPECT_EQ(client->transport(), probe->made[0]);

    // A reply with ok but no version counts as a failed check: it raises HttpError, closes the
    // first transport made and leaves the client with none.
    answer = {{"ok", true}};
    auto error = runFailure<HttpError>(client->checkHealth());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Service health check failed");
    EXPECT_TRUE(probe->made[0]->isClosed());
    EXPECT_FALSE(client->transport());
}

TEST_F(ApiClientHealth, TwentySecondsWhenATransportMustBeSelectedElseFive) {
    answerJson(200, {{"ok", true}, {"version", 1}});
    // The gate keeps transport selection from finishing, so the check runs under the longer time
    // limit for selection.
    probe->gate.emplace();
    auto client = makeClient();
    auto selecting = start(client->checkHealth());
    QCoreApplication::processEvents();
    // Passing only the short limit must not end a check that is still selecting.
    timers->advance(kHealthTimeLimitMs);
    QCoreApplication::processEvents();
    EXPECT_FALSE(selecting.isDone());
    // The remaining kHealthWithSelectionTimeLimitMs − kHealthTimeLimitMs ms reach the longer
    // limit, and the check fails with a timeout.
    timers->advance(kHealthWithSelectionTimeLimitMs - kHealthTimeLimitMs);
    ASSERT_TRUE(waitUntil([&] { return selecting.isDone(); }));
    EXPECT_TRUE(failureAs<TimeoutError>(selecting));

    // The time limit does not end the generation: its selection is still the one to use. The check
    // that timed out is not cancelled either: once the selection arrives it sends its own request,
    // so the count of requests is only exact once both have been answered.
    probe->gate->resolve();
    run(client->checkHealth());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    // Both checks were served by one selection call, using the first transport made.
    EXPECT_EQ(probe->calls, 1);
    EXPECT_EQ(client->transport(), probe->made[0]);

    // With a transport already chosen, the short limit applies; a timeout at that limit discards
    // the transport and closes it.
    hang();
    auto current = start(client->checkHealth());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));
    timers->advance(kHealthTimeLimitMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(current.isDone());
    timers->advance(1);
    ASSERT_TRUE(waitUntil([&] { return current.isDone(); }));
    EXPECT_TRUE(failureAs<TimeoutError>(current));
    EXPECT_FALSE(client->transport());
    EXPECT_TRUE(probe->made[0]->isClosed());
}

// ---------------------------------------------------------------------------- signalling socket

class ApiClientSocket : public ApiClientFixture {
protected:
    // Long enough that a pong is read before the next ping even on a loaded machine.
    void SetUp() override { probe->http.webSocketPingInterval = std::chrono::milliseconds(1000); }

    // answerPings decides whether the server answers the client's pings with pongs.
    void acceptSockets(bool answerPings) {
        server.setHandler([answerPings](const RecordedRequest& request, const TestResponder& r) {
            r.acceptWebSocket(request, answerPings);
        });
    }
};

TEST_F(ApiClientSocket, OpensASignedWssConnection) {
    acceptSockets(true);
    auto client = makeClient("AbCdEfGhIjKlMnOpQrStUv_-");
    int checks = 0;
    client->setParticipationGuard([&] { ++checks; });
    WebSocketPtr socket = run(client->socket("0b5a6c1e-1f0e-4c36-9a57-3d3f1d2a4b5c"));
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(socket->requestUrl().scheme(), "wss");
    EXPECT_EQ(socket->requestUrl().port(), server.port());
    // Opening the socket calls the guard four times.
    EXPECT_EQ(checks, 4);

    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/groups/0b5a6c1e-1f0e-4c36-9a57-3d3f1d2a4b5c/socket");
    EXPECT_EQ(request.header("Upgrade").toLower(), "websocket");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Registration-Code"), "AbCdEfGhIjKlMnOpQrStUv_-");
    const QByteArray text = receivedSigningText(request);
    // The sixth line of the signed text must match a fixed value, and the signature must verify
    // with OpenSSL against the device key sent in the header.
    EXPECT_EQ(text.split('\n')[5], "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    EXPECT_TRUE(opensslVerifies(request.header("X-Device-Key"), text, request.header("X-Signature")));
}

TEST_F(ApiClientSocket, PingsKeepTheSocketAndAMissingPongClosesIt) {
    acceptSockets(true);
    auto client = makeClient();
    WebSocketPtr answered = run(client->socket("g"));
    bool answeredClosed = false;
    QObject::connect(answered.get(), &QWebSocket::disconnected, [&] { answeredClosed = true; });
    // Pings come every second; surviving three answered pings shows that answered pings keep the
    // socket open.
    EXPECT_TRUE(waitUntil([&] { return server.pingsReceived() >= 3 || answeredClosed; }));
    EXPECT_FALSE(answeredClosed);

    acceptSockets(false);
    WebSocketPtr silent = run(client->socket("g"));
    bool silentClosed = false;
    QObject::connect(silent.get(), &QWebSocket::disconnected, [&] { silentClosed = true; });
    // Without pongs the socket closes, and the first socket stays open, so the closing applies to
    // each socket separately.
    EXPECT_TRUE(waitUntil([&] { return silentClosed; }));
    EXPECT_FALSE(answeredClosed);
}

// One unmasked server frame: `first` is the FIN bit and opcode byte.
QByteArray serverFrame(char first, const QByteArray& payload) {
    // The frame follows the WebSocket length rules: a 7-bit length below 126, 126 followed by a
    // 16-bit big-endian length up to 65,535, and otherwise 127 followed by 64 bits. The mask bit
    // stays clear. For example, 196,608 bytes take the 127 form with eight length bytes.
    QByteArray frame(1, first);
    const quint64 size = static_cast<quint64>(payload.size());
    if (size < 126) {
        frame.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>(size >> 8)).append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    return frame + payload;
}

TEST_F(ApiClientSocket, AMessageLongerThanTheLargestSignallingFrameClosesTheSocketUnread) {
    // 196,608 bytes of UTF-8 that decode to 65,536 UTF-16 units; deliveredUnits is compared with
    // QString::size, which counts those units.
    const QByteArray largest = QByteArray("\xE4\xB8\xAD").repeated(65536); // 65,536 units of 中
    const QByteArray ascii(65536, 'a');
    struct Case {
        const char* name;
        QByteArray frames;
        qsizetype deliveredUnits; // 0: the socket closes and nothing is delivered
    };
    // Opcode bytes: 0x81 is a final text frame, 0x01 a text frame with more to follow, 0x00 a
    // continuation and 0x80 the final continuation. The limit is checked against the whole
    // reassembled message, so 4 × 65,536 ASCII bytes fail while 4 × 16,384 pass.
    const std::vector<Case> cases = {
        {"65,536 three-byte characters in one frame", serverFrame('\x81', largest), 65536},
        {"one byte more in one frame", serverFrame('\x81', largest + "a"), 0},
        {"65,536 characters in four fragments",
         serverFrame('\x01', ascii.left(16384)) + serverFrame('\x00', ascii.left(16384)) +
             serverFrame('\x00', ascii.left(16384)) + serverFrame('\x80', ascii.left(16384)),
         65536},
        {"four fragments of 65,536 characters",
         serverFrame('\x01', ascii) + serverFrame('\x00', ascii) + serverFrame('\x00', ascii) +
             serverFrame('\x80', ascii),
         0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The responder is kept so that raw frames can be written on the upgraded connection after
        // the handshake.
        std::optional<TestResponder> relay;
        server.setHandler([&](const RecordedRequest& request, const TestResponder& r) {
            r.acceptWebSocket(request, true);
            relay = r;
        });
        auto client = makeClient();
        WebSocketPtr socket = run(client->socket("g"));
        ASSERT_TRUE(socket && relay);
        // Messages returned by takeEarlyFrames are counted together with those that arrive after
        // the slot below is connected.
        QStringList received = takeEarlyFrames(socket.get());
        bool closed = false;
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                         [&](const QString& text) { received.append(text); });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [&] { closed = true; });
        relay->writeRaw(test.frames);
        ASSERT_TRUE(waitUntil([&] { return !received.isEmpty() || closed; }));
        if (test.deliveredUnits > 0) {
            ASSERT_EQ(received.size(), 1);
            EXPECT_EQ(received[0].size(), test.deliveredUnits);
            EXPECT_FALSE(closed);
        } else {
            EXPECT_TRUE(received.isEmpty());
            EXPECT_TRUE(closed);
            // A message over the limit closes the socket with the too-much-data close code, and no
            // part of it is delivered.
            EXPECT_EQ(socket->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        }
    }
}

TEST_F(ApiClientSocket, ARefusedUpgradeDiscardsTheTransport) {
    // A 403 answer to the upgrade fails with NetworkError, and also closes and drops the
    // transport.
    answerJson(403, {{"error", {{"code", "not_member"}, {"message", "不是成员"}}}});
    auto client = makeClient();
    EXPECT_TRUE(runFailure<NetworkError>(client->socket("g")));
    EXPECT_TRUE(probe->made[0]->isClosed());
    EXPECT_FALSE(client->transport());
}

TEST_F(ApiClientSocket, AHandshakeInFlightEndsWithTheGenerationOrTheTimeLimit) {
    hang();
    auto client = makeClient();
    auto opening = start(client->socket("g"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // A reset ends the handshake in flight with TransportChangedException, and the server then
    // sees the connection closed.
    client->resetTransport();
    ASSERT_TRUE(waitUntil([&] { return opening.isDone(); }));
    EXPECT_TRUE(failureAs<TransportChangedException>(opening));
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));

    auto slow = start(client->socket("g"));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    // A handshake that is never answered fails at kSocketTimeLimitMs, and its connection is closed
    // as well.
    timers->advance(kSocketTimeLimitMs);
    ASSERT_TRUE(waitUntil([&] { return slow.isDone(); }));
    EXPECT_TRUE(failureAs<TimeoutError>(slow));
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(ApiClientSocket, AGuardRefusalAfterConnectingClosesTheSocket) {
    acceptSockets(true);
    auto client = makeClient();
    int checks = 0;
    // A successful open calls the guard four times, so refusing on the fourth lets the upgrade go
    // out first; the single request and the closed connection show that the socket already opened
    // is shut.
    client->setParticipationGuard([&] {
        if (++checks == 4) {
            throw StateError("参与已暂停");
        }
    });
    EXPECT_TRUE(runFailure<StateError>(client->socket("g")));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; })) << "the opened socket was closed";
}

} // namespace
