#pragma once

#include "core/bytes.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

namespace lumaret {

// The secure key-value store could not answer (no keyring service, locked, refused, ...). Kept
// apart from "absent": start-up must never take a failed read for a missing entry.
class SecureStoreError : public Error {
public:
    using Error::Error;
};

// Names and values of the platform's secret store, one account for the whole program. Every
// value is a byte string; text values are their UTF-8 bytes.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The value, none when the entry is absent; raises SecureStoreError when the store fails.
    virtual QCoro::Task<std::optional<SecretBytes>> read(std::string name) = 0;
    // Creates or replaces the entry; raises SecureStoreError.
    virtual QCoro::Task<> write(std::string name, SecretBytes value) = 0;
    // Deletes the entry; an absent entry is not an error. Raises SecureStoreError.
    virtual QCoro::Task<> remove(std::string name) = 0;

    QCoro::Task<std::optional<std::string>> readText(std::string name);
    QCoro::Task<> writeText(std::string name, std::string value);
};

// Names of the program's entries besides the group keys (see groupKeyName in records.h).
namespace secure_names {
inline constexpr const char* kIdentitySeed = "identity-seed";
inline constexpr const char* kEncryptionIdentity = "encryption-identity-x25519-v1";
inline constexpr const char* kEncryptionIdentityEnrolled = "encryption-identity-enrolled-v1";
inline constexpr const char* kConnectionSettings = "connection-settings-v1";
inline constexpr const char* kLegacyServer = "server";
inline constexpr const char* kLegacyRegistrationCode = "registration-code";
inline constexpr const char* kLegacyDisplayName = "display-name";
inline constexpr const char* kAliasRotationMigrated = "alias-rotation-migrated-v1";
inline constexpr const char* kAppearance = "appearance-v1";
} // namespace secure_names

} // namespace lumaret
