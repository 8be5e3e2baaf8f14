/*
 * Tests ParticipationTicket::verify with a fixture that signs payloads through the test
 * CredentialSigner. Verification runs against the signer's device, group, key epoch 4 and service
 * policy key. withPayload alters the default ticket payload and re-signs it under the ticket
 * label, so each case passes the signature and reaches the field checks. outcome maps verify to
 * its FormatError message or kNoFailure. The cases pin the check order: wire and signature, then
 * type, group and key epoch, then identity form and encoding, identity match, policy fields,
 * times, and finally the client build.
 */
#include "core/participation_ticket.h"

#include "core/errors.h"
#include "signed_credentials.h"

#include "support/failure_message.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumaret {
namespace {

using test::CredentialSigner;
using test::kIssuedAt;

// A payload signed under another label, such as the policy one, fails the signature check.
constexpr const char* kTicketLabel = "lumaret-participation-v1";

struct ParticipationTicketTest : ::testing::Test {
    CredentialSigner s;
    std::string expectedDevice = s.device.deviceId;
    std::string expectedGroup = s.groupId;
    // The default payload carries key epoch 4.
    std::int64_t expectedEpoch = 4;
    std::string expectedKey = s.device.publicKey;
    // While expectedEncryptionPublicKey is set, the ticket's encryption key is compared. now left
    // empty lets the time come from the crypto side, which follows s.now in
    // GivenClockReadingReplacesTheWallClock.
    TicketVerifyOptions options{.expectedEncryptionPublicKey = s.encryptionKey,
                                .now = std::nullopt,
                                .policyKey = s.service.publicKey};

    // Reads the fixture fields at call time, so tests change them before calling.
    ParticipationTicket verify(const Json& wire) {
        return ParticipationTicket::verify(wire, s.crypto, expectedDevice, expectedGroup, expectedEpoch,
                                           expectedKey, options);
    }

    std::string outcome(const Json& wire) {
        return test::failureMessage<FormatError>([&] { (void)verify(wire); });
    }

    // The change is applied before signing, so only the altered field can fail.
    Json withPayload(const std::function<void(Json&)>& change) {
        Json payload = s.ticketPayload();
        change(payload);
        return s.sign(kTicketLabel, payload);
    }
};

TEST_F(ParticipationTicketTest, VerifiesATicketSignedByAnIndependentImplementation) {
    // Signed with `openssl pkeyutl -sign -rawin` over "lumaret-participation-v1\n" + payload; the
    // device key's seed is 0x60..0x7f and its device ID the SHA-256 of its public key.
    const Json wire = {
        {"payload", "eyJ2IjoxLCJ0eXBlIjoicGFydGljaXBhdGlvbiIsImdyb3VwSWQiOiIzZjFjOWE1Mi04ZDdlLTRiMWEtOWMzZC0y"
                    "ZTVmNmE3YjhjOWQiLCJk"
                    "ZXZpY2VJZCI6ImFJbE5XUEdQTERUVW5yTDBzUkRnUXMwUE1WQ2szRGtrUFg5anZWbU1CNE0iLCJwdWJsaWNLZXki"
                    "OiJGMFZUdEZiZDM4YVFq"
                    "c3F4d1FILWFySWVLNm9HRjNsYmZVT21OSUtaUDlVIiwiZW5jcnlwdGlvblB1YmxpY0tleSI6ImdJR0NnNFNGaG9l"
                    "SWlZcUxqSTJPajVDUmtw"
                    "T1VsWmFYbUptYW01eWRucDgiLCJjbGllbnRCdWlsZCI6NywicHJvdG9jb2xWZXJzaW9uIjoyLCJwcml2YWN5RXBv"
                    "Y2giOjIsIm1pbkNsaWVu"
                    "dEJ1aWxkIjo3LCJwb2xpY3lSZXZpc2lvbiI6Mywia2V5RXBvY2giOjQsImlzc3VlZEF0IjoxNzY3MjI1NjAwMDAw"
                    "LCJleHBpcmVzQXQiOjE3"
                    "NjcyMjY1MDAwMDB9"},
        {"signature",
         "ICGX587ZlJtQ8FCrnm5yFjqM0YS2XwOD5X6GieXvDTXE92IuYYGvsT_IvEhkXOIXCkhQYLQ41WNXRBIrluwLDg"}};
    // Confirms the fixture device is the one the fixed wire was signed for.
    ASSERT_EQ(expectedDevice, "aIlNWPGPLDTUnrL0sRDgQs0PMVCk3DkkPX9jvVmMB4M");

    const ParticipationTicket ticket = verify(wire);
    EXPECT_EQ(ticket.groupId, s.groupId);
    EXPECT_EQ(ticket.deviceId, expectedDevice);
    EXPECT_EQ(ticket.publicKey, expectedKey);
    EXPECT_EQ(ticket.clientBuild, 7);
    EXPECT_EQ(ticket.keyEpoch, 4);
    EXPECT_EQ(ticket.policy, (ClientPolicy{7, 2, 2, 3, kIssuedAt, kIssuedAt + 900000}));
    // Forwarded to peers with the relay's exact bytes.
    EXPECT_EQ(ticket.toJson().dump(), wire.dump());
    // Fresh strictly before expiresAt = kIssuedAt + 900000: one unit earlier passes, the expiry
    // itself does not.
    EXPECT_TRUE(ticket.isFreshAt(kIssuedAt + 899999));
    EXPECT_FALSE(ticket.isFreshAt(kIssuedAt + 900000));
}

TEST_F(ParticipationTicketTest, SharesTheWireChecks) {
    const Json good = s.sign(kTicketLabel, s.ticketPayload());
    Json extra = good;
    extra["x"] = 1;
    Json padded = good;
    // Padding on the signature is refused as an encoding fault.
    padded["signature"] = good["signature"].get<std::string>() + "==";
    EXPECT_EQ(outcome(extra), "安全凭证格式无效");
    EXPECT_EQ(outcome(padded), "安全凭证编码无效");
    // signText signs the same payload under the policy label, so only the signature fails.
    EXPECT_EQ(outcome(s.signText("lumaret-policy-v1", good["payload"])), "安全凭证签名无效");
    // An empty policy key fails as an encoding fault before any signature check.
    options.policyKey = "";
    EXPECT_EQ(outcome(good), "安全凭证编码无效");
}

TEST_F(ParticipationTicketTest, ChecksInOrder) {
    // Second identity from a different seed, with a device ID and public key that belong together.
    const Identity other = s.crypto.identity(test::byteRange(0x10));
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    } cases[] = {
        {"valid", [](Json&) {}, test::kNoFailure},
        {"fifteenth key", [](Json& p) { p["extra"] = 1; }, "群参与凭证或密钥代次不匹配"},
        {"key missing", [](Json& p) { p.erase("keyEpoch"); }, "群参与凭证或密钥代次不匹配"},
        {"version 2", [](Json& p) { p["v"] = 2; }, "群参与凭证或密钥代次不匹配"},
        {"policy type", [](Json& p) { p["type"] = "policy"; }, "群参与凭证或密钥代次不匹配"},
        {"other group", [](Json& p) { p["groupId"] = "another"; }, "群参与凭证或密钥代次不匹配"},
        {"other key epoch", [](Json& p) { p["keyEpoch"] = 5; }, "群参与凭证或密钥代次不匹配"},
        {"key epoch as a real", [](Json& p) { p["keyEpoch"] = 4.0; }, "群参与凭证或密钥代次不匹配"},
        {"group checked before identity encoding",
         [](Json& p) {
             p["groupId"] = "another";
             p["deviceId"] = 1;
         },
         "群参与凭证或密钥代次不匹配"},
        {"device ID not text", [](Json& p) { p["deviceId"] = 1; }, "参与身份无效"},
        {"encryption key null", [](Json& p) { p["encryptionPublicKey"] = nullptr; }, "参与身份无效"},
        {"device ID padded", [](Json& p) { p["deviceId"] = p["deviceId"].get<std::string>() + "="; },
         "安全凭证编码无效"},
        {"public key of 31 bytes", [](Json& p) { p["publicKey"] = b64(Bytes(31, 2)); }, "安全凭证编码无效"},
        {"encoding checked in key order",
         [](Json& p) {
             p["deviceId"] = b64(Bytes(31, 2));
             p["encryptionPublicKey"] = 7;
         },
         "安全凭证编码无效"},
        {"ticket of another device",
         [&](Json& p) {
             p["deviceId"] = other.deviceId;
             p["publicKey"] = other.publicKey;
         },
         "群参与凭证身份不匹配"},
        {"other encryption key", [](Json& p) { p["encryptionPublicKey"] = b64(Bytes(32, 9)); },
         "群参与凭证身份不匹配"},
        {"identity checked before the policy fields",
         [](Json& p) {
             p["encryptionPublicKey"] = b64(Bytes(32, 9));
             p["clientBuild"] = 0;
         },
         "群参与凭证身份不匹配"},
        {"clientBuild 0", [](Json& p) { p["clientBuild"] = 0; }, "安全策略字段无效"},
        {"clientBuild 7.0", [](Json& p) { p["clientBuild"] = 7.0; }, "安全策略字段无效"},
        {"minClientBuild text", [](Json& p) { p["minClientBuild"] = "7"; }, "安全策略字段无效"},
        {"fields checked before times",
         [](Json& p) {
             p["clientBuild"] = 0;
             p["expiresAt"] = kIssuedAt;
         },
         "安全策略字段无效"},
        {"expired", [](Json& p) { p["expiresAt"] = kIssuedAt + 1000; },
         "安全凭证已过期或时间无效，请联网校准"},
        {"times checked before the build",
         [](Json& p) {
             p["clientBuild"] = 6;
             p["expiresAt"] = kIssuedAt + 1000;
         },
         "安全凭证已过期或时间无效，请联网校准"},
        {"build below the minimum", [](Json& p) { p["clientBuild"] = 6; }, "参与者版本过低"},
        {"build above the minimum", [](Json& p) { p["clientBuild"] = 8; }, test::kNoFailure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(withPayload(c.change)), c.expected) << c.name;
    }
}

TEST_F(ParticipationTicketTest, DeviceIdMustBeTheHashOfThePublicKey) {
    // Both texts equal what the verifier expects, but they do not belong together.
    const Identity other = s.crypto.identity(test::byteRange(0x10));
    // Expecting the other key lets the public key check pass on its own while the device ID stays
    // the signer's. Only the hash link between the two then fails.
    expectedKey = other.publicKey;
    EXPECT_EQ(outcome(withPayload([&](Json& p) { p["publicKey"] = other.publicKey; })),
              "群参与凭证身份不匹配");
}

TEST_F(ParticipationTicketTest, ExpectedKeyEpochBelowOneAlwaysFails) {
    expectedEpoch = 0;
    // A ticket carrying the very same epoch is still refused while the expected epoch is below 1.
    EXPECT_EQ(outcome(withPayload([](Json& p) { p["keyEpoch"] = 0; })), "群参与凭证或密钥代次不匹配");
    expectedEpoch = -4;
    EXPECT_EQ(outcome(withPayload([](Json& p) { p["keyEpoch"] = -4; })), "群参与凭证或密钥代次不匹配");
}

TEST_F(ParticipationTicketTest, EncryptionKeyIsComparedOnlyWhenExpected) {
    const Json wire = withPayload([](Json& p) { p["encryptionPublicKey"] = b64(Bytes(32, 9)); });
    EXPECT_EQ(outcome(wire), "群参与凭证身份不匹配");
    // With no expected key, the encryption key is not compared at all.
    options.expectedEncryptionPublicKey.reset();
    EXPECT_EQ(outcome(wire), test::kNoFailure);
}

TEST_F(ParticipationTicketTest, GivenClockReadingReplacesTheWallClock) {
    const Json wire = s.sign(kTicketLabel, s.ticketPayload());
    s.now = kIssuedAt + 900000; // the wall clock says expired
    EXPECT_EQ(outcome(wire), "安全凭证已过期或时间无效，请联网校准");
    // A given reading overrides the crypto clock in both directions.
    options.now = kIssuedAt + 899999;
    EXPECT_EQ(outcome(wire), test::kNoFailure);
    // Readings up to 30000 before issuedAt are accepted and 30001 before is not, so a clock that
    // far behind the issuer is tolerated.
    options.now = kIssuedAt - 30001;
    EXPECT_EQ(outcome(wire), "安全凭证已过期或时间无效，请联网校准");
    options.now = kIssuedAt - 30000;
    EXPECT_EQ(outcome(wire), test::kNoFailure);
}

} // namespace
} // namespace lumaret
