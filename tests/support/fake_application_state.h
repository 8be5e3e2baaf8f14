#pragma once

#include "ui/privacy_shield.h"

namespace lumaret::test {

// An application state the test sets; the offscreen platform itself is always active.
class FakeApplicationState final : public ApplicationStateSource {
public:
    explicit FakeApplicationState(Qt::ApplicationState state = Qt::ApplicationActive) : _state(state) {}
    Qt::ApplicationState current() const override { return _state; }
    void set(Qt::ApplicationState state) {
        _state = state;
        Q_EMIT stateChanged(state);
    }

private:
    Qt::ApplicationState _state;
};

} // namespace lumaret::test
