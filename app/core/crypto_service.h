#pragma once

#include "bytes.h"
#include "json.h"
#include "records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// Device and client constants every peer and the service compare.
inline constexpr int kClientBuild = 7;
inline constexpr int kProtocolVersion = 2;
inline constexpr int kPrivacyEpoch = 2;

// The one place where keys are made and bytes are sealed, opened, hashed, signed and verified
// (Ed25519, X25519, HKDF-SHA-256, AES-256-GCM, SHA-256 on OpenSSL). Keeps no state beyond an
// injectable wall clock, so instances are interchangeable. Every refusal raises FormatError with
// the user-facing message; primitive failures raise CryptoError.
class CryptoService {
public:
    using WallClock = std::function<std::int64_t()>;

    explicit CryptoService(WallClock wallClockMs = {});

    // --- identities
    Identity identity(std::optional<ByteView> seed = std::nullopt) const;
    EncryptionIdentity encryptionIdentity(std::optional<ByteView> seed = std::nullopt) const;

    // --- primitives
    std::string hash(ByteView bytes) const;
    static Bytes sha256(ByteView bytes);
    std::string sign(const Identity& identity, std::string_view text) const;
    bool verify(std::string_view publicKey, std::string_view text, std::string_view signature) const;
    Bytes randomBytes(std::size_t count) const;
    SecretBytes randomKey() const { return SecretBytes(randomBytes(32)); }
    // A lower-case UUID version 4 text.
    std::string uuidV4() const;

    // AES-256-GCM: the result is the ciphertext with the 16-byte tag appended.
    static Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    // Raises CryptoError when the tag does not authenticate.
    static SecretBytes aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

    // --- messages
    Envelope encrypt(const std::string& groupId, ByteView groupKey, const Identity& identity,
                     std::int64_t keyEpoch, const std::string& messageId, const std::string& senderName,
                     const std::string& text) const;
    Envelope encryptPayload(const std::string& groupId, ByteView groupKey, const Identity& identity,
                            std::int64_t keyEpoch, const std::string& messageId, const Json& payload) const;
    Json decrypt(const Envelope& envelope, ByteView groupKey, std::string_view senderPublicKey,
                 std::string_view groupId) const;
    static void validatePayload(const Json& payload);
    static bool isValidSenderName(const Json& value);

    // --- group keys
    WrappedGroupKey wrapGroupKey(const std::string& groupId, ByteView groupKey, std::int64_t keyEpoch,
                                 const std::string& recipientId, const std::string& recipientKey,
                                 const Identity& identity) const;
    SecretBytes unwrapGroupKey(const EncryptionIdentity& encryptionIdentity, const std::string& ownerDeviceId,
                               const std::string& groupId, std::string_view ownerPublicKey,
                               const Identity& identity, const WrappedGroupKey& wrapped) const;

    std::int64_t nowMs() const;

private:
    SecretBytes _wrapKey(ByteView ownSeed, std::string_view otherPublicKey, std::string_view context) const;

    WallClock _wallClockMs;
};

} // namespace lumaret
