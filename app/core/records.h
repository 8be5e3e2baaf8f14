#pragma once

#include "bytes.h"
#include "errors.h"
#include "json.h"
#include "reaction_summary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// One joined group. `server` is the normalised service address and never comes from the JSON.
struct Group {
    std::string groupId;
    std::string server;
    std::string name;
    std::string ownerId;
    std::int64_t createdAt = 0;
    std::int64_t lastSeq = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t minClientBuild = 0;

    // Lenient reader for the service's listings and database rows; a missing or non-text
    // groupId, name or ownerId raises TypeError.
    static Group fromJson(const Json& json, std::string server);
    Json toJson() const;
    std::string storageId() const { return server + "|" + groupId; }

    bool operator==(const Group&) const = default;
};

// One member of a group as the service lists it.
struct Member {
    std::string deviceId;
    std::string publicKey;
    std::string displayName;
    std::optional<std::string> encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t grantedKeyEpoch = 0;

    static Member fromJson(const Json& json);
    Json toJson() const;

    bool operator==(const Member&) const = default;
};

// The sealed unit of one message. Texts are kept exactly as received: the signing text is built
// from them.
struct Envelope {
    // The longest ciphertext text a reader accepts.
    static constexpr std::size_t kMaxCiphertextChars = 12000;

    std::string groupId;
    std::string messageId;
    std::string senderId;
    std::string nonce;
    std::string ciphertext;
    std::string signature;
    std::int64_t keyEpoch = 0;

    int version() const { return keyEpoch != 0 ? 2 : 1; }
    static Envelope fromJson(const Json& json);
    Json toJson() const;
    std::string aad() const;
    std::string signingText() const;
    Envelope withSignature(std::string newSignature) const;

    bool operator==(const Envelope&) const = default;
};

inline constexpr const char* kVoiceFormat = "wav_pcm16_16000_mono";

// Description of one encrypted voice object inside a voice message.
struct VoiceAttachment {
    std::string mediaId;
    std::string key;
    std::string nonce;
    std::string sha256;
    std::int64_t byteLength = 0;
    std::int64_t durationMs = 0;

    static VoiceAttachment fromJson(const Json& json);
    Json toJson() const;

    bool operator==(const VoiceAttachment&) const = default;
};

// One group key sealed for one recipient and signed by the sender. The group ID is never part
// of the record: both sides supply it.
struct WrappedGroupKey {
    std::int64_t keyEpoch = 0;
    std::string senderId;
    std::string recipientId;
    std::string recipientKey;
    std::string ephemeralKey;
    std::string nonce;
    std::string ciphertext;
    std::string signature;

    static WrappedGroupKey fromJson(const Json& json);
    Json toJson() const;
    std::string context(const std::string& groupId) const;
    std::string signingText(const std::string& groupId) const;
    WrappedGroupKey withSignature(std::string newSignature) const;

    bool operator==(const WrappedGroupKey&) const = default;
};

// The device's Ed25519 signing identity. Built only by CryptoService::identity.
struct Identity {
    SecretBytes seed;
    std::string publicKey;
    std::string deviceId;
};

// The device's X25519 key-distribution identity. Built only by CryptoService::encryptionIdentity.
struct EncryptionIdentity {
    SecretBytes seed;
    std::string encryptionPublicKey;
};

// One message ready for display.
struct ChatMessage {
    std::vector<ReactionSummary> reactions;
    std::optional<VoiceAttachment> voice;
    bool expiredAlias = false;
    Envelope envelope;
    std::string text;
    std::optional<std::string> senderName;
    std::int64_t createdAt = 0;
    std::string state;
    // Given anew each time the engine puts this message into a shown list or changes it there, and
    // never given twice in the process: two messages with the same nonzero revision show the same.
    // 0 (a message made elsewhere) says nothing, and the views compare its fields.
    std::uint64_t revision = 0;

    // The sender label the views show.
    std::string temporarySenderId() const;
};

// "旧ID·" and the first six characters of the device ID in upper case: the label of senders
// from before temporary IDs.
std::string legacySenderLabel(const std::string& deviceId);

// The canonical form of a service address: "https://", the lower-case host, ":port" unless 443.
std::string normalizeServer(const std::string& input);

// The example shown when a service address is incomplete.
inline constexpr const char* kExampleServiceAddress = "https://relay.example.com";

// Key-store and file names derived from a group's storage ID.
std::string groupKeyName(const std::string& storageId, std::int64_t keyEpoch);
std::string pendingGroupKeyName(const std::string& storageId, std::int64_t keyEpoch);
std::string pendingRekeyName(const std::string& storageId);
std::string flightKey(std::int64_t generation, const std::string& storageId);
std::string keyFlightKey(std::int64_t generation, const std::string& storageId, std::int64_t keyEpoch);
std::string acceptedKeyName(const std::string& storageId, std::int64_t keyEpoch);
std::string messageViewId(const std::string& storageId, const std::string& messageId);
std::string voiceViewId(const std::string& storageId, const std::string& messageId);

// Raised when a required text field of a lenient record is missing or not a text.
class TypeError : public Error {
public:
    using Error::Error;
};

} // namespace lumaret
