/*
 * Tests SignedPolicy::verify against wire objects built by CredentialSigner. The fixture keeps the
 * signer and the expected public key. outcome reduces a verify call to its FormatError message or
 * kNoFailure. withPayload changes a valid policy payload and signs it again, so each case reaches
 * the check it targets. The tests cover the wire shape, encodings, signature, payload keys,
 * integer fields and the time window.
 */
#include "core/signed_policy.h"

#include "core/errors.h"
#include "signed_credentials.h"

#include "support/failure_message.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumaret {
namespace {

using test::CredentialSigner;
using test::kIssuedAt;

// Signatures cover this label plus a line feed and the payload; a ticket-label signature over the
// same payload is refused.
constexpr const char* kPolicyLabel = "lumaret-policy-v1";

struct SignedPolicyTest : ::testing::Test {
    CredentialSigner s;
    // key is a plain member so a test can swap it before calling verify.
    std::string key = s.service.publicKey;

    SignedPolicy verify(const Json& wire) { return SignedPolicy::verify(wire, s.crypto, key); }

    // The message of the FormatError that verify raises, or test::kNoFailure.
    std::string outcome(const Json& wire) {
        return test::failureMessage<FormatError>([&] { (void)verify(wire); });
    }

    // Re-signing after the change keeps the signature valid, so any refusal comes from the payload
    // checks.
    Json withPayload(const std::function<void(Json&)>& change) {
        Json payload = s.policyPayload();
        change(payload);
        return s.sign(kPolicyLabel, payload);
    }
};

TEST_F(SignedPolicyTest, VerifiesAWireObjectSignedByAnIndependentImplementation) {
    // Signed with `openssl pkeyutl -sign -rawin` over "lumaret-policy-v1\n" + payload with the
    // Ed25519 key whose seed is the bytes 0x40..0x5f.
    const Json wire = {
        {"payload",
         "eyJ2IjoxLCJ0eXBlIjoicG9saWN5IiwibWluQ2xpZW50QnVpbGQiOjcsInByb3RvY29sVmVyc2lvbiI6MiwicHJpdmFj"
         "eUVwb2NoIjoyLCJwb2xpY3lSZXZpc2lvbiI6MywiaXNzdWVkQXQiOjE3NjcyMjU2MDAwMDAsImV4cGlyZXNBdCI6MTc2"
         "NzIyNjUwMDAwMH0"},
        {"signature",
         "w2jVT9tj7QXfV0fZPhb_F-xEveUiDLWL6r4HV4_QzOsT6wAdULUfjGr1GlwCCg1YRw5tsrxbIgTQnQ9FOV1sDw"}};
    // The fixed signature only verifies under this service key, so a different seed would fail
    // here first.
    ASSERT_EQ(key, "JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0");

    const SignedPolicy policy = verify(wire);
    // The fields arrive in payload order: minClientBuild 7, protocolVersion 2, privacyEpoch 2,
    // policyRevision 3, then the two times; the payload text and wire form are kept exactly.
    EXPECT_EQ(policy.policy, (ClientPolicy{7, 2, 2, 3, kIssuedAt, kIssuedAt + 900000}));
    EXPECT_EQ(policy.payload, wire["payload"]);
    EXPECT_EQ(policy.toJson().dump(), wire.dump());
    EXPECT_EQ(compactJson(policy.policy.toJson()),
              R"({"v":1,"type":"policy","minClientBuild":7,"protocolVersion":2,"privacyEpoch":2,)"
              R"("policyRevision":3,"issuedAt":1767225600000,"expiresAt":1767226500000})");
}

TEST_F(SignedPolicyTest, WireChecksInOrder) {
    const Json good = s.sign(kPolicyLabel, s.policyPayload());
    const std::string payload = good["payload"];
    const std::string signature = good["signature"];
    const auto wire = [](Json payloadValue, Json signatureValue) {
        return Json{{"payload", std::move(payloadValue)}, {"signature", std::move(signatureValue)}};
    };
    // A payload of exactly 8192 characters: the JSON padded with spaces to 6144 bytes.
    std::string padded = compactJson(s.policyPayload());
    // 6144 is 3 × 2048, so encoding gives 2048 × 4 = 8192 characters with no padding.
    padded.resize(6144, ' ');
    const std::string payload8192 = b64(asBytes(padded));
    ASSERT_EQ(payload8192.size(), 8192u);
    // A key from a different seed; its signature must fail the signature check.
    const Identity stranger = s.crypto.identity(test::byteRange(1));

    const struct {
        const char* name;
        Json wire;
        std::string expected;
    } cases[] = {
        {"valid", good, test::kNoFailure},
        {"third key before any signature work",
         Json{{"payload", payload}, {"signature", "not even base64"}, {"extra", 1}}, "安全凭证格式无效"},
        {"not an object", Json::array({payload, signature}), "安全凭证格式无效"},
        {"payload not text", wire(5, signature), "安全凭证格式无效"},
        {"signature missing", Json{{"payload", payload}, {"sig", signature}}, "安全凭证格式无效"},
        {"payload of 8192 characters", s.signText(kPolicyLabel, payload8192), test::kNoFailure},
        {"payload of 8193 characters", s.signText(kPolicyLabel, payload8192 + "A"), "安全凭证格式无效"},
        {"signature padded", wire(payload, signature + "=="), "安全凭证编码无效"},
        {"signature of 63 bytes", wire(payload, b64(Bytes(63, 1))), "安全凭证编码无效"},
        {"signature not Base64", wire(payload, std::string(86, '*')), "安全凭证编码无效"},
        // Decodable but not canonical: padded, or in the other alphabet ("+/" for "-_").
        {"payload padded, signed as sent", s.signText(kPolicyLabel, "e30="), "安全凭证签名无效"},
        {"payload in the standard alphabet, signed as sent", s.signText(kPolicyLabel, "+/+/"),
         "安全凭证签名无效"},
        {"payload not Base64", s.signText(kPolicyLabel, "e30*"), "Base64 编码无效"},
        {"signed by another key", s.signText(kPolicyLabel, payload, &stranger), "安全凭证签名无效"},
        {"signed under the ticket label", s.signText("lumaret-participation-v1", payload),
         "安全凭证签名无效"},
        {"payload a JSON array", s.signText(kPolicyLabel, b64(asBytes("[1]"))), "安全凭证格式无效"},
    };
    // Shape faults win before any signature work; a padded or standard-alphabet payload decodes
    // yet fails as a bad signature, while an undecodable payload gets the decoder's message.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.wire), c.expected) << c.name;
    }
    // rfind(…, 0) == 0 tests for a prefix; text that is not JSON, and 0xC3 followed by a quote (an
    // incomplete two-byte UTF-8 sequence), both fail with the JSON message.
    EXPECT_EQ(outcome(s.signText(kPolicyLabel, b64(asBytes("not json")))).rfind("JSON 格式无效", 0), 0u);
    EXPECT_EQ(outcome(s.signText(kPolicyLabel, b64(Bytes{'{', '"', 0xC3, '"', ':', '1', '}'})))
                  .rfind("JSON 格式无效", 0),
              0u);
}

// A padded key, a 42-character key, a 31-byte key and non-Base64 text all get the encoding message
// before any signature check.
TEST_F(SignedPolicyTest, PolicyKeyMustBeCanonical32Bytes) {
    const Json good = s.sign(kPolicyLabel, s.policyPayload());
    const std::vector<std::string> badKeys = {key + "=", key.substr(0, 42), "", b64(Bytes(31, 1)),
                                              std::string(43, '*')};
    for (const std::string& bad : badKeys) {
        key = bad;
        EXPECT_EQ(outcome(good), "安全凭证编码无效") << bad;
    }
}

// The payload needs exactly its eight keys; v must be the number 1, so 1.0 passes but text "1"
// fails, and type must be "policy".
TEST_F(SignedPolicyTest, PayloadShape) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    } cases[] = {
        {"ninth key", [](Json& p) { p["extra"] = 1; }, "安全策略格式无效"},
        {"key missing", [](Json& p) { p.erase("policyRevision"); }, "安全策略格式无效"},
        {"key replaced",
         [](Json& p) {
             p.erase("policyRevision");
             p["revision"] = 3;
         },
         "安全策略格式无效"},
        {"version 2", [](Json& p) { p["v"] = 2; }, "安全策略格式无效"},
        {"version text", [](Json& p) { p["v"] = "1"; }, "安全策略格式无效"},
        {"version 1.0 is the number 1", [](Json& p) { p["v"] = 1.0; }, test::kNoFailure},
        {"ticket type", [](Json& p) { p["type"] = "participation"; }, "安全策略格式无效"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(withPayload(c.change)), c.expected) << c.name;
    }
}

// Fields must be JSON integers from 1 to 2^53−1; 0, negatives, 2^53, 2.0, 2.5, exponent form,
// text, null and booleans are refused, unlike v, where 1.0 passes.
TEST_F(SignedPolicyTest, IntegersAreJsonIntegersFromOneTo2Pow53Minus1) {
    const struct {
        const char* field;
        Json value;
        std::string expected;
    } cases[] = {
        {"minClientBuild", 0, "安全策略字段无效"},
        {"minClientBuild", -7, "安全策略字段无效"},
        {"policyRevision", 9007199254740992LL, "安全策略字段无效"},
        {"policyRevision", 9007199254740991LL, test::kNoFailure},
        {"protocolVersion", 2.0, "安全策略字段无效"},
        {"privacyEpoch", 2.5, "安全策略字段无效"},
        {"privacyEpoch", "2", "安全策略字段无效"},
        {"privacyEpoch", nullptr, "安全策略字段无效"},
        {"issuedAt", Json::parse("1.767225600000e12"), "安全策略字段无效"},
        {"expiresAt", true, "安全策略字段无效"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(withPayload([&](Json& p) { p[c.field] = c.value; })), c.expected)
            << c.field << " " << c.value.dump();
    }
    // The integers are read before the times: a bad one with expired times still names the field.
    EXPECT_EQ(outcome(withPayload([](Json& p) {
                  p["minClientBuild"] = 0;
                  p["expiresAt"] = kIssuedAt - 1;
              })),
              "安全策略字段无效");
}

// Accepted only when the lifetime is at most 900000, issuedAt is at most 30000 ahead of now, now
// is before expiresAt, and issuedAt is before expiresAt; e.g. now equal to expiry is refused.
TEST_F(SignedPolicyTest, TimeEdgesAreExact) {
    const struct {
        const char* name;
        std::int64_t issuedAt;
        std::int64_t expiresAt;
        std::int64_t now;
        bool accepted;
    } cases[] = {
        {"lifetime exactly 900000", kIssuedAt, kIssuedAt + 900000, kIssuedAt, true},
        {"lifetime 900001", kIssuedAt, kIssuedAt + 900001, kIssuedAt, false},
        {"issued exactly 30000 ahead", kIssuedAt + 30000, kIssuedAt + 60000, kIssuedAt, true},
        {"issued 30001 ahead", kIssuedAt + 30001, kIssuedAt + 60000, kIssuedAt, false},
        {"now one before expiry", kIssuedAt, kIssuedAt + 1000, kIssuedAt + 999, true},
        {"now equals expiry", kIssuedAt, kIssuedAt + 1000, kIssuedAt + 1000, false},
        {"issued equals expiry", kIssuedAt, kIssuedAt, kIssuedAt - 1, false},
        {"issued after expiry", kIssuedAt + 10, kIssuedAt, kIssuedAt - 1, false},
    };
    for (const auto& c : cases) {
        // now feeds the CryptoService clock, so verify judges freshness at this time.
        s.now = c.now;
        const std::string result = outcome(withPayload([&](Json& p) {
            p["issuedAt"] = c.issuedAt;
            p["expiresAt"] = c.expiresAt;
        }));
        EXPECT_EQ(result, c.accepted ? test::kNoFailure : "安全凭证已过期或时间无效，请联网校准") << c.name;

        // isFreshAt on the same times must agree with verify, keeping the direct check and the
        // wire path in step.
        const ClientPolicy policy{7, 2, 2, 3, c.issuedAt, c.expiresAt};
        EXPECT_EQ(policy.isFreshAt(c.now), c.accepted) << c.name;
    }
}

} // namespace
} // namespace lumaret
