#pragma once

#include "secure_store.h"

namespace lumaret {

// The secure store on the desktop's Secret Service (through qtkeychain and libsecret). The
// insecure fallback stays off: without a keyring service every call fails with a
// SecureStoreError, and no secret is ever written to a plain file.
class KeychainSecureStore : public SecureStore {
public:
    static constexpr const char* kAccount = "com.tarnwick.chat";

    QCoro::Task<std::optional<SecretBytes>> read(std::string name) override;
    QCoro::Task<> write(std::string name, SecretBytes value) override;
    QCoro::Task<> remove(std::string name) override;
};

} // namespace lumaret
