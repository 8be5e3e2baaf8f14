#pragma once

#include "services/secure_store.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {

// In-memory SecureStore for unit tests. `failWith` makes every later call fail the way the
// real store fails; `calls` records the operations in order ("read:name", "write:name", ...).
class MemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<SecretBytes>> read(std::string name) override {
        calls.push_back("read:" + name);
        throwIfFailing(name);
        const auto it = entries.find(name);
        if (it == entries.end()) {
            co_return std::nullopt;
        }
        co_return SecretBytes(ByteView(it->second));
    }

    QCoro::Task<> write(std::string name, SecretBytes value) override {
        calls.push_back("write:" + name);
        throwIfFailing(name);
        entries[name] = Bytes(value.view().begin(), value.view().end());
        co_return;
    }

    QCoro::Task<> remove(std::string name) override {
        calls.push_back("remove:" + name);
        throwIfFailing(name);
        entries.erase(name);
        co_return;
    }

    std::optional<std::string> text(const std::string& name) const {
        const auto it = entries.find(name);
        if (it == entries.end()) {
            return std::nullopt;
        }
        return std::string(it->second.begin(), it->second.end());
    }
    void setText(const std::string& name, const std::string& value) {
        entries[name] = Bytes(value.begin(), value.end());
    }

    std::map<std::string, Bytes> entries;
    std::vector<std::string> calls;
    // Calls on this name (or on every name when empty) fail with this message.
    std::optional<std::string> failWith;
    std::string failingName;

private:
    void throwIfFailing(const std::string& name) const {
        if (failWith && (failingName.empty() || failingName == name)) {
            throw SecureStoreError(*failWith);
        }
    }
};

} // namespace lumaret::test
