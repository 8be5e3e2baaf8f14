#pragma once

// Controllers under test that do not exercise the mesh run without a peer session: the
// controller's mesh steps still run, but no WebRTC connection is ever made (a real one gathers
// candidates on every network interface of the machine).

#include "engine/peer_session.h"

#include <QCoro/QCoroTask>

namespace lumaret::test {

inline QCoro::Task<> stopNoPeerSession() {
    co_return;
}

inline PeerSessionFactory noPeerSessions() {
    return [](std::shared_ptr<ApiClient>, Group, RtcSessionCallbacks) {
        return PeerSession{nullptr, []() { return stopNoPeerSession(); }};
    };
}

} // namespace lumaret::test
