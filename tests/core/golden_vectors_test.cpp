// The client's texts, signatures and ciphertexts against vectors made by an independent
// implementation (tools/golden/make_vectors.mjs, Node's crypto). A fault in a signing or
// associated-data text fails here even when sealing and opening agree with each other.
#include "core/base64.h"
#include "core/crypto_service.h"
#include "support/golden.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using test::goldenVectors;

// A short alias so each lookup below reads v()[...].
const Json& v() {
    return goldenVectors();
}

// Public keys and device IDs derived from the seeds must equal the vectors, and so must the
// encryption public key.
TEST(GoldenVectors, IdentitiesFromSeeds) {
    CryptoService crypto;
    for (const char* who : {"sender", "recipient"}) {
        SCOPED_TRACE(who);
        const Identity id = crypto.identity(unb64(v()[who]["seed"].get<std::string>()));
        EXPECT_EQ(id.publicKey, v()[who]["publicKey"]);
        EXPECT_EQ(id.deviceId, v()[who]["deviceId"]);
    }
    const EncryptionIdentity enc =
        crypto.encryptionIdentity(unb64(v()["recipient"]["encryptionSeed"].get<std::string>()));
    EXPECT_EQ(enc.encryptionPublicKey, v()["recipient"]["encryptionPublicKey"]);
}

// For both envelope versions, the AAD and signing texts and the serialized wire must match the
// vectors byte for byte; comparing dump() also checks field order.
TEST(GoldenVectors, EnvelopesReproduceAndOpen) {
    CryptoService crypto;
    const Identity sender = crypto.identity(unb64(v()["sender"]["seed"].get<std::string>()));
    const Bytes groupKey = unb64(v()["groupKey"].get<std::string>());
    for (const char* name : {"envelopeV1", "envelopeV2"}) {
        SCOPED_TRACE(name);
        const Json& vec = v()[name];
        const Envelope e = Envelope::fromJson(vec["wire"]);

        EXPECT_EQ(e.aad(), vec["aad"]);
        EXPECT_EQ(e.signingText(), vec["signingText"]);
        EXPECT_EQ(e.toJson().dump(), vec["wire"].dump());

        // Sealing the same payload text with the same nonce gives the same bytes.
        const Bytes sealed = CryptoService::aesGcmSeal(
            groupKey, unb64(e.nonce), asBytes(vec["payloadText"].get<std::string>()), asBytes(e.aad()));
        // Sealing the same key, nonce, plaintext and AAD again must give the same ciphertext.
        // Signing the same text must also repeat the vector's signature exactly.
        EXPECT_EQ(b64(sealed), e.ciphertext);
        EXPECT_EQ(crypto.sign(sender, e.signingText()), e.signature);

        const Json payload = crypto.decrypt(e, groupKey, sender.publicKey, v()["groupId"].get<std::string>());
        EXPECT_EQ(compactJson(payload), vec["payloadText"]);
    }
}

// The context and signing text are built per group ID, so both are checked against the vectors for
// this group before the unwrap.
TEST(GoldenVectors, WrappedGroupKeyUnwrapsAndReproduces) {
    CryptoService crypto;
    const Identity owner = crypto.identity(unb64(v()["sender"]["seed"].get<std::string>()));
    const Identity recipient = crypto.identity(unb64(v()["recipient"]["seed"].get<std::string>()));
    const EncryptionIdentity enc =
        crypto.encryptionIdentity(unb64(v()["recipient"]["encryptionSeed"].get<std::string>()));
    const std::string groupId = v()["groupId"];
    const WrappedGroupKey wrapped = WrappedGroupKey::fromJson(v()["wrappedKey"]["wire"]);

    EXPECT_EQ(wrapped.context(groupId), v()["wrappedKey"]["context"]);
    EXPECT_EQ(wrapped.signingText(groupId), v()["wrappedKey"]["signingText"]);
    EXPECT_EQ(crypto.sign(owner, wrapped.signingText(groupId)), wrapped.signature);
    EXPECT_EQ(wrapped.toJson().dump(), v()["wrappedKey"]["wire"].dump());

    // Unwrapping only succeeds when key agreement, HKDF and the context all match Node's.
    const SecretBytes key =
        crypto.unwrapGroupKey(enc, owner.deviceId, groupId, owner.publicKey, recipient, wrapped);
    EXPECT_EQ(b64(key), v()["groupKey"]);
}

// Pins the hash of a request body and of an empty body, then signs the vector's signing text and
// verifies the result.
TEST(GoldenVectors, SignedRequest) {
    CryptoService crypto;
    const Identity sender = crypto.identity(unb64(v()["sender"]["seed"].get<std::string>()));
    const Json& r = v()["request"];
    EXPECT_EQ(crypto.hash(asBytes(r["body"].get<std::string>())), r["bodyHash"]);
    EXPECT_EQ(crypto.hash({}), r["emptyBodyHash"]);
    EXPECT_EQ(crypto.sign(sender, r["signingText"].get<std::string>()), r["signature"]);
    EXPECT_TRUE(crypto.verify(sender.publicKey, r["signingText"].get<std::string>(),
                              r["signature"].get<std::string>()));
}

TEST(GoldenVectors, ServiceStatementsVerify) {
    CryptoService crypto;
    const std::string serviceKey = v()["service"]["publicKey"];
    const std::pair<const char*, const char*> statements[] = {{"policy", "lumaret-policy-v1"},
                                                              {"ticket", "lumaret-participation-v1"}};
    // The signed text is the label, a newline, then the payload's Base64 text as it appears on the
    // wire.
    for (const auto& [name, label] : statements) {
        SCOPED_TRACE(name);
        const Json& wire = v()[name]["wire"];
        const std::string payload = wire["payload"];
        EXPECT_TRUE(crypto.verify(serviceKey, std::string(label) + "\n" + payload,
                                  wire["signature"].get<std::string>()));
        // The payload is the Base64 of the compact JSON text, as sent.
        EXPECT_EQ(parseJson(toText(unb64(payload))), v()[name]["payloadObject"]);
    }
}

} // namespace
} // namespace lumaret
