// The peer side of RtcSession: neighbour choice, peer connections, channels and their handshake,
// the peer message, broadcast and route statistics.

#include "core/async/ready_task.h"
#include "mesh/rtc_session.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "services/api_client.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace lumaret {

namespace {

// Built once and shared by createOffer and createAnswer: the connection carries only a data
// channel, so neither side asks to receive audio or video.
const Json& noMediaConstraints() {
    static const Json constraints{
        {"mandatory", {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}}},
        {"optional", Json::array()}};
    return constraints;
}

// A signal field that must be a text or absent/null.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    // Absent and null both give nullopt, so a sender may omit a field or send it as null. Any
    // other non-text value, such as {"sdpMid": 0}, is rejected as invalid peer data rather than
    // ignored.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw FormatError(kPeerDataInvalid);
    }
    return it->get<std::string>();
}

} // namespace

// Per-neighbour state. A peer is current only while it is the entry in _peers for its device.
// Callbacks and timers hold weak pointers to it; running tasks hold it by value, so a removed peer
// lives only until those tasks end.
struct RtcSession::Peer {
    std::shared_ptr<RtcPeerConnection> connection;
    std::string deviceId;
    std::shared_ptr<RtcDataChannel> channel;
    std::unique_ptr<PeerAuthenticator> authenticator;
    // Runs the channel's hello and message handling one at a time, in arrival order. queued counts
    // the tasks not yet finished, against kMaxQueuedTasks.
    SerialChain tasks;
    bool helloSent = false;
    int queued = 0;
    std::unique_ptr<Timer> authTimer;
    // Candidates that arrive before any remote description, which addIceCandidate cannot take yet.
    // At most kMaxEarlyCandidates are kept; _flushCandidates empties the list.
    std::vector<RtcIceCandidate> pendingCandidates;
    bool remoteDescriptionSet = false;
    // "connecting", "direct" or "relay". _inspectRoute sets it, and a failed or lost connection
    // sets it back to "connecting".
    std::string route = "connecting";
    std::unique_ptr<Timer> retryTimer;
    // Removes a peer that never connects (a vanished member is not reported for a long time).
    std::unique_ptr<Timer> connectTimer;
    // Resets the member's retry factor once the connection has stayed up long enough.
    std::unique_ptr<Timer> steadyTimer;
    // Monotonic time of creation. It is the base for the setup time, the connect time and the wait
    // before a replacement.
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> authenticatedAt;
    // Set on the first Connected state. After that the connect deadline no longer removes the
    // peer.
    bool everConnected = false;
};

// A peer counts as direct or relay only when it is authenticated and its route is known; every
// other peer counts as connecting. Example: one authenticated direct peer, one authenticated peer
// still on "connecting", and one unauthenticated relay peer give direct 1, relay 0, connecting 2.
ConnectionReport RtcSession::report() const {
    ConnectionReport report;
    report.signalingConnected = signallingOpen();
    for (const auto& [id, peer] : _peers) {
        (void)id;
        const bool authed = peer->authenticator && peer->authenticator->authenticated();
        if (authed && peer->route == "direct") {
            ++report.direct;
        } else if (authed && peer->route == "relay") {
            ++report.relay;
        } else {
            ++report.connecting;
        }
    }
    report.lastConnectMs = _lastConnectMs;
    report.summary = _status;
    return report;
}

// Returns a copy in map order, so callers may remove peers while they walk the list.
std::vector<std::string> RtcSession::peerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, peer] : _peers) {
        (void)peer;
        ids.push_back(id);
    }
    return ids;
}

bool RtcSession::peerAuthenticated(const std::string& deviceId) const {
    const auto it = _peers.find(deviceId);
    return it != _peers.end() && it->second->authenticator && it->second->authenticator->authenticated();
}

// Example: createdAt 1000 and authenticatedAt 4500 give 3500. The result is empty for an unknown
// device or one not yet authenticated.
std::optional<std::int64_t> RtcSession::peerSetupMs(const std::string& deviceId) const {
    const auto it = _peers.find(deviceId);
    if (it == _peers.end() || !it->second->authenticatedAt) {
        return std::nullopt;
    }
    return *it->second->authenticatedAt - it->second->createdAt;
}

std::string RtcSession::peerRoute(const std::string& deviceId) const {
    const auto it = _peers.find(deviceId);
    return it == _peers.end() ? std::string() : it->second->route;
}

// Compares pointers, not IDs. A peer replaced by a newer one for the same device is no longer
// current, which lets stale callbacks and tasks recognise themselves and stop.
bool RtcSession::_isCurrent(const PeerPtr& peer) const {
    const auto it = _peers.find(peer->deviceId);
    return it != _peers.end() && it->second == peer;
}

// Keeps only announced devices that are members and not this device, and removes every peer
// outside that set. It then picks neighbours on a sorted ring of IDs and offers only to those it
// must call. The generation is captured so that a restart stops the loop part way through.
QCoro::Task<> RtcSession::_setPeers(std::set<std::string> announced) {
    auto self = shared_from_this();
    const std::int64_t gen = _generation;
    if (!_admitted() || !signallingOpen()) {
        co_return;
    }
    const std::string own = _ownId();
    const std::set<std::string> members = _cb.memberIds();
    std::set<std::string> candidates;
    for (const std::string& id : announced) {
        if (id != own && members.contains(id)) {
            candidates.insert(id);
        }
    }
    // Removal comes first so that peers which left free their places under kMaxPeers before new
    // offers are counted.
    for (const std::string& id : peerIds()) {
        if (!candidates.contains(id)) {
            co_await _remove(id);
        }
    }

    // Example: candidates a, b, d, e and own ID c give ring [a,b,c,d,e], n = 5 and i = 2. j = 1
    // adds d and b; j = 2 adds e and a; j = 3 and 4 only meet duplicates. This device offers to d
    // and e, and waits for offers from a and b.
    std::vector<std::string> ring(candidates.begin(), candidates.end());
    ring.push_back(own);
    std::sort(ring.begin(), ring.end());
    const std::size_t n = ring.size();
    const std::size_t i = static_cast<std::size_t>(std::find(ring.begin(), ring.end(), own) - ring.begin());
    std::vector<std::string> neighbours;
    const auto add = [&](const std::string& id) {
        if (id != own && std::find(neighbours.begin(), neighbours.end(), id) == neighbours.end()) {
            neighbours.push_back(id);
        }
    };
    // With j < n a small ring does not wrap past itself, and add skips this device and any
    // duplicates. That yields at most 2 × kRingSide neighbours.
    for (std::size_t j = 1; j <= kRingSide && j < n; ++j) {
        add(ring[(i + j) % n]);
        add(ring[(i + n - j) % n]);
    }

    for (const std::string& neighbour : neighbours) {
        if (_stopped || _generation != gen) {
            break;
        }
        // Existing peers are left alone, and once kMaxPeers is reached no further offers are made.
        if (!(own < neighbour) || _peers.contains(neighbour) || _peers.size() >= kMaxPeers) {
            continue;
        }
        // Each offer's failure is caught, so one neighbour that cannot be reached does not stop
        // offers to the rest. Only the status line records it.
        bool failed = false;
        try {
            co_await _offerTo(neighbour, gen);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            _status = kStatusOfferFailed;
        }
    }
    _report();
}

// The data channel is created before the offer so that the offer describes it. It is attached at
// once so that its handlers are in place before it can open.
QCoro::Task<> RtcSession::_offerTo(std::string deviceId, std::int64_t gen) {
    PeerPtr peer = co_await _peer(deviceId);
    std::shared_ptr<RtcDataChannel> channel = co_await peer->connection->createDataChannel(kChannelLabel);
    _attachChannel(peer, channel);
    const RtcSessionDescription offer = co_await peer->connection->createOffer(noMediaConstraints());
    co_await peer->connection->setLocalDescription(offer);
    _sendSignal(deviceId, Json{{"kind", "offer"}, {"sdp", offer.sdp}}, gen);
}

// Concurrent callers for the same device share one creation, because the single-flight key joins
// generation and device, for example "3:devX". Creations from an older generation never merge with
// newer ones. The task holds only a weak pointer and fails if the session is gone.
QCoro::Task<RtcSession::PeerPtr> RtcSession::_peer(std::string deviceId) {
    auto self = shared_from_this();
    if (const auto it = _peers.find(deviceId); it != _peers.end()) {
        PeerPtr found = it->second;
        co_return found;
    }
    const std::int64_t gen = _generation;
    if (!_admitted()) {
        throw StateError("Session not authorized");
    }
    std::weak_ptr<RtcSession> weak = weak_from_this();
    Shared<PeerPtr> creation = _pendingPeers.run(std::to_string(gen) + ":" + deviceId,
                                                 [weak, deviceId, gen]() -> QCoro::Task<PeerPtr> {
                                                     auto live = weak.lock();
                                                     if (!live) {
                                                         throw StateError("Session closed");
                                                     }
                                                     return live->_createPeer(deviceId, gen);
                                                 });
    co_return co_await creation;
}

// The creation fails rather than waits when the cap is reached. Example: 6 peers and 3 pending
// creations, this one included, give 6 + 3 - 1 = 8, which is at least kMaxPeers, so it throws.
QCoro::Task<RtcSession::PeerPtr> RtcSession::_createPeer(std::string deviceId, std::int64_t gen) {
    auto self = shared_from_this();
    // The pending entry of this very creation is already registered.
    if (_peers.size() + _pendingPeers.size() - 1 >= kMaxPeers) {
        throw StateError("Connection cap");
    }
    // Uses the ICE servers held at this moment; a peer keeps them for its lifetime.
    const Json configuration{{"iceServers", _iceServers}, {"sdpSemantics", "unified-plan"}};
    std::shared_ptr<RtcPeerConnection> connection = co_await _peerConnectionFactory(configuration);
    auto peer = std::make_shared<Peer>();
    peer->connection = connection;
    peer->deviceId = deviceId;
    peer->createdAt = _clock->monotonicMs();
    // The factory call suspends, so admission and generation are checked again afterwards. A
    // connection built for an ended generation is closed and never registered.
    if (_admitted() && _generation == gen) {
        _peers[deviceId] = peer;
        _installCallbacks(peer, gen);
        co_return peer;
    }
    co_await _boundedClose(connection->close());
    throw StateError("Session closed");
}

// Each callback checks that the session and the peer still exist. ICE candidates are forwarded
// only for the current peer of the same generation. A missing or empty candidate text is dropped,
// and absent sdpMid or sdpMLineIndex values are sent as null.
void RtcSession::_installCallbacks(const PeerPtr& peer, std::int64_t gen) {
    std::weak_ptr<RtcSession> weak = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    peer->connection->onIceCandidate = [weak, weakPeer, gen](RtcIceCandidate candidate) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || self->_stopped || self->_generation != gen || !self->_isCurrent(peer) ||
            !candidate.candidate || candidate.candidate->empty()) {
            return;
        }
        Json signal{{"kind", "candidate"},
                    {"candidate", *candidate.candidate},
                    {"sdpMid", nullptr},
                    {"sdpMLineIndex", nullptr}};
        if (candidate.sdpMid) {
            signal["sdpMid"] = *candidate.sdpMid;
        }
        if (candidate.sdpMLineIndex) {
            signal["sdpMLineIndex"] = *candidate.sdpMLineIndex;
        }
        self->_sendSignal(peer->deviceId, signal, gen);
    };
    // A channel that arrives after its peer or the session has gone is closed so that it does not
    // stay open unowned.
    peer->connection->onDataChannel = [weak, weakPeer](std::shared_ptr<RtcDataChannel> channel) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer) {
            self->_attachChannel(peer, std::move(channel));
        } else if (channel) {
            spawn(channel->close(), ignoreFailure);
        }
    };
    peer->connection->onConnectionState = [weak, weakPeer](RtcPeerConnectionState state) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer) {
            self->_connectionState(peer, state);
        }
    };
    peer->connectTimer = _timers->singleShot(kPeerConnectDeadlineMs, [weak, weakPeer]() {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        // A pending recovery already owns a peer that failed. Only removed, never offered to again
        // from here: what kept it from connecting (no key for the member yet, a path that does not
        // work) would fail the same way every 30 s; the next neighbour choice tries again.
        if (self && peer && !self->_stopped && self->_isCurrent(peer) && !peer->everConnected &&
            !(peer->retryTimer && peer->retryTimer->active())) {
            spawn(self->_remove(peer->deviceId), ignoreFailure);
        }
    });
}

// Connected cancels any pending recovery and the connect deadline, records the connect time and
// inspects the route. Failed and Disconnected schedule a single recovery. Any other state changes
// nothing.
void RtcSession::_connectionState(const PeerPtr& peer, RtcPeerConnectionState state) {
    if (_stopped || !_isCurrent(peer)) {
        return;
    }
    if (state == RtcPeerConnectionState::Connected) {
        peer->retryTimer.reset();
        peer->connectTimer.reset();
        peer->everConnected = true;
        // A repeated Connected does not restart the steady timer, so the steady time counts from
        // the first Connected of this peer.
        if (!peer->steadyTimer || !peer->steadyTimer->active()) {
            std::weak_ptr<RtcSession> weak = weak_from_this();
            std::weak_ptr<Peer> weakPeer = peer;
            peer->steadyTimer = _timers->singleShot(kSteadyConnectionMs, [weak, weakPeer]() {
                auto self = weak.lock();
                auto peer = weakPeer.lock();
                if (self && peer && !self->_stopped && self->_isCurrent(peer)) {
                    self->_retryCounts.erase(peer->deviceId);
                }
            });
        }
        _lastConnectMs = _clock->monotonicMs() - peer->createdAt;
        spawn(_inspectRoute(peer), ignoreFailure);
        return;
    }
    if (state != RtcPeerConnectionState::Failed && state != RtcPeerConnectionState::Disconnected) {
        return;
    }
    // Cancelling the steady timer means a connection that drops before the steady time never
    // resets the member's factor.
    peer->steadyTimer.reset();
    peer->route = "connecting";
    _status = kStatusPeerChanged;
    // Failed waits for the member's delay; Disconnected waits a fixed 8000 ms. A Connected within
    // that time cancels the recovery. The factor grows either way. Example: successive failures
    // wait 2000, 4000, 8000, 16000 ms, then 32000 ms from then on.
    if (!peer->retryTimer || !peer->retryTimer->active()) {
        const std::int64_t delay =
            state == RtcPeerConnectionState::Failed ? _nextRetryDelayMs(peer->deviceId) : 8000;
        _growRetryDelay(peer->deviceId);
        std::weak_ptr<RtcSession> weak = weak_from_this();
        std::weak_ptr<Peer> weakPeer = peer;
        peer->retryTimer = _timers->singleShot(delay, [weak, weakPeer]() {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (self && peer) {
                spawn(self->_recoverPeer(peer->deviceId, peer), ignoreFailure);
            }
        });
    }
    _report();
}

// A member with no entry has factor 1, which gives kRetryBaseMs.
std::int64_t RtcSession::_nextRetryDelayMs(const std::string& deviceId) const {
    const auto found = _retryCounts.find(deviceId);
    return kRetryBaseMs * (found == _retryCounts.end() ? 1 : found->second);
}

// The factor runs 1 → 2 → 4 → 8 → 16 and then stays at 16. The clamp keeps it between 1 and
// kMaxRetryFactor.
void RtcSession::_growRetryDelay(const std::string& deviceId) {
    const auto found = _retryCounts.find(deviceId);
    const int factor = found == _retryCounts.end() ? 1 : found->second;
    _retryCounts[deviceId] = std::clamp(2 * factor, 1, kMaxRetryFactor);
}

// The timer may fire after the peer was replaced or the session stopped, so currency is checked
// first. The peer is then removed, and neighbour choice runs again without force. That offers anew
// when this device is the lower ID; otherwise it waits for the other side's offer.
QCoro::Task<> RtcSession::_recoverPeer(std::string deviceId, PeerPtr peer) {
    auto self = shared_from_this();
    if (_stopped || !_isCurrent(peer)) {
        co_return;
    }
    co_await _remove(deviceId);
    bool failed = false;
    try {
        co_await _refreshAndSetPeers(false);
    } catch (...) {
        failed = true;
    }
    if (failed) {
        _status = kStatusRecoveryFailed;
        _report();
    }
}

// Every signal kind, answers and candidates included, gets or creates the peer for the sender.
// Kinds other than offer, answer and candidate are ignored. A generation change during any await
// ends the step.
QCoro::Task<> RtcSession::_signal(std::string from, Json signal) {
    auto self = shared_from_this();
    const std::int64_t gen = _generation;
    PeerPtr peer = co_await _peer(from);
    if (!_admitted() || _generation != gen) {
        co_return;
    }
    const std::string* kind = textMember(signal, "kind");
    if (kind == nullptr) {
        co_return;
    }
    if (*kind == "offer") {
        if (_ownId() < from) {
            co_return; // the lower ID offers; an offer from a higher ID is not answered
        }
        const std::string* sdp = textMember(signal, "sdp");
        if (sdp == nullptr) {
            throw FormatError(kPeerDataInvalid);
        }
        if (peer->remoteDescriptionSet) {
            // The other side started over (it restarted or lost us): a connected webrtcbin cannot
            // answer a second offer, so the old connection makes way for a new one. Each one costs
            // a new connection with fresh ICE gathering, so replacements wait for the member's
            // retry delay, counted from the peer's creation, and make the next delay longer, as
            // failures do (a replacement that connects does not bring it back to the start; only
            // a steady connection does); an offer that comes sooner is ignored.
            if (_clock->monotonicMs() - peer->createdAt < _nextRetryDelayMs(from)) {
                co_return;
            }
            _growRetryDelay(from);
            co_await _remove(from);
            peer = co_await _peer(from);
            if (!_admitted() || _generation != gen) {
                co_return;
            }
        }
        // Named first: a braced temporary inside a co_await expression is destroyed twice (g++ 12).
        RtcSessionDescription offer{"offer", *sdp};
        // The remote description must be set before the buffered candidates are added, because
        // addIceCandidate needs it.
        co_await peer->connection->setRemoteDescription(std::move(offer));
        peer->remoteDescriptionSet = true;
        co_await _flushCandidates(peer);
        const RtcSessionDescription answer = co_await peer->connection->createAnswer(noMediaConstraints());
        co_await peer->connection->setLocalDescription(answer);
        _sendSignal(from, Json{{"kind", "answer"}, {"sdp", answer.sdp}}, gen);
    } else if (*kind == "answer") {
        const std::string* sdp = textMember(signal, "sdp");
        if (sdp == nullptr) {
            throw FormatError(kPeerDataInvalid);
        }
        RtcSessionDescription answer{"answer", *sdp};
        co_await peer->connection->setRemoteDescription(std::move(answer));
        peer->remoteDescriptionSet = true;
        co_await _flushCandidates(peer);
    } else if (*kind == "candidate") {
        RtcIceCandidate candidate;
        candidate.candidate = optionalText(signal, "candidate");
        candidate.sdpMid = optionalText(signal, "sdpMid");
        if (const auto index = signal.find("sdpMLineIndex"); index != signal.end() && !index->is_null()) {
            const auto value = jsonInteger(*index, 0, 65535);
            if (!value) {
                throw FormatError(kPeerDataInvalid);
            }
            candidate.sdpMLineIndex = static_cast<int>(*value);
        }
        if (peer->remoteDescriptionSet) {
            co_await peer->connection->addIceCandidate(candidate);
        } else if (peer->pendingCandidates.size() < kMaxEarlyCandidates) {
            peer->pendingCandidates.push_back(std::move(candidate));
        }
    }
}

// The list is moved out and cleared before the first await, and remoteDescriptionSet is already
// true by then. Candidates that arrive meanwhile go straight to the connection instead of into the
// buffer. The rest are added in arrival order.
QCoro::Task<> RtcSession::_flushCandidates(PeerPtr peer) {
    std::vector<RtcIceCandidate> pending = std::move(peer->pendingCandidates);
    peer->pendingCandidates.clear();
    for (RtcIceCandidate& candidate : pending) {
        co_await peer->connection->addIceCandidate(std::move(candidate));
    }
}

// Serves both the offerer's own channel and the answerer's incoming one. Only the first channel of
// a current peer with the expected label is kept, and only when the member's public key is known;
// any other channel is closed. If the authenticator cannot be built, the peer is removed.
void RtcSession::_attachChannel(const PeerPtr& peer, std::shared_ptr<RtcDataChannel> channel) {
    if (!channel) {
        return;
    }
    const std::optional<std::string> key =
        _cb.publicKeyOf ? _cb.publicKeyOf(peer->deviceId) : std::optional<std::string>();
    if (!(_admitted() && _isCurrent(peer) && !peer->channel && channel->label() == kChannelLabel && key)) {
        spawn(_boundedClose(channel->close()), ignoreFailure);
        return;
    }
    peer->channel = channel;
    try {
        PeerAuthenticatorOptions options;
        options.clock = _clock;
        options.policyKey = _policyKey;
        peer->authenticator =
            std::make_unique<PeerAuthenticator>(_api->crypto(), _group, _api->identity(), _cb.onPeerPolicy,
                                                *_ticket, peer->deviceId, *key, std::move(options));
    } catch (...) {
        spawn(_remove(peer->deviceId), ignoreFailure);
        return;
    }

    std::weak_ptr<RtcSession> weak = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    peer->authTimer = _timers->singleShot(kAuthDeadlineMs, [weak, weakPeer]() {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer && self->_isCurrent(peer) && !peer->authenticator->authenticated()) {
            peer->authenticator->invalidate();
            // Only removed, never offered to again from here: a member whose transport connects
            // but who never proves itself would otherwise get a new connection every 12 s.
            spawn(self->_remove(peer->deviceId), ignoreFailure);
        }
    });
    // An open channel queues the hello and inspects the route; every state change updates the
    // report.
    channel->onStateChange = [weak, weakPeer](RtcDataChannelState state) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || !self->_admitted() || !self->_isCurrent(peer)) {
            return;
        }
        if (state == RtcDataChannelState::Open) {
            self->_enqueue(peer, [weak, weakPeer]() -> QCoro::Task<> {
                auto self = weak.lock();
                auto peer = weakPeer.lock();
                return self && peer ? self->_sendHello(peer) : completedTask();
            });
            spawn(self->_inspectRoute(peer), ignoreFailure);
        }
        self->_report();
    };
    // Binary messages and texts longer than kMaxChannelMessageChars UTF-16 units are dropped. The
    // rest run one at a time in the peer's queue.
    channel->onMessage = [weak, weakPeer](RtcDataMessage message) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || !self->_admitted() || !self->_isCurrent(peer) || message.binary ||
            utf16Length(message.data) > kMaxChannelMessageChars) {
            return;
        }
        self->_enqueue(peer, [weak, weakPeer, text = std::move(message.data)]() -> QCoro::Task<> {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            return self && peer ? self->_handleMessage(peer, text) : completedTask();
        });
    };
    // An incoming channel may already be open, in which case no Open change follows, so the hello
    // is queued here as well. helloSent keeps it from being sent twice.
    if (channel->state() == RtcDataChannelState::Open) {
        _enqueue(peer, [weak, weakPeer]() -> QCoro::Task<> {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            return self && peer ? self->_sendHello(peer) : completedTask();
        });
    }
}

// When kMaxQueuedTasks tasks are already outstanding, the peer is treated as misbehaving: its
// authenticator is invalidated and the peer is dropped instead of the message being queued.
void RtcSession::_enqueue(const PeerPtr& peer, std::function<QCoro::Task<>()> task) {
    if (peer->queued >= kMaxQueuedTasks) {
        if (peer->authenticator) {
            peer->authenticator->invalidate();
        }
        _dropPeer(peer);
        return;
    }
    ++peer->queued;
    std::weak_ptr<RtcSession> weak = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    spawn(peer->tasks.run<void>([weak, weakPeer, task = std::move(task)]() -> QCoro::Task<> {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        return self && peer ? self->_runQueued(peer, task) : completedTask();
    }),
          ignoreFailure);
}

// A task runs only while the session is admitted, the peer is current and its authenticator is
// live; otherwise it is skipped. Any exception invalidates the authenticator and drops the peer.
// queued is decremented in every case.
QCoro::Task<> RtcSession::_runQueued(PeerPtr peer, std::function<QCoro::Task<>()> task) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    if (_admitted() && _isCurrent(peer) && peer->authenticator && peer->authenticator->isLive()) {
        try {
            co_await task();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        peer->authenticator->invalidate();
        // A peer removed while its task ran (left the mesh, session renewed) is no news.
        if (_isCurrent(peer)) {
            _status = kStatusPeerRefused;
            _dropPeer(peer);
            _report();
        }
    }
    --peer->queued;
}

void RtcSession::_dropPeer(const PeerPtr& peer) {
    if (_isCurrent(peer)) {
        // _remove takes the peer out before its first suspension, so reports after this see it gone.
        spawn(_remove(peer->deviceId), ignoreFailure);
    }
}

// The flag is set before the send, so a failed send is never retried for this peer.
QCoro::Task<> RtcSession::_sendHello(PeerPtr peer) {
    if (peer->helloSent || !peer->channel) {
        co_return;
    }
    peer->helloSent = true;
    const std::string text = compactJson(peer->authenticator->hello());
    co_await peer->channel->send(text);
}

// Sends its own hello first, in case the other side's message arrives before this side saw the
// channel open. Text that is not a JSON object throws, and _runQueued turns that into a dropped
// peer.
QCoro::Task<> RtcSession::_handleMessage(PeerPtr peer, std::string text) {
    auto self = shared_from_this();
    co_await _sendHello(peer);
    Json message;
    try {
        message = parseJson(text);
    } catch (...) {
        message = nullptr;
    }
    if (!message.is_object()) {
        throw FormatError(kPeerDataInvalid);
    }
    const std::string* type = textMember(message, "type");
    PeerAuthenticator& authenticator = *peer->authenticator;
    if (type != nullptr && (*type == "hello" || *type == "proof")) {
        // Each await can outlast the peer or the session's admission, so both are checked again
        // after it. The proof counts as sent only once the send completed.
        const std::optional<Json> reply = co_await authenticator.receive(message);
        if (!_admitted() || !_isCurrent(peer)) {
            co_return;
        }
        if (reply) {
            co_await peer->channel->send(compactJson(*reply));
            if (!_admitted() || !_isCurrent(peer)) {
                co_return;
            }
            authenticator.markProofSent();
        }
        if (authenticator.authenticated()) {
            peer->authTimer.reset();
            if (!peer->authenticatedAt) {
                peer->authenticatedAt = _clock->monotonicMs();
            }
        }
        _report();
        co_return;
    }
    // A message is accepted only with exactly the keys type and envelope, from an authenticated
    // peer. Its envelope must carry a non-zero key epoch equal to the group's, the group's ID, and
    // the peer itself as sender, and the peer must still be a member. Anything else throws and
    // drops the peer.
    const auto envelopeJson = message.find("envelope");
    if (type != nullptr && *type == "message" && message.size() == 2 && envelopeJson != message.end() &&
        envelopeJson->is_object() && authenticator.authenticated()) {
        const Envelope envelope = Envelope::fromJson(*envelopeJson);
        if (_admitted() && authenticator.authenticated() && envelope.keyEpoch != 0 &&
            envelope.keyEpoch == _group.keyEpoch && envelope.groupId == _group.groupId &&
            envelope.senderId == peer->deviceId && _cb.memberIds().contains(peer->deviceId)) {
            co_await _cb.onEnvelope(envelope);
            co_return;
        }
        throw FormatError(kEnvelopeMismatch);
    }
    throw FormatError(kPeerMessageRefused);
}

// Prefers the pair that the transport report names as selected, and otherwise takes any pair that
// succeeded and was nominated. The route is relay when either end of the pair is a relay
// candidate. Only the first qualifying pair in stats order counts; without one the route stays as
// it was.
QCoro::Task<> RtcSession::_inspectRoute(PeerPtr peer) {
    auto self = shared_from_this();
    const std::vector<RtcStatsReport> stats = co_await peer->connection->getStats();
    if (_stopped || !_isCurrent(peer)) {
        co_return;
    }
    std::string selected;
    for (const RtcStatsReport& report : stats) {
        if (report.type == "transport") {
            const auto id = report.values.find("selectedCandidatePairId");
            // When several transport reports exist, the last one wins.
            selected = id != report.values.end() && id->is_string() ? id->get<std::string>() : std::string();
        }
    }
    for (const RtcStatsReport& pair : stats) {
        if (pair.type != "candidate-pair") {
            continue;
        }
        const bool succeeded = pair.values.value("state", Json()) == "succeeded" &&
                               pair.values.value("nominated", Json()) == true;
        if (!(pair.id == selected && !selected.empty()) && !succeeded) {
            continue;
        }
        const Json local = pair.values.value("localCandidateId", Json());
        const Json remote = pair.values.value("remoteCandidateId", Json());
        bool relayed = false;
        for (const RtcStatsReport& candidate : stats) {
            if ((local.is_string() && candidate.id == local.get<std::string>()) ||
                (remote.is_string() && candidate.id == remote.get<std::string>())) {
                relayed = relayed || candidate.values.value("candidateType", Json()) == "relay";
            }
        }
        peer->route = relayed ? "relay" : "direct";
        _report();
        break;
    }
}

// The peer leaves _peers before the first suspension, so _isCurrent turns false at once for every
// pending callback and task. All its timers are cancelled so none fires later. Both close tasks
// are created before either is awaited, and each is bounded by _boundedClose.
QCoro::Task<> RtcSession::_remove(std::string deviceId) {
    const auto it = _peers.find(deviceId);
    if (it == _peers.end()) {
        co_return;
    }
    auto self = shared_from_this();
    PeerPtr peer = it->second;
    _peers.erase(it);
    peer->retryTimer.reset();
    peer->authTimer.reset();
    peer->connectTimer.reset();
    peer->steadyTimer.reset();
    if (peer->authenticator) {
        peer->authenticator->invalidate();
    }
    QCoro::Task<> channelClosed = peer->channel ? _boundedClose(peer->channel->close()) : completedTask();
    QCoro::Task<> connectionClosed = _boundedClose(peer->connection->close());
    co_await channelClosed;
    co_await connectionClosed;
}

// All removals are created first, so every peer leaves _peers at once before any close is awaited.
QCoro::Task<> RtcSession::_closePeers() {
    std::vector<QCoro::Task<>> removals;
    for (const std::string& id : peerIds()) {
        removals.push_back(_remove(id));
    }
    for (auto& removal : removals) {
        co_await removal;
    }
}

// Only an envelope from this device, for this group and its current non-zero key epoch, is sent.
// The peer list is copied because each send suspends. Every peer is checked again before its send:
// both proofs done, authenticator live, still a member, still current, channel open. A failed send
// is skipped.
QCoro::Task<> RtcSession::broadcast(Envelope envelope) {
    auto self = shared_from_this();
    if (!_admitted() || envelope.keyEpoch == 0 || envelope.keyEpoch != _group.keyEpoch ||
        envelope.groupId != _group.groupId || envelope.senderId != _ownId()) {
        co_return;
    }
    const std::string text = compactJson(Json{{"type", "message"}, {"envelope", envelope.toJson()}});
    std::vector<PeerPtr> snapshot;
    for (const auto& [id, peer] : _peers) {
        (void)id;
        snapshot.push_back(peer);
    }
    for (const PeerPtr& peer : snapshot) {
        if (!_admitted()) {
            break;
        }
        const PeerAuthenticator* a = peer->authenticator.get();
        if (a == nullptr || a->invalidated() || !a->proofSent() || !a->peerProofVerified() || !a->isLive() ||
            !_cb.memberIds().contains(peer->deviceId) || !_isCurrent(peer) || !peer->channel ||
            peer->channel->state() != RtcDataChannelState::Open) {
            continue;
        }
        try {
            co_await peer->channel->send(text);
        } catch (...) {
            // The relay carries every message as well.
        }
    }
}

} // namespace lumaret
