#include "core/crypto_service.h"
#include "core/participation_ticket.h"
#include "core/signed_policy.h"
#include "support/golden.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// The policy and ticket that Node's crypto signed with the relay's key: the verifiers accept
// the second implementation's bytes inside their window and refuse them after it.
TEST(CredentialGolden, NodeSignedPolicyAndTicketVerify) {
    const Json& v = test::goldenVectors();
    const std::string serviceKey = v["service"]["publicKey"];
    const Json& policyPayload = v["policy"]["payloadObject"];
    const std::int64_t issuedAt = policyPayload["issuedAt"];
    std::int64_t now = issuedAt + 1;
    const CryptoService crypto([&] { return now; });

    const SignedPolicy policy = SignedPolicy::verify(v["policy"]["wire"], crypto, serviceKey);
    EXPECT_EQ(policy.policy.toJson(), policyPayload);
    EXPECT_EQ(policy.toJson(), v["policy"]["wire"]);

    const Json& ticketPayload = v["ticket"]["payloadObject"];
    const ParticipationTicket ticket = ParticipationTicket::verify(
        v["ticket"]["wire"], crypto, v["sender"]["deviceId"], ticketPayload["groupId"],
        ticketPayload["keyEpoch"], v["sender"]["publicKey"],
        {.expectedEncryptionPublicKey = ticketPayload["encryptionPublicKey"].get<std::string>(),
         .now = std::nullopt,
         .policyKey = serviceKey});
    EXPECT_EQ(ticket.keyEpoch, ticketPayload["keyEpoch"]);
    EXPECT_EQ(ticket.toJson(), v["ticket"]["wire"]);

    now = policyPayload["expiresAt"];
    EXPECT_THROW(SignedPolicy::verify(v["policy"]["wire"], crypto, serviceKey), FormatError);
}

} // namespace
} // namespace lumaret
