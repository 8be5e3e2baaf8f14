#pragma once

#include "client_policy.h"

#include <string>
#include <string_view>

namespace lumaret {

class CryptoService;

// The participation policy exactly as the relay signed it. Built only by verify.
struct SignedPolicy {
    static constexpr std::string_view kLabel = "lumaret-policy-v1";

    std::string payload;
    std::string signature;
    ClientPolicy policy;

    // Checks the wire object, the eight payload keys, the integers and the times against the
    // crypto service's wall clock; every refusal is a FormatError with its user-facing text.
    static SignedPolicy verify(const Json& wire, const CryptoService& crypto,
                               std::string_view policyKey = kBuiltInPolicyKey);
    // The received texts, unchanged.
    Json toJson() const;
};

} // namespace lumaret
