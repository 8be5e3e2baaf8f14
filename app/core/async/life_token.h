#pragma once

#include <memory>

namespace lumaret {

// A weak view of an owner's life, copied by value into coroutines and callbacks, which check
// `alive()` after every suspension before they touch the owner again.
class LifeGuard {
public:
    LifeGuard() = default; // never alive

    bool alive() const noexcept { return !_flag.expired(); }
    explicit operator bool() const noexcept { return alive(); }

private:
    friend class LifeToken;
    explicit LifeGuard(std::weak_ptr<const int> flag) : _flag(std::move(flag)) {}

    std::weak_ptr<const int> _flag;
};

// Held by an object (as a member) for as long as its running work may touch it. Every guard
// handed out goes false when the token is destroyed or invalidated.
class LifeToken {
public:
    LifeToken() = default;
    LifeToken(const LifeToken&) = delete;
    LifeToken& operator=(const LifeToken&) = delete;

    LifeGuard guard() const { return LifeGuard(_flag); }
    bool alive() const noexcept { return _flag != nullptr; }

    // Ends the owner's life early (dispose); guards taken afterwards are dead as well.
    void invalidate() noexcept { _flag.reset(); }

private:
    std::shared_ptr<const int> _flag = std::make_shared<const int>(0);
};

} // namespace lumaret
