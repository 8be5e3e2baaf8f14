#pragma once

#include "core/async/timer_factory.h"
#include "core/json.h"
#include "mesh/rtc_peer_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// The ICE servers of a configuration in the forms webrtcbin takes: one "stun://host:port" and
// "turn(s)://user:pass@host:port?transport=..." entries with percent-encoded user info. Entries
// webrtcbin cannot use (unknown schemes, TURN without credentials) are left out.
struct WebRtcBinIceServers {
    std::optional<std::string> stunServer;
    std::vector<std::string> turnServers;
};
WebRtcBinIceServers translateIceServers(const Json& iceServers);

struct GstWebRtcOptions {
    // Gather only on 127.0.0.1 over UDP (tests and benchmarks on one machine).
    bool loopbackOnly = false;
    // Time limit of the teardown, on these timers (default: Qt timers).
    std::int64_t teardownLimitMs = 2000;
    std::shared_ptr<TimerFactory> timers;
    // Runs on the teardown thread before the pipeline stops (lets tests hold a teardown up).
    std::function<void()> beforePipelineStop;
};

// A peer connection on GStreamer's webrtcbin, data channels only. Every webrtcbin callback is
// forwarded to the main thread; nothing of the caller runs on a GStreamer thread.
class GstWebRtcPeerConnection final : public RtcPeerConnection {
public:
    // Raises StateError naming the missing GStreamer elements when the installation lacks any.
    static QCoro::Task<std::shared_ptr<RtcPeerConnection>> create(Json configuration,
                                                                  GstWebRtcOptions options = {});
    static RtcPeerConnectionFactory factory(GstWebRtcOptions options = {});
    // The GStreamer elements a data-channel session on webrtcbin needs.
    static std::vector<std::string> neededElements();
    // Those of `needed` this installation lacks; empty when all are there.
    static std::vector<std::string>
    missingElements(const std::vector<std::string>& needed = neededElements());

    ~GstWebRtcPeerConnection() override;

    QCoro::Task<std::shared_ptr<RtcDataChannel>> createDataChannel(std::string label) override;
    QCoro::Task<RtcSessionDescription> createOffer(Json constraints) override;
    QCoro::Task<RtcSessionDescription> createAnswer(Json constraints) override;
    QCoro::Task<> setLocalDescription(RtcSessionDescription description) override;
    QCoro::Task<> setRemoteDescription(RtcSessionDescription description) override;
    QCoro::Task<> addIceCandidate(RtcIceCandidate candidate) override;
    QCoro::Task<std::vector<RtcStatsReport>> getStats() override;
    QCoro::Task<> close() override;

    // True when the last close had to give up waiting for the pipeline.
    bool teardownTimedOut() const;

    struct Impl;

private:
    explicit GstWebRtcPeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> _impl;
};

} // namespace lumaret
