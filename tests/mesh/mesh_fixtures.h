#pragma once

// Devices, a group and participation tickets signed with a test service key, as the relay
// issues them.

#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/records.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lumaret::test {

struct TicketTerms {
    std::string groupId;
    std::int64_t keyEpoch = 4;
    std::int64_t policyRevision = 3;
    std::int64_t minClientBuild = 7;
    std::int64_t clientBuild = 7;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    std::int64_t protocolVersion = 2;
    std::int64_t privacyEpoch = 2;
};

struct TicketIssuer {
    CryptoService crypto;
    Identity service = crypto.identity(crypto.randomBytes(32));
    std::string encryptionKey = b64(crypto.randomBytes(32));

    const std::string& policyKey() const { return service.publicKey; }

    Json wire(const Identity& device, const TicketTerms& terms) const {
        const Json payload{{"v", 1},
                           {"type", "participation"},
                           {"groupId", terms.groupId},
                           {"deviceId", device.deviceId},
                           {"publicKey", device.publicKey},
                           {"encryptionPublicKey", encryptionKey},
                           {"clientBuild", terms.clientBuild},
                           {"protocolVersion", terms.protocolVersion},
                           {"privacyEpoch", terms.privacyEpoch},
                           {"minClientBuild", terms.minClientBuild},
                           {"policyRevision", terms.policyRevision},
                           {"keyEpoch", terms.keyEpoch},
                           {"issuedAt", terms.issuedAt},
                           {"expiresAt", terms.expiresAt}};
        const std::string text = b64(asBytes(compactJson(payload)));
        return Json{
            {"payload", text},
            {"signature", crypto.sign(service, std::string(ParticipationTicket::kLabel) + "\n" + text)}};
    }

    ParticipationTicket ticket(const Identity& device, const TicketTerms& terms, std::int64_t now) const {
        TicketVerifyOptions options;
        options.now = now;
        options.policyKey = policyKey();
        return ParticipationTicket::verify(wire(device, terms), crypto, device.deviceId, terms.groupId,
                                           terms.keyEpoch, device.publicKey, options);
    }
};

inline Group meshGroup(const std::string& groupId, std::int64_t keyEpoch = 4) {
    Group group;
    group.groupId = groupId;
    group.server = "https://127.0.0.1:1";
    group.name = "网状";
    group.ownerId = "owner";
    group.keyEpoch = keyEpoch;
    group.protocolVersion = 2;
    group.privacyEpoch = 2;
    group.minClientBuild = 7;
    return group;
}

} // namespace lumaret::test
