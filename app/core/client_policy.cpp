/*
 * Reads and checks relay-signed statements. _verifyWire takes a {"payload", "signature"} object
 * through shape, encoding, canonical-payload and Ed25519 checks before parsing the decoded payload
 * as JSON; ClientPolicy::fromJson then reads its integer fields from that object, and isFreshAt
 * and _validateTimes judge issue and expiry times against a given clock.
 */
#include "client_policy.h"

#include "base64.h"
#include "crypto_service.h"
#include "errors.h"

namespace lumaret {

namespace {

constexpr std::size_t kMaxPayloadLength = 8192;

// Length in UTF-16 code units, the unit in which wire-text limits are counted.
std::size_t utf16Length(std::string_view text) {
    std::size_t length = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing; a lead byte of 0xF0 or more starts a 4-byte
        // sequence, a surrogate pair in UTF-16. Example: "a", "é" and an emoji give 1 + 1 + 2 = 4.
        if ((b & 0xC0) != 0x80) {
            length += b >= 0xF0 ? 2 : 1;
        }
    }
    return length;
}

} // namespace

std::int64_t ClientPolicy::_integer(const Json& payload, std::string_view key) {
    const auto it = payload.find(key);
    // A missing key, a non-integer and a value outside 1 to kMaxSafeInteger all raise the same
    // error.
    const auto value = it == payload.end() ? std::nullopt : jsonInteger(*it, 1, kMaxSafeInteger);
    if (!value) {
        throw FormatError(kPolicyFieldInvalid);
    }
    return *value;
}

ClientPolicy ClientPolicy::fromJson(const Json& payload) {
    if (!payload.is_object()) {
        throw FormatError(kPolicyFieldInvalid);
    }
    ClientPolicy policy;
    policy.minClientBuild = _integer(payload, "minClientBuild");
    policy.protocolVersion = _integer(payload, "protocolVersion");
    policy.privacyEpoch = _integer(payload, "privacyEpoch");
    policy.policyRevision = _integer(payload, "policyRevision");
    policy.issuedAt = _integer(payload, "issuedAt");
    policy.expiresAt = _integer(payload, "expiresAt");
    return policy;
}

Json ClientPolicy::toJson() const {
    // "v" and "type" are written here but fromJson does not read them.
    return Json{{"v", 1},
                {"type", "policy"},
                {"minClientBuild", minClientBuild},
                {"protocolVersion", protocolVersion},
                {"privacyEpoch", privacyEpoch},
                {"policyRevision", policyRevision},
                {"issuedAt", issuedAt},
                {"expiresAt", expiresAt}};
}

bool ClientPolicy::isFreshAt(std::int64_t nowMs) const {
    // Example: issuedAt 1000 and expiresAt 901000 is the longest lifetime allowed, fresh for nowMs
    // from -29000 to 900999.
    return issuedAt <= nowMs + kAllowedClockSkewMs && nowMs < expiresAt && issuedAt < expiresAt &&
           expiresAt - issuedAt <= kMaxCredentialLifetimeMs;
}

void ClientPolicy::_validateTimes(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t nowMs) {
    // A scratch policy with only the two times set, so the test is exactly isFreshAt's.
    ClientPolicy times;
    times.issuedAt = issuedAt;
    times.expiresAt = expiresAt;
    if (!times.isFreshAt(nowMs)) {
        throw FormatError(kCredentialTimeInvalid);
    }
}

SignedWire _verifyWire(const Json& wire, std::string_view label, const CryptoService& crypto,
                       std::string_view policyKey) {
    const std::string* payload = textMember(wire, "payload");
    const std::string* signature = textMember(wire, "signature");
    // wire.size() != 2 refuses any extra member.
    if (!wire.is_object() || wire.size() != 2 || payload == nullptr || signature == nullptr ||
        utf16Length(*payload) > kMaxPayloadLength) {
        throw FormatError(kCredentialFormatInvalid);
    }
    // Both need the exact unpadded URL-safe text of the right length: 32 bytes for the key, 64 for
    // the signature.
    if (!canonicalBytes(policyKey, 32) || !canonicalBytes(*signature, 64)) {
        throw FormatError(kCredentialEncodingInvalid);
    }
    // Text that is not Base64 at all fails here with the decoder's own error.
    const Bytes payloadBytes = unb64(*payload);
    // A payload that decodes but is not its own canonical text is refused before the signature
    // check.
    if (b64(payloadBytes) != *payload) {
        throw FormatError(kCredentialSignatureInvalid);
    }
    std::string signedText;
    signedText.reserve(label.size() + 1 + payload->size());
    // The label keeps statement kinds apart: a payload signed under one label fails under another.
    // The signature covers the Base64 text, not the decoded bytes.
    signedText.append(label).append("\n").append(*payload);
    if (!crypto.verify(policyKey, signedText, *signature)) {
        throw FormatError(kCredentialSignatureInvalid);
    }
    Json object = parseJson(toText(payloadBytes));
    if (!object.is_object()) {
        throw FormatError(kCredentialFormatInvalid);
    }
    return SignedWire{*payload, *signature, std::move(object)};
}

} // namespace lumaret
