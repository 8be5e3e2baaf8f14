/*
 * Adds text reads and writes on top of the byte-based store, converting between strings and
 * SecretBytes.
 */
#include "secure_store.h"

namespace lumaret {

QCoro::Task<std::optional<std::string>> SecureStore::readText(std::string name) {
    std::optional<SecretBytes> value = co_await read(std::move(name));
    if (!value) {
        co_return std::nullopt;
    }
    co_return toText(value->view());
}

QCoro::Task<> SecureStore::writeText(std::string name, std::string value) {
    SecretBytes bytes(asBytes(value));
    // The plain copy is wiped before the write is awaited, so it does not linger while the store
    // works.
    wipe(value);
    co_await write(std::move(name), std::move(bytes));
}

} // namespace lumaret
