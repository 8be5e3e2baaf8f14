#pragma once

#include "core/records.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace lumaret {

class ApiClient;
class RtcSession; // the open group's peer mesh, from the mesh layer

// The engine's handle on one running peer session: the session itself and how to stop it. The
// session type stays opaque here, so the engine builds before (and without) the mesh layer.
struct PeerSession {
    std::shared_ptr<RtcSession> session;
    std::function<QCoro::Task<>()> stop;
};

// Builds the peer session of the open group; injected so tests can put a fake mesh in its place.
using PeerSessionFactory = std::function<PeerSession(std::shared_ptr<ApiClient> client, Group group)>;

} // namespace lumaret
