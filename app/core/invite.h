#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumaret {

// A parsed invitation: everything a new member needs to enter a group. The code that carries it
// holds the group key and the invitation secret in the clear, so it is shared privately.
struct Invite {
    std::string server; // normalised service address
    std::string groupId;
    std::string name;
    std::string inviteId;
    std::string secret;   // b64 of the 32-byte invitation secret
    std::string groupKey; // b64 of the 32-byte group key of keyEpoch
    std::int64_t expiresAt = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t minClientBuild = 0;

    // Turns the "server" text of a code into the canonical service address (normalizeServer).
    using ServerNormalizer = std::function<std::string(const std::string&)>;

    // "tarnwick://join#" + b64 of the compact JSON form.
    std::string encode() const;

    // The code to share: the byte-packed compact form when keyEpoch is above 0 and both IDs are
    // lower case, else the bare Base64 JSON form. `defaultServer` is the default service endpoint,
    // which the compact form writes as a flag instead of the address.
    std::string encodeCompact() const;
    std::string encodeCompact(std::string_view defaultServer) const;

    // Reads a pasted code of either form, or a "tarnwick://join#…" link. Every refusal is a
    // FormatError with the message the join screen shows.
    static Invite parse(std::string_view text, const ServerNormalizer& normalize);
    static Invite parse(std::string_view text, const ServerNormalizer& normalize, std::int64_t nowMs,
                        std::string_view defaultServer);

    // Secret and key compare by their decoded bytes: the same invitation pasted in either Base64
    // alphabet, padded or not, or re-shared in the compact form is the same invitation.
    bool operator==(const Invite& other) const;

    // True when `groupKey` decodes to the same bytes as `key` (Base64 of either alphabet).
    bool hasGroupKey(std::string_view key) const;
};

// Longest pasted code accepted, in UTF-16 code units.
inline constexpr std::size_t kMaxInviteTextLength = 8192;
// Longest explicit service address of a compact code, in UTF-8 bytes.
inline constexpr std::size_t kMaxInviteServerBytes = 2048;
// The name of a group joined with a compact code, which carries none.
inline constexpr const char* kCompactInviteName = "邀请的群聊";

} // namespace lumaret
