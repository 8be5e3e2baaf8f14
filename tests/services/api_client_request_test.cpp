/*
 * Checks how ApiClient signs requests and how it turns replies into results. The tests verify the
 * signed header names and their order, the header values and the signature (checked by the
 * fixture's OpenSSL helpers against the server's recorded request). They also cover requests with
 * no body, large media transfers through the MediaTransferClient interface, and the mapping of
 * status, content type and body to a JSON object or an ApiException with message, code and status.
 * Further tests show that redirects are not followed, that replies are capped at kMaxReplyBytes,
 * and that a replay refusal after a lost answer comes back as NetworkError.
 */
#include "services/api_client.h"
#include "services/network_errors.h"

#include "support/api_client_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// The signed headers in the order the tests expect them to appear in a request.
const std::vector<QByteArray> kSignedHeaderOrder{"Content-Type",    "X-Device-Key",   "X-Timestamp",
                                                 "X-Nonce",         "X-Client-Build", "X-Protocol-Version",
                                                 "X-Privacy-Epoch", "X-Signature",    "X-Registration-Code"};

// Collects the known header names in the order they occur in the request, matching without regard
// to case and using the canonical spelling. Unknown headers are skipped and duplicates repeat, so
// comparing the result with kSignedHeaderOrder checks presence, count and order together.
std::vector<QByteArray> signedHeaderNames(const RecordedRequest& request) {
    std::vector<QByteArray> names;
    for (const auto& [name, value] : request.headers) {
        for (const auto& known : kSignedHeaderOrder) {
            if (name.compare(known, Qt::CaseInsensitive) == 0) {
                names.push_back(known);
            }
        }
    }
    return names;
}

using ApiClientSigning = ApiClientFixture;

TEST_F(ApiClientSigning, SignedRequestCarriesTheHeadersAndASignatureTheServiceCanCheck) {
    answerJson(200, {{"seq", 1}});
    // A client made with a registration code sends it as X-Registration-Code.
    auto client = makeClient("AbCdEfGhIjKlMnOpQrStUv_-");
    const Json body{{"text", "你好"}, {"n", 1}};
    const Json reply = run(client->request("POST", "/v1/groups/g-1/messages?after=5&limit=100", body));
    EXPECT_EQ(reply, (Json{{"seq", 1}}));

    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/groups/g-1/messages?after=5&limit=100");
    // The body is sent as the compact JSON of the given object.
    EXPECT_EQ(request.body, QByteArray::fromStdString(compactJson(body)));
    EXPECT_TRUE(request.body.contains("你好")) << "sent as UTF-8, not escaped";
    EXPECT_EQ(signedHeaderNames(request), kSignedHeaderOrder);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Device-Key").toStdString(), identity->publicKey);
    // The timestamp is the fake clock's wall time in milliseconds.
    EXPECT_EQ(request.header("X-Timestamp"), QByteArray::number(clock->wallMs()));
    // The nonce must be a lowercase version-4 UUID whose variant digit is 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(QString::fromLatin1(request.header("X-Nonce")))
                    .hasMatch());
    EXPECT_EQ(request.header("X-Client-Build"), "7");
    EXPECT_EQ(request.header("X-Protocol-Version"), "2");
    EXPECT_EQ(request.header("X-Privacy-Epoch"), "2");
    EXPECT_EQ(request.header("X-Registration-Code"), "AbCdEfGhIjKlMnOpQrStUv_-");
    EXPECT_TRUE(opensslVerifies(request.header("X-Device-Key"), receivedSigningText(request),
                                request.header("X-Signature")));
    // A signature over anything else does not verify: the check above is not vacuous.
    EXPECT_FALSE(opensslVerifies(request.header("X-Device-Key"), receivedSigningText(request) + "x",
                                 request.header("X-Signature")));
}

TEST_F(ApiClientSigning, RequestsWithoutBodySignTheHashOfNothingAndEachCallHasItsOwnNonce) {
    answerJson(200, Json::object());
    auto client = makeClient();
    run(client->request("GET", "/v1/groups"));
    run(client->request("DELETE", "/v1/groups/g/invites/i"));
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.body.isEmpty());
        // A client without a registration code omits that header entirely.
        EXPECT_FALSE(request.hasHeader("X-Registration-Code"));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // The hash of zero bytes, as published for the service.
        const QByteArray text = receivedSigningText(request);
        // In the signing text, the sixth line (index 5) holds the body hash.
        EXPECT_EQ(text.split('\n')[5], "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
        EXPECT_TRUE(opensslVerifies(request.header("X-Device-Key"), text, request.header("X-Signature")));
    }
    // Each call signs with a fresh nonce.
    EXPECT_NE(server.requests()[0].header("X-Nonce"), server.requests()[1].header("X-Nonce"));
    EXPECT_EQ(server.requests()[1].method, "DELETE");
}

TEST_F(ApiClientSigning, TheLargestVoiceObjectsTravelBothWays) {
    // A 1 MiB object is 1,398,102 characters of unpadded Base64, in both the upload and the reply.
    const std::string ciphertext(1398102, 'A');
    const std::string sha = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";
    server.setHandler([&](const RecordedRequest& request, const TestResponder& r) {
        if (request.method == "PUT") {
            r.json(200, {{"v", 1}, {"mediaId", "m"}, {"size", 1048576}, {"sha256", sha}});
        } else {
            r.json(
                200,
                {{"v", 1}, {"mediaId", "m"}, {"sha256", sha}, {"size", 1048576}, {"ciphertext", ciphertext}});
        }
    });
    auto client = makeClient();
    const Json upload{{"v", 1}, {"ciphertext", ciphertext}, {"sha256", sha}};
    // Uses the client through its MediaTransferClient interface.
    MediaTransferClient& media = *client;
    EXPECT_EQ(media.server(), server.origin());
    // The upload goes out as a signed PUT to the group's media path and must verify like any other
    // request.
    EXPECT_EQ(run(media.putMedia("g", "m", upload))["size"], 1048576);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& put = server.requests()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/v1/groups/g/media/m");
    EXPECT_EQ(put.body, QByteArray::fromStdString(compactJson(upload)));
    EXPECT_TRUE(
        opensslVerifies(put.header("X-Device-Key"), receivedSigningText(put), put.header("X-Signature")));

    const Json download = run(media.getMedia("g", "m"));
    // Compares only the length, so the test avoids comparing the whole 1.4 million character
    // string.
    EXPECT_EQ(download["ciphertext"].get<std::string>().size(), ciphertext.size());
    EXPECT_EQ(server.requests()[1].method, "GET");
    EXPECT_EQ(server.requests()[1].target, "/v1/groups/g/media/m");
}

// One reply scenario. When result is set, the call must succeed with that object; otherwise it
// must fail with an ApiException carrying message, code and errorStatus.
struct ReplyCase {
    const char* name;
    int status;
    QByteArray contentType;
    QByteArray body;
    std::optional<Json> result; // set: success
    std::string message;
    std::string code = "request_failed";
    std::optional<int> errorStatus;
};

using ApiClientReplies = ApiClientFixture;

TEST_F(ApiClientReplies, RepliesBecomeObjectsOrServiceErrors) {
    // Well inside the size limit, and far deeper than any reply of the service nests.
    const QByteArray deep = QByteArray(500000, '[') + QByteArray(500000, ']');
    // For example, with text/plain the UTF-8 bytes E4 BD A0 are read as three Latin-1 characters
    // and come back re-encoded as C3 A4 C2 BD C2 A0. Invalid UTF-8 under charset=utf-8, an empty
    // 204 reply, HTML, and extreme nesting all give the unrecognised-response message with the
    // status. A JSON list or string gives the format error with no status. A numeric code becomes
    // the text "7", while a null message falls back to the generic one.
    const std::vector<ReplyCase> cases{
        {"object", 200, "application/json", R"({"a":1})", Json{{"a", 1}}, "", "request_failed", std::nullopt},
        {"created, UTF-8 by default", 201, "application/json", "{\"m\":\"\xE4\xBD\xA0\"}", Json{{"m", "你"}},
         "", "request_failed", std::nullopt},
        {"named Latin-1", 200, "application/json; charset=iso-8859-1", "{\"m\":\"\xE9\"}", Json{{"m", "é"}},
         "", "request_failed", std::nullopt},
        {"unknown type reads as Latin-1", 200, "text/plain", "{\"m\":\"\xE4\xBD\xA0\"}",
         Json{{"m", "\xC3\xA4\xC2\xBD\xC2\xA0"}}, "", "request_failed", std::nullopt},
        {"wrong charset: Latin-1 bytes named UTF-8", 200, "application/json; charset=utf-8",
         "{\"m\":\"\xE9\"}", std::nullopt, "服务返回了无法识别的响应（200）", "request_failed", 200},
        {"no content", 204, "", "", std::nullopt, "服务返回了无法识别的响应（204）", "request_failed", 204},
        {"html success", 200, "text/html", "<html></html>", std::nullopt, "服务返回了无法识别的响应（200）",
         "request_failed", 200},
        {"list", 200, "application/json", "[1,2]", std::nullopt, "服务响应格式错误", "request_failed",
         std::nullopt},
        {"text value", 200, "application/json", "\"ok\"", std::nullopt, "服务响应格式错误", "request_failed",
         std::nullopt},
        {"service error", 409, "application/json", R"({"error":{"code":"conflict","message":"已经存在"}})",
         std::nullopt, "已经存在", "conflict", 409},
        {"error without members", 500, "application/json", R"({"error":{}})", std::nullopt, "请求失败",
         "request_failed", 500},
        {"no error object", 404, "application/json", R"({"detail":"x"})", std::nullopt, "请求失败",
         "request_failed", 404},
        {"error members not texts", 400, "application/json", R"({"error":{"code":7,"message":null}})",
         std::nullopt, "请求失败", "7", 400},
        {"html error page", 502, "text/html", "<h1>bad gateway</h1>", std::nullopt,
         "服务返回了无法识别的响应（502）", "request_failed", 502},
        {"426 with another code", 426, "application/json", R"({"error":{"code":"too_old","message":"旧"}})",
         std::nullopt, "旧", "too_old", 426},
        {"426 without error", 426, "application/json", R"({})", std::nullopt, "请求失败", "request_failed",
         426},
        {"deeply nested success", 200, "application/json", "{\"a\":" + deep + "}", std::nullopt,
         "服务返回了无法识别的响应（200）", "request_failed", 200},
        {"deeply nested error code", 400, "application/json", "{\"error\":{\"code\":" + deep + "}}",
         std::nullopt, "服务返回了无法识别的响应（400）", "request_failed", 400},
    };
    // The handler reads current, and the loop points it at each case before sending.
    const ReplyCase* current = nullptr;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        HeaderList headers;
        if (!current->contentType.isEmpty()) {
            headers.emplace_back("Content-Type", current->contentType);
        }
        r.reply(current->status, current->body, headers);
    });
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        auto result = start(client->request("GET", "/v1/groups"));
        ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
        if (c.result) {
            ASSERT_FALSE(result.hasFailed());
            EXPECT_EQ(result.value(), *c.result);
            continue;
        }
        auto error = failureAs<ApiException>(result);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.message);
        EXPECT_STREQ(error->what(), c.message.c_str());
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->status(), c.errorStatus);
    }
    EXPECT_FALSE(client->participationBlock()) << "only client_upgrade_required blocks";
    // Error answers neither block participation nor discard the transport, and the generation
    // stays 0.
    EXPECT_EQ(probe->calls, 1) << "answers with an error status keep the transport";
    EXPECT_EQ(client->generation(), 0);
}

TEST_F(ApiClientReplies, RedirectsAreAnswersAndNeverFollowed) {
    TestHttpsServer elsewhere;
    elsewhere.setHandler([](const RecordedRequest&, const TestResponder& r) { r.json(200, Json::object()); });
    const QByteArray location = QByteArray::fromStdString(elsewhere.origin() + "/v1/groups");
    bool withBody = true;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        // Answers 302 with a Location header pointing at another server, with or without an error
        // body.
        r.reply(302, withBody ? R"({"error":{"code":"moved","message":"已迁移"}})" : "",
                {{"Content-Type", "application/json"}, {"Location", location}});
    });
    auto client = makeClient();
    auto moved = runFailure<ApiException>(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status(), 302);
    // With an error body, the code is taken from the 302 answer itself.
    EXPECT_EQ(moved->code(), "moved");
    withBody = false;
    auto empty = runFailure<ApiException>(client->request("GET", "/v1/groups"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message(), "服务返回了无法识别的响应（302）");
    // Gives any attempt to follow the redirect a chance to run before checking that the other
    // server was never contacted.
    QCoreApplication::processEvents();
    EXPECT_EQ(elsewhere.connectionsAccepted(), 0);
}

TEST_F(ApiClientReplies, RepliesAreLimitedToTwoMebibytes) {
    // A JSON object of exactly `size` bytes.
    auto objectOfSize = [](qsizetype size) {
        // The six bytes before the padding and the two after it make 8, so
        // objectOfSize(kMaxReplyBytes) is exactly at the limit.
        return QByteArray("{\"p\":\"") + QByteArray(size - 8, 'a') + QByteArray("\"}");
    };
    int mode = 0;
    server.setHandler([&](const RecordedRequest&, const TestResponder& r) {
        switch (mode) {
        case 0:
            r.reply(200, objectOfSize(kMaxReplyBytes));
            break;
        case 1:
            r.reply(200, objectOfSize(kMaxReplyBytes + 1));
            break;
        case 2: {
            // Chunked, so only the count of received bytes can tell.
            const QByteArray body = objectOfSize(kMaxReplyBytes + 1);
            QByteArray chunked;
            for (qsizetype at = 0; at < body.size(); at += 65536) {
                const QByteArray piece = body.mid(at, 65536);
                // Each chunk is at most 65536 bytes, prefixed by its length in hexadecimal.
                chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            r.reply(200, chunked + "0\r\n\r\n",
                    {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
            break;
        }
        case 3:
            // Announces too much and sends nothing: refused without waiting for a byte.
            r.writeRaw(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
            break;
        }
    });
    auto client = makeClient();
    const Json accepted = run(client->request("GET", "/v1/groups/g/media/m"));
    EXPECT_EQ(accepted["p"].get<std::string>().size(), static_cast<std::size_t>(kMaxReplyBytes - 8));

    for (int oversized : {1, 2, 3}) {
        SCOPED_TRACE(oversized);
        mode = oversized;
        // Each oversized reply is waited on for up to 30000 ms.
        auto error = runFailure<ApiException>(client->request("GET", "/v1/groups/g/media/m"), 30000);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), "服务响应超过大小限制");
        EXPECT_EQ(error->code(), "request_failed");
        EXPECT_FALSE(error->status());
        EXPECT_FALSE(client->transport()) << "a failure in transit discards the transport";
    }
    // The accepted reply and the first oversized one shared a transport. The chunked and announced
    // cases each needed a new selection, which makes 3 in all.
    EXPECT_EQ(probe->calls, 3) << "the accepted reply and the first oversized one shared a transport";
    for (const auto& transport : probe->made) {
        EXPECT_TRUE(transport->isClosed());
    }
}

} // namespace

// The first attempt reached the service but its answer was lost with the connection; the HTTP
// stack then sent the same signed request again, and a service that remembers nonces refuses it.
TEST_F(ApiClientReplies, AReplayRefusalAfterALostAnswerIsANetworkFailure) {
    std::vector<QByteArray> nonces;
    // The first time a nonce arrives, the handler records it and closes the connection without a
    // reply. Any request repeating that nonce gets a 401 replayed_nonce answer.
    server.setHandler([&](const RecordedRequest& request, const TestResponder& r) {
        const QByteArray nonce = request.header("X-Nonce");
        if (std::find(nonces.begin(), nonces.end(), nonce) != nonces.end()) {
            r.json(401,
                   Json{{"error", {{"code", "replayed_nonce"}, {"message", "请求已被使用，请重新发送"}}}});
            return;
        }
        nonces.push_back(nonce);
        r.close();
    });
    auto client = makeClient();
    auto result = start(client->request("POST", "/v1/groups/g/messages", Json{{"messageId", "m"}}));
    ASSERT_TRUE(waitUntil([&] { return result.isDone(); }));
    ASSERT_EQ(nonces.size(), 1u);
    // At least two requests arrived but only one nonce, so the resend carried the same signature.
    ASSERT_GE(server.requests().size(), 2u) << "the HTTP stack did not send the request again";
    // The replay refusal is reported as a network failure, not as the service's 401 ApiException.
    ASSERT_TRUE(failureAs<NetworkError>(result));
    EXPECT_FALSE(client->transport()) << "a failure in transit discards the transport";

    // The caller's own retry signs anew and gets through.
    server.setHandler([](const RecordedRequest&, const TestResponder& r) { r.json(200, Json{{"seq", 1}}); });
    EXPECT_EQ(run(client->request("POST", "/v1/groups/g/messages", Json{{"messageId", "m"}})),
              (Json{{"seq", 1}}));
}
