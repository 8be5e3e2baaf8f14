#pragma once

#include "core/async/shared.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace lumaret {

// At most one running task per key: callers that ask for a key while its task runs share that
// task's outcome; once it ends, the next call starts new work.
//
// The entry is registered before the work starts and carries a token. The work removes the entry
// when it ends, but only while the entry still carries its own token, so a task that fails before
// its first suspension leaves nothing behind and a task that outlives a `clear()` cannot remove
// the entry of newer work for the same key.
template <class Key, class T> class SingleFlight {
public:
    using Factory = std::function<QCoro::Task<T>()>;

    SingleFlight() = default;
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // The running task for `key`, or a new one from `factory`. The factory is kept alive until
    // its task ends; it may throw, which counts as the task's failure.
    Shared<T> run(const Key& key, Factory factory) {
        if (auto found = _entries->find(key); found != _entries->end() && found->second.shared) {
            return *found->second.shared;
        }
        const std::uint64_t token = ++_lastToken;
        (*_entries)[key] = Entry{token, std::nullopt};
        Shared<T> shared(work(_entries, key, token, std::move(factory)));
        // Work that already ended has removed its entry; never store into someone else's entry.
        if (auto found = _entries->find(key); found != _entries->end() && found->second.token == token) {
            found->second.shared = shared;
        }
        return shared;
    }

    bool contains(const Key& key) const { return _entries->contains(key); }
    std::size_t size() const { return _entries->size(); }

    // Forgets every running task (they keep running; their waiters still get the outcome).
    void clear() { _entries->clear(); }

private:
    struct Entry {
        std::uint64_t token;
        std::optional<Shared<T>> shared; // empty while the factory is being called
    };
    using Entries = std::map<Key, Entry>;

    static QCoro::Task<T> work(std::weak_ptr<Entries> entries, Key key, std::uint64_t token,
                               Factory factory) {
        std::optional<detail::StoredValue<T>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await factory();
                value.emplace();
            } else {
                value.emplace(co_await factory());
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (auto live = entries.lock()) {
            if (auto found = live->find(key); found != live->end() && found->second.token == token) {
                live->erase(found);
            }
        }
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

    // Shared with the running work so that it can outlive this object.
    std::shared_ptr<Entries> _entries = std::make_shared<Entries>();
    std::uint64_t _lastToken = 0;
};

} // namespace lumaret
