#pragma once

#include "core/async/shared.h"

#include <memory>

namespace lumaret {

// A one-shot event that any number of coroutines can await: awaiting a completed one goes on at
// once, the others resume through the event queue when `complete` is called. Copies are handles
// to the same event.
class Completion {
public:
    Completion() : _state(std::make_shared<detail::SharedState<void>>()) {}

    void complete() const {
        if (!_state->done) {
            _state->value.emplace();
            _state->finish();
        }
    }
    bool done() const noexcept { return _state->done; }

    Shared<void>::Awaiter operator co_await() const noexcept { return Shared<void>::Awaiter(_state); }

    bool operator==(const Completion& other) const noexcept { return _state == other._state; }

private:
    std::shared_ptr<detail::SharedState<void>> _state;
};

} // namespace lumaret
