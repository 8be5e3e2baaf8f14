#pragma once

#include "json.h"

#include <build_settings.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaret {

inline constexpr const char* kCredentialFormatInvalid = "安全凭证格式无效";
inline constexpr const char* kCredentialEncodingInvalid = "安全凭证编码无效";
inline constexpr const char* kCredentialSignatureInvalid = "安全凭证签名无效";
inline constexpr const char* kPolicyFormatInvalid = "安全策略格式无效";
inline constexpr const char* kPolicyFieldInvalid = "安全策略字段无效";
inline constexpr const char* kCredentialTimeInvalid = "安全凭证已过期或时间无效，请联网校准";
inline constexpr const char* kTicketGroupMismatch = "群参与凭证或密钥代次不匹配";
inline constexpr const char* kParticipantIdentityInvalid = "参与身份无效";
inline constexpr const char* kTicketIdentityMismatch = "群参与凭证身份不匹配";
inline constexpr const char* kParticipantBuildTooOld = "参与者版本过低";

// Longest validity of a signed statement, and how far its issue time may lie ahead of the local
// clock.
inline constexpr std::int64_t kMaxCredentialLifetimeMs = 900000;
inline constexpr std::int64_t kAllowedClockSkewMs = 30000;

// The relay's Ed25519 key that signs policies and tickets, from the build settings.
inline constexpr std::string_view kBuiltInPolicyKey = settings::kPolicyPublicKey;

// Which clients may take part, as the relay signed it. Built only from a verified payload.
struct ClientPolicy {
    std::int64_t minClientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
    std::int64_t policyRevision = 0;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;

    // Reads the six integers in this order; the first that fails raises
    // FormatError(kPolicyFieldInvalid).
    static ClientPolicy fromJson(const Json& payload);
    Json toJson() const;
    bool isFreshAt(std::int64_t nowMs) const;

    // A JSON integer from 1 to 2^53 - 1, else FormatError(kPolicyFieldInvalid).
    static std::int64_t _integer(const Json& payload, std::string_view key);
    // Raises FormatError(kCredentialTimeInvalid) unless the times pass isFreshAt's test.
    static void _validateTimes(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t nowMs);

    bool operator==(const ClientPolicy&) const = default;
};

// The checked parts of a signed wire object {"payload", "signature"}.
struct SignedWire {
    std::string payload;
    std::string signature;
    Json object;
};

class CryptoService;

// The checks shared by policies and tickets, in order: shape, key and signature encoding,
// canonical payload, signature over label + "\n" + payload, payload a JSON object.
SignedWire _verifyWire(const Json& wire, std::string_view label, const CryptoService& crypto,
                       std::string_view policyKey);

} // namespace lumaret
