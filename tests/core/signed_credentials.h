/*
 * Produces signed policy and participation-ticket wire objects for tests. CredentialSigner gives
 * its CryptoService a clock that reads the `now` member, so a test moves verification time by
 * assigning now. The service and device identities and the encryption key are derived from
 * byteRange seeds. sign encodes compact JSON as Base64 and passes it to signText, which signs the
 * label, a line feed and that exact text.
 */
#pragma once

// Builds policies and tickets signed with a test service key, the way the relay does.

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/json.h"

#include <cstdint>
#include <string>

namespace lumaret::test {

// The 32 bytes count up from first, wrapping past 0xFF through the cast; 0x40 gives 0x40 to 0x5F.
inline Bytes byteRange(std::uint8_t first) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t kIssuedAt = 1767225600000;

struct CredentialSigner {
    std::int64_t now = kIssuedAt + 1000;
    // The clock captures this, so a copy of the signer would keep reading the original's now; now
    // is declared first because crypto's clock reads it and the identities below call crypto.
    CryptoService crypto{[this] { return now; }};
    Identity service = crypto.identity(byteRange(0x40));
    Identity device = crypto.identity(byteRange(0x60));
    std::string encryptionKey = b64(byteRange(0x80));
    std::string groupId = "3f1c9a52-8d7e-4b1a-9c3d-2e5f6a7b8c9d";

    // The wire object for an exact payload text.
    Json signText(const std::string& label, const std::string& payload, const Identity* key = nullptr) const {
        // key defaults to the service identity; other identities are passed in to produce
        // signatures a verifier must refuse.
        return Json{{"payload", payload},
                    {"signature", crypto.sign(key ? *key : service, label + "\n" + payload)}};
    }
    Json sign(const std::string& label, const Json& payload) const {
        return signText(label, b64(asBytes(compactJson(payload))));
    }

    Json policyPayload() const {
        return Json{{"v", 1},
                    {"type", "policy"},
                    {"minClientBuild", 7},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"policyRevision", 3},
                    {"issuedAt", kIssuedAt},
                    {"expiresAt", kIssuedAt + 900000}};
    }

    Json ticketPayload() const {
        return Json{{"v", 1},
                    {"type", "participation"},
                    {"groupId", groupId},
                    {"deviceId", device.deviceId},
                    {"publicKey", device.publicKey},
                    {"encryptionPublicKey", encryptionKey},
                    {"clientBuild", 7},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"minClientBuild", 7},
                    {"policyRevision", 3},
                    {"keyEpoch", 4},
                    {"issuedAt", kIssuedAt},
                    {"expiresAt", kIssuedAt + 900000}};
    }
};

} // namespace lumaret::test
