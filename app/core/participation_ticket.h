#pragma once

#include "client_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

class CryptoService;

// The named arguments of ParticipationTicket::verify.
struct TicketVerifyOptions {
    // Compared when given (the own ticket); a peer's ticket is checked without it.
    std::optional<std::string> expectedEncryptionPublicKey;
    // The verifier's clock reading; the crypto service's wall clock when absent.
    std::optional<std::int64_t> now;
    // Held by value: a view would dangle when given a temporary.
    std::string policyKey{kBuiltInPolicyKey};
};

// The relay's statement that one device, with these keys, may take part in one group at one key
// epoch. Built only by verify.
struct ParticipationTicket {
    static constexpr std::string_view kLabel = "lumaret-participation-v1";

    std::string payload;
    std::string signature;
    std::string groupId;
    std::string deviceId;
    std::string publicKey;
    std::int64_t clientBuild = 0;
    std::int64_t keyEpoch = 0;
    ClientPolicy policy;

    // Every refusal is a FormatError with its user-facing text; the checks run in a fixed order
    // so the first fault decides the text.
    static ParticipationTicket verify(const Json& wire, const CryptoService& crypto,
                                      const std::string& expectedDeviceId, const std::string& expectedGroupId,
                                      std::int64_t expectedKeyEpoch, const std::string& expectedPublicKey,
                                      const TicketVerifyOptions& options = {});

    bool isFreshAt(std::int64_t nowMs) const { return policy.isFreshAt(nowMs); }
    // The relay's signed texts, unchanged, so a forwarded ticket keeps its signature valid.
    Json toJson() const;
};

} // namespace lumaret
