#pragma once

#include "core/json.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// The WebRTC stack as the peer mesh uses it: data channels only. Every callback is delivered on
// the application's main thread, whatever thread the stack itself runs on, and every awaited
// operation resumes there too.

enum class RtcPeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class RtcDataChannelState { Connecting, Open, Closing, Closed };

struct RtcSessionDescription {
    std::string type; // "offer" or "answer"
    std::string sdp;
};

struct RtcIceCandidate {
    std::optional<std::string> candidate;
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

// One entry of a statistics reading, named as in the WebRTC statistics standard.
struct RtcStatsReport {
    std::string id;
    std::string type;
    Json values = Json::object();
};

struct RtcDataMessage {
    std::string data;
    bool binary = false;
};

class RtcDataChannel {
public:
    virtual ~RtcDataChannel() = default;

    virtual std::string label() const = 0;
    virtual RtcDataChannelState state() const = 0;
    // Fails when the channel is not open or refuses the text.
    virtual QCoro::Task<> send(std::string text) = 0;
    // Never fails; closing a closed channel does nothing.
    virtual QCoro::Task<> close() = 0;

    std::function<void(RtcDataChannelState)> onStateChange;
    std::function<void(RtcDataMessage)> onMessage;
};

class RtcPeerConnection {
public:
    virtual ~RtcPeerConnection() = default;

    virtual QCoro::Task<std::shared_ptr<RtcDataChannel>> createDataChannel(std::string label) = 0;
    virtual QCoro::Task<RtcSessionDescription> createOffer(Json constraints) = 0;
    virtual QCoro::Task<RtcSessionDescription> createAnswer(Json constraints) = 0;
    virtual QCoro::Task<> setLocalDescription(RtcSessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(RtcSessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(RtcIceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<RtcStatsReport>> getStats() = 0;
    // Never fails; closes the channels first.
    virtual QCoro::Task<> close() = 0;

    // A local candidate; one without text marks the end of gathering.
    std::function<void(RtcIceCandidate)> onIceCandidate;
    // A channel the other side opened. Its message handler must be installed inside this call so
    // that a first message right behind the channel is not lost.
    std::function<void(std::shared_ptr<RtcDataChannel>)> onDataChannel;
    std::function<void(RtcPeerConnectionState)> onConnectionState;
};

// Creates a peer connection from a configuration map {"iceServers", "sdpSemantics"}.
using RtcPeerConnectionFactory =
    std::function<QCoro::Task<std::shared_ptr<RtcPeerConnection>>(Json configuration)>;

} // namespace lumaret
