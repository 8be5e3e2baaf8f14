/*
 * Checks a relay-signed participation ticket and builds a ParticipationTicket from it. verify
 * hands the wire, kLabel and the policy key to _verifyWire, whose result supplies the payload
 * object and the signed texts. It then checks, in order, the exact member set, version, type,
 * group and key epoch, then the three identity keys, then the policy times and build floor. Each
 * stage throws its own FormatError text, so the first stage that fails names the fault. toJson
 * returns the kept texts unchanged.
 */
#include "participation_ticket.h"

#include "base64.h"
#include "crypto_service.h"
#include "errors.h"

namespace lumaret {

namespace {

// The exact member set of a ticket payload: all fourteen must be present and nothing else, so
// adding or dropping a name here changes which tickets verify.
constexpr const char* kTicketKeys[] = {"v",
                                       "type",
                                       "groupId",
                                       "deviceId",
                                       "publicKey",
                                       "encryptionPublicKey",
                                       "clientBuild",
                                       "protocolVersion",
                                       "privacyEpoch",
                                       "minClientBuild",
                                       "policyRevision",
                                       "keyEpoch",
                                       "issuedAt",
                                       "expiresAt"};

} // namespace

ParticipationTicket ParticipationTicket::verify(const Json& wire, const CryptoService& crypto,
                                                const std::string& expectedDeviceId,
                                                const std::string& expectedGroupId,
                                                std::int64_t expectedKeyEpoch,
                                                const std::string& expectedPublicKey,
                                                const TicketVerifyOptions& options) {
    SignedWire checked = _verifyWire(wire, kLabel, crypto, options.policyKey);
    const Json& payload = checked.object;

    // Equal size plus every listed key present means no extra members. A non-object also fails,
    // because contains finds nothing in it.
    bool shapeOk = payload.size() == std::size(kTicketKeys);
    for (const char* key : kTicketKeys) {
        shapeOk = shapeOk && payload.contains(key);
    }
    const std::string* type = textMember(payload, "type");
    const std::string* groupId = textMember(payload, "groupId");
    // keyEpoch is indexed only once shapeOk proves it exists, because indexing a const object at a
    // missing key is not allowed. A value outside [1, 2^53 - 1], or one not written as a JSON
    // integer, becomes nullopt and fails the comparison.
    const auto keyEpoch = shapeOk ? jsonInteger(payload["keyEpoch"], 1, kMaxSafeInteger) : std::nullopt;
    // Faults of shape, version, type, group and epoch all give the one group-mismatch text.
    if (!shapeOk || !versionIs(payload, 1) || type == nullptr || *type != "participation" ||
        groupId == nullptr || *groupId != expectedGroupId || expectedKeyEpoch < 1 ||
        keyEpoch != expectedKeyEpoch) {
        throw FormatError(kTicketGroupMismatch);
    }

    const char* const identityKeys[] = {"deviceId", "publicKey", "encryptionPublicKey"};
    const std::string* identity[3] = {};
    Bytes publicKeyBytes;
    // Each identity member must be text that canonicalBytes turns into 32 bytes. Within this loop
    // a missing member is reported before the encoding of any later member is checked. Only the
    // public key's bytes are kept, for hashing.
    for (std::size_t i = 0; i < 3; ++i) {
        identity[i] = textMember(payload, identityKeys[i]);
        if (identity[i] == nullptr) {
            throw FormatError(kParticipantIdentityInvalid);
        }
        auto bytes = canonicalBytes(*identity[i], 32);
        if (!bytes) {
            throw FormatError(kCredentialEncodingInvalid);
        }
        if (i == 1) {
            publicKeyBytes = std::move(*bytes);
        }
    }
    const std::string& deviceId = *identity[0];
    const std::string& publicKey = *identity[1];
    const std::string& encryptionPublicKey = *identity[2];
    // The device ID must be the hash of the public key, which binds the ID to that key. The
    // encryption key is compared only when the caller supplies one.
    if (deviceId != expectedDeviceId || publicKey != expectedPublicKey ||
        (options.expectedEncryptionPublicKey &&
         encryptionPublicKey != *options.expectedEncryptionPublicKey) ||
        crypto.hash(publicKeyBytes) != deviceId) {
        throw FormatError(kTicketIdentityMismatch);
    }

    ParticipationTicket ticket;
    ticket.policy = ClientPolicy::fromJson(payload);
    ticket.clientBuild = ClientPolicy::_integer(payload, "clientBuild");
    // Times are checked before the build floor, so a ticket that fails both gets whatever
    // _validateTimes raises.
    ClientPolicy::_validateTimes(ticket.policy.issuedAt, ticket.policy.expiresAt,
                                 options.now ? *options.now : crypto.nowMs());
    if (ticket.clientBuild < ticket.policy.minClientBuild) {
        throw FormatError(kParticipantBuildTooOld);
    }
    ticket.payload = std::move(checked.payload);
    ticket.signature = std::move(checked.signature);
    ticket.groupId = *groupId;
    ticket.deviceId = deviceId;
    ticket.publicKey = publicKey;
    ticket.keyEpoch = expectedKeyEpoch;
    return ticket;
}

Json ParticipationTicket::toJson() const {
    return Json{{"payload", payload}, {"signature", signature}};
}

} // namespace lumaret
