/*
 * Accepts a participation policy signed by the relay. The generic signed-wire check runs first,
 * then the payload's exact key set, version and "policy" type, then ClientPolicy parsing and its
 * time-window check against the crypto service's clock. Only after all of these pass are the
 * received payload and signature texts kept, so toJson returns them unchanged.
 */
#include "signed_policy.h"

#include "crypto_service.h"
#include "errors.h"

namespace lumaret {

namespace {

constexpr const char* kPolicyKeys[] = {
    "v",        "type",     "minClientBuild", "protocolVersion", "privacyEpoch", "policyRevision",
    "issuedAt", "expiresAt"};

} // namespace

SignedPolicy SignedPolicy::verify(const Json& wire, const CryptoService& crypto, std::string_view policyKey) {
    SignedWire checked = _verifyWire(wire, kLabel, crypto, policyKey);
    const Json& payload = checked.object;
    // A size equal to the list and every listed key present means exactly the eight keys.
    bool shapeOk = payload.size() == std::size(kPolicyKeys);
    for (const char* key : kPolicyKeys) {
        shapeOk = shapeOk && payload.contains(key);
    }
    const std::string* type = textMember(payload, "type");
    if (!shapeOk || !versionIs(payload, 1) || type == nullptr || *type != "policy") {
        throw FormatError(kPolicyFormatInvalid);
    }
    SignedPolicy result;
    result.policy = ClientPolicy::fromJson(payload);
    ClientPolicy::_validateTimes(result.policy.issuedAt, result.policy.expiresAt, crypto.nowMs());
    result.payload = std::move(checked.payload);
    result.signature = std::move(checked.signature);
    return result;
}

Json SignedPolicy::toJson() const {
    return Json{{"payload", payload}, {"signature", signature}};
}

} // namespace lumaret
