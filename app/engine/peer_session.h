#pragma once

#include "core/records.h"
#include "mesh/rtc_session.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace lumaret {

class ApiClient;

// The engine's handle on one running peer session: the session itself and how to stop it.
struct PeerSession {
    std::shared_ptr<RtcSession> session;
    std::function<QCoro::Task<>()> stop;
};

// Builds the open group's peer session from the client, the group and the controller's callbacks;
// injected so tests can run the session on a fake mesh. The session is started by the controller.
using PeerSessionFactory =
    std::function<PeerSession(std::shared_ptr<ApiClient> client, Group group, RtcSessionCallbacks callbacks)>;

// The shipped factory: an `RtcSession` with its default (webrtcbin) peer connections.
PeerSession makePeerSession(std::shared_ptr<ApiClient> client, Group group, RtcSessionCallbacks callbacks,
                            RtcSessionOptions options = {});

} // namespace lumaret
