/*
 * FakeRtcNetwork builds FakePeerConnections through its factory, naming them pc1, pc2 and so on. A
 * description's text carries its creator's id after a space, and setRemoteDescription uses that id
 * to find the peer. Applying an answer links the pair on a later event-loop turn: both report
 * Connected, and each of the offerer's channels gets an open twin at the answerer. Sends, closes
 * and ICE candidates are also posted to the event loop, so none arrives inside the calling
 * coroutine. Public fields let tests inspect calls and switch behaviour.
 */
#pragma once

// An in-process stand-in for the WebRTC stack: connections made by one FakeRtcNetwork find each
// other through the descriptions they exchange, and once offer and answer are applied on both
// sides they connect, their channels open and texts flow through the event loop.

#include "core/async/event_queue.h"
#include "mesh/rtc_peer_connection.h"

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumaret::test {

class FakeRtcNetwork;

// One end of a channel pair; remote is weak so the two ends do not keep each other alive.
class FakeDataChannel final : public RtcDataChannel, public std::enable_shared_from_this<FakeDataChannel> {
public:
    explicit FakeDataChannel(std::string label) : _label(std::move(label)) {}

    std::string label() const override { return _label; }
    RtcDataChannelState state() const override { return _state; }

    // Throws unless open, records the text, then posts its delivery as non-binary to the remote
    // end. The receiver drops it if that end has closed before the posted call runs. With no
    // remote end the text is only recorded.
    QCoro::Task<> send(std::string text) override {
        if (_state != RtcDataChannelState::Open) {
            throw std::runtime_error("fake channel not open");
        }
        sent.push_back(text);
        if (auto other = remote.lock()) {
            lumaret::detail::postToEventLoop([other, text]() {
                other->receive(RtcDataMessage{text, false});
            });
        }
        co_return;
    }

    // Counts every call, repeats included, but changes state and notifies the remote end only the
    // first time; the remote end closes on a later turn.
    QCoro::Task<> close() override {
        ++closeCalls;
        if (_state != RtcDataChannelState::Closed) {
            setState(RtcDataChannelState::Closed);
            if (auto other = remote.lock()) {
                lumaret::detail::postToEventLoop([other]() { other->setState(RtcDataChannelState::Closed); });
            }
        }
        co_return;
    }

    // Messages arriving while the channel is not open, or while it has no handler, are dropped.
    void receive(RtcDataMessage message) {
        if (_state == RtcDataChannelState::Open && onMessage) {
            onMessage(std::move(message));
        }
    }

    // Setting the current state again fires no callback, so repeated closes notify once.
    void setState(RtcDataChannelState state) {
        if (_state == state) {
            return;
        }
        _state = state;
        if (onStateChange) {
            onStateChange(state);
        }
    }

    std::weak_ptr<FakeDataChannel> remote;
    std::vector<std::string> sent;
    int closeCalls = 0;

private:
    std::string _label;
    // Starts connecting; only link opens a channel.
    RtcDataChannelState _state = RtcDataChannelState::Connecting;
};

class FakePeerConnection final : public RtcPeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
public:
    FakePeerConnection(FakeRtcNetwork* network, std::string id, Json configuration)
        : network(network), id(std::move(id)), configuration(std::move(configuration)) {}

    // Kept in channels so that close and link can reach it; it stays connecting until linked.
    QCoro::Task<std::shared_ptr<RtcDataChannel>> createDataChannel(std::string label) override {
        auto channel = std::make_shared<FakeDataChannel>(label);
        channels.push_back(channel);
        std::shared_ptr<RtcDataChannel> out = channel;
        co_return out;
    }
    // The id after the space is what setRemoteDescription uses to find this connection.
    QCoro::Task<RtcSessionDescription> createOffer(Json) override {
        co_return RtcSessionDescription{"offer", "fake-offer " + id};
    }
    // Answering requires an offer to have been applied as the remote description first.
    QCoro::Task<RtcSessionDescription> createAnswer(Json) override {
        if (!remoteDescription || remoteDescription->type != "offer") {
            throw std::runtime_error("no offer to answer");
        }
        co_return RtcSessionDescription{"answer", "fake-answer " + id};
    }
    // Posts one candidate and then an end-of-candidates with every field empty, skipped if closed
    // by then. shared_from_this keeps the connection alive until that posted call runs, so it must
    // be owned by a shared_ptr, as create ensures.
    QCoro::Task<> setLocalDescription(RtcSessionDescription description) override {
        localDescription = description;
        const std::string candidate = "candidate:fake " + id;
        auto self = shared_from_this();
        lumaret::detail::postToEventLoop([self, candidate]() {
            if (!self->closed && self->onIceCandidate) {
                self->onIceCandidate(RtcIceCandidate{candidate, std::string("0"), 0});
                self->onIceCandidate(RtcIceCandidate{std::nullopt, std::nullopt, std::nullopt});
            }
        });
        co_return;
    }
    QCoro::Task<> setRemoteDescription(RtcSessionDescription description) override;
    // Candidates are only recorded; linking does not depend on them.
    QCoro::Task<> addIceCandidate(RtcIceCandidate candidate) override {
        addedCandidates.push_back(candidate);
        co_return;
    }
    QCoro::Task<std::vector<RtcStatsReport>> getStats() override;
    // Closes the own channels in order, each of which then closes its remote end on a later turn.
    QCoro::Task<> close() override {
        ++closeCalls;
        closed = true;
        for (auto& channel : channels) {
            co_await channel->close();
        }
    }

    // Delivers a connection state as the stack would.
    void emitState(RtcPeerConnectionState state) {
        // State changes are suppressed once the connection is closed.
        if (!closed && onConnectionState) {
            onConnectionState(state);
        }
    }

    // Raw pointer used by setRemoteDescription and getStats, so the network must outlive its
    // connections.
    FakeRtcNetwork* network;
    std::string id;
    Json configuration;
    std::optional<RtcSessionDescription> localDescription;
    std::optional<RtcSessionDescription> remoteDescription;
    std::vector<RtcIceCandidate> addedCandidates;
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    // The peer named by the applied remote description.
    std::weak_ptr<FakePeerConnection> remote;
    int closeCalls = 0;
    bool closed = false;
};

class FakeRtcNetwork {
public:
    // The factory captures this, so the network must outlive every use of it.
    RtcPeerConnectionFactory factory() {
        return [this](Json configuration) { return create(std::move(configuration)); };
    }

    // The network keeps only weak pointers, so it never owns a connection, and find returns
    // nullptr once a connection is gone.
    QCoro::Task<std::shared_ptr<RtcPeerConnection>> create(Json configuration) {
        auto connection =
            std::make_shared<FakePeerConnection>(this, "pc" + std::to_string(++_next), configuration);
        connections[connection->id] = connection;
        created.push_back(connection);
        std::shared_ptr<RtcPeerConnection> out = connection;
        co_return out;
    }

    std::shared_ptr<FakePeerConnection> find(const std::string& id) const {
        const auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second.lock();
    }

    // Links two connections whose offer and answer are both applied: both connect, and every
    // channel the offerer made appears, open, at the answerer.
    void link(const std::shared_ptr<FakePeerConnection>& offerer,
              const std::shared_ptr<FakePeerConnection>& answerer) {
        offerer->remote = answerer;
        // The checks run when the posted call runs, so closing either side or clearing
        // connectAutomatically before that turn prevents the link.
        lumaret::detail::postToEventLoop([this, offerer, answerer]() {
            if (offerer->closed || answerer->closed || !connectAutomatically) {
                return;
            }
            if (reportConnected) {
                offerer->emitState(RtcPeerConnectionState::Connected);
                answerer->emitState(RtcPeerConnectionState::Connected);
            }
            // Only channels the offerer has created by then are mirrored. The answerer's twin is
            // open before onDataChannel fires, and the offerer's end opens after it.
            for (auto& local : offerer->channels) {
                auto other = std::make_shared<FakeDataChannel>(local->label());
                other->remote = local;
                local->remote = other;
                answerer->channels.push_back(other);
                other->setState(RtcDataChannelState::Open);
                if (answerer->onDataChannel) {
                    answerer->onDataChannel(other);
                }
                local->setState(RtcDataChannelState::Open);
            }
        });
    }

    std::map<std::string, std::weak_ptr<FakePeerConnection>> connections;
    std::vector<std::weak_ptr<FakePeerConnection>> created;
    // Reported by getStats as the local candidate type of the selected pair.
    std::string candidateType = "host";
    // False: link does nothing, neither state changes nor channels.
    bool connectAutomatically = true;
    // False: channels open but the connection state never says connected.
    bool reportConnected = true;

private:
    int _next = 0;
};

// Only the text after the first space is used, e.g. "fake-answer pc2" finds pc2. remoteDescription
// is stored before the lookup, so it stays set even when the lookup throws. Applying an offer only
// records the peer; applying an answer links, with this side as the offerer.
inline QCoro::Task<> FakePeerConnection::setRemoteDescription(RtcSessionDescription description) {
    remoteDescription = description;
    const auto space = description.sdp.find(' ');
    auto other = space == std::string::npos ? nullptr : network->find(description.sdp.substr(space + 1));
    if (!other) {
        throw std::runtime_error("unknown fake description");
    }
    remote = other;
    if (description.type == "answer") {
        network->link(shared_from_this(), other);
    }
    co_return;
}

// Four reports forming a chain: the transport names the selected pair P1, and P1 names local L1
// and remote R1. Only the local candidate type follows the network's setting; the remote one is
// always "host".
inline QCoro::Task<std::vector<RtcStatsReport>> FakePeerConnection::getStats() {
    std::vector<RtcStatsReport> reports{
        {"T1", "transport", Json{{"selectedCandidatePairId", "P1"}}},
        {"P1", "candidate-pair", Json{{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}}},
        {"L1", "local-candidate", Json{{"candidateType", network->candidateType}}},
        {"R1", "remote-candidate", Json{{"candidateType", "host"}}},
    };
    co_return reports;
}

} // namespace lumaret::test
