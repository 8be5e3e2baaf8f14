/*
 * Drives one group's signalling session. start() waits for the previous peers to close, checks a
 * fresh participation ticket, arms the lease and renewal timers, loads the ICE servers, opens the
 * group socket and replays and listens to its frames. Each teardown (a lost socket, a credential
 * renewal or stop) increments _generation, and callbacks, timers and queued steps that captured an
 * older value drop their work. _event dispatches each frame. Peer lists go through _setPeersChain,
 * signals run in order on a chain per sender, and key or participation changes force a reconnect.
 * Each socket close is bounded in time, and stop() hands out one shared task on every call.
 */
#include "mesh/rtc_session.h"
#include "core/async/ready_task.h"

#include "core/async/qt_timer_factory.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/errors.h"
#include "mesh/gst_webrtc_peer_connection.h"
#include "services/api_client.h"
#include "services/pending_result.h"

#include <build_settings.h>

#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace lumaret {

namespace {

// Wraps the pending result in a task so that withTimeout can bound it.
QCoro::Task<> awaitClosed(PendingResult<void> closed) {
    co_await closed;
}

} // namespace

// Counts UTF-16 units without decoding. Continuation bytes (10xxxxxx) are skipped, and a four-byte
// lead byte counts two. For example, "a€😀" counts 1 + 1 + 2 = 4.
std::int64_t utf16Length(std::string_view utf8) {
    std::int64_t units = 0;
    for (const unsigned char byte : utf8) {
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1; // a four-byte sequence is a surrogate pair
        }
    }
    return units;
}

// The session is built inside a shared_ptr because its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<RtcSession> RtcSession::create(std::shared_ptr<ApiClient> api, Group group,
                                               RtcSessionCallbacks callbacks, RtcSessionOptions options) {
    return std::shared_ptr<RtcSession>(
        new RtcSession(std::move(api), std::move(group), std::move(callbacks), std::move(options)));
}

// _peersClosed starts as a completed task, so the first start does not wait on it.
RtcSession::RtcSession(std::shared_ptr<ApiClient> api, Group group, RtcSessionCallbacks callbacks,
                       RtcSessionOptions options)
    : _peerConnectionFactory(std::move(options.peerConnectionFactory)), _cb(std::move(callbacks)),
      _api(std::move(api)), _group(std::move(group)),
      _clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      _timers(options.timers ? std::move(options.timers) : std::make_shared<QtTimerFactory>()),
      _openSocket(std::move(options.openSocket)), _iceConfiguration(std::move(options.iceConfiguration)),
      _policyKey(std::move(options.policyKey)), _peersClosed(completedTask()),
      _context(std::make_unique<QObject>()) {
    if (!_peerConnectionFactory) {
        _peerConnectionFactory = GstWebRtcPeerConnection::factory();
    }
    if (!_openSocket) {
        _openSocket = [api = _api](std::string groupId) { return api->socket(std::move(groupId)); };
    }
    if (!_iceConfiguration) {
        _iceConfiguration = [api = _api]() { return api->iceConfiguration(); };
    }
}

RtcSession::~RtcSession() = default;

const std::string& RtcSession::_ownId() const {
    return _api->identity()->deviceId;
}

bool RtcSession::signallingOpen() const {
    return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

// Decides whether the session may act right now. It checks the group against this build, and needs
// a fresh ticket and a lease whose budget is not yet spent on the monotonic clock.
bool RtcSession::_admitted() const {
    return !_stopped && _cb.mayParticipate() && _group.keyEpoch > 0 &&
           _group.protocolVersion == kProtocolVersion && _group.privacyEpoch == kPrivacyEpoch &&
           _group.minClientBuild <= kClientBuild && _ticket && _ticket->isFreshAt(_clock->wallMs()) &&
           _clock->monotonicMs() - _leaseStartedAt < _leaseBudgetMs;
}

QCoro::Task<> RtcSession::start() {
    // self keeps the session alive across awaits. A start while another is running, or while
    // already connected, returns at once.
    auto self = shared_from_this();
    if (_stopped || _starting || signallingOpen()) {
        co_return;
    }
    _starting = true;
    const std::int64_t gen = _generation;
    std::exception_ptr failure;
    try {
        co_await _startSteps(gen);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a failure of the still-current generation asks for a retry. A teardown that increments
    // the generation during the start suppresses it.
    if (failure && !_stopped && _generation == gen && _cb.mayParticipate()) {
        _status = kStatusRetrying;
        _scheduleRetry();
        _report();
    }
    _starting = false;
    // A renewal that arrived during this start deferred its restart, and the restart runs here.
    if (_restartAfterStart && !_stopped) {
        _restartAfterStart = false;
        co_await start();
    }
}

QCoro::Task<> RtcSession::_startSteps(std::int64_t gen) {
    // The new connection waits until the previous connection's peers have finished closing.
    co_await _peersClosed;
    if (_stopped || _generation != gen) {
        co_return;
    }
    // A group that is not ready is reported, not thrown, so no retry is scheduled.
    if (!_cb.mayParticipate() || _group.keyEpoch <= 0 || _group.protocolVersion != kProtocolVersion) {
        _status = kStatusGroupNotReady;
        _report();
        co_return;
    }

    ParticipationTicket ticket = co_await _cb.fetchTicket();
    if (_stopped || _generation != gen || !_cb.mayParticipate()) {
        co_return;
    }
    const Identity& own = *_api->identity();
    const ClientPolicy& policy = ticket.policy;
    // Any mismatch throws, which sends start() down its retry path.
    if (ticket.groupId != _group.groupId || ticket.keyEpoch != _group.keyEpoch ||
        ticket.deviceId != own.deviceId || ticket.publicKey != own.publicKey ||
        policy.minClientBuild > kClientBuild || policy.protocolVersion != kProtocolVersion ||
        policy.privacyEpoch != kPrivacyEpoch || !ticket.isFreshAt(_clock->wallMs())) {
        throw FormatError(kTicketUnusable);
    }

    _ticket = ticket;
    _leaseBudgetMs = policy.expiresAt - _clock->wallMs();
    _leaseStartedAt = _clock->monotonicMs();
    std::weak_ptr<RtcSession> weak = weak_from_this();
    // The clamp makes a negative budget fire at once and caps a long one at kMaxLeaseMs; for
    // example, a budget of -5 fires after 0 ms. Expiry drops the ticket before renewing.
    _leaseTimer = _timers->singleShot(std::clamp<std::int64_t>(_leaseBudgetMs, 0, kMaxLeaseMs), [weak]() {
        if (auto self = weak.lock()) {
            self->_ticket.reset();
            self->_status = kStatusLeaseEnded;
            spawn(self->_renewCredentials());
        }
    });
    _renewTimer = _timers->singleShot(kRenewIntervalMs, [weak]() {
        if (auto self = weak.lock()) {
            spawn(self->_renewCredentials());
        }
    });

    Json ice;
    std::exception_ptr iceFailure;
    try {
        ice = co_await _iceConfiguration();
    } catch (...) {
        iceFailure = std::current_exception();
    }
    // The fallback STUN server is used only while the session is still admitted. Otherwise the
    // original error propagates.
    if (iceFailure) {
        if (!_admitted()) {
            std::rethrow_exception(iceFailure);
        }
        ice = Json{{"iceServers", Json::array({Json{{"urls", settings::kFallbackStunServer}}})},
                   {"relayConfigured", false}};
    }
    if (!_admitted() || _generation != gen) {
        co_return;
    }
    if (!ice.is_object() || !ice.contains("iceServers") || !ice["iceServers"].is_array()) {
        throw StateError("ICE configuration without a server list");
    }
    _iceServers = ice["iceServers"];
    const auto relay = ice.find("relayConfigured");
    // Only a boolean true in relayConfigured selects kStatusRelayFallback; a missing or
    // non-boolean value counts as no relay.
    _status = relay != ice.end() && relay->is_boolean() && relay->get<bool>() ? kStatusRelayFallback
                                                                              : kStatusNoRelay;

    WebSocketPtr socket = co_await _openSocket(_group.groupId);
    // A socket that opens after a teardown is closed at once instead of being kept.
    if (!_admitted() || _generation != gen) {
        co_await _closeSocket(std::move(socket));
        co_return;
    }
    // The socket pings every 20 s and aborts itself when a ping goes unanswered (HttpClient).
    _socket = std::move(socket);

    _iceTimer.reset();
    if (const auto found = ice.find("expiresAt"); found != ice.end() && found->is_number()) {
        // Saturated to the 64-bit range; the renewal point is compared before anything is
        // subtracted from the expiry, so an expiry in the far past cannot wrap into the future.
        const std::int64_t expiresAt = lenientInteger(ice, "expiresAt", 0);
        const std::int64_t renewAt = _clock->wallMs() + kIceRenewLeadMs;
        // For example, an expiry 10 minutes past now + kIceRenewLeadMs renews after 10 minutes. An
        // expiry at or before that point renews after kIceRenewFallbackMs.
        const std::int64_t delay = expiresAt > renewAt ? expiresAt - renewAt : kIceRenewFallbackMs;
        _iceTimer = _timers->singleShot(delay, [weak]() {
            if (auto self = weak.lock()) {
                spawn(self->_renewCredentials());
            }
        });
    }

    _listen(_socket.get(), gen);
    _report();
    co_await _cb.onSyncRequested();
}

void RtcSession::_listen(QWebSocket* socket, std::int64_t gen) {
    std::weak_ptr<RtcSession> weak = weak_from_this();
    // Every handler is tied to _context, so disconnecting the socket from _context removes them
    // all. Frames from a replaced socket or an older generation are dropped.
    QObject::connect(socket, &QWebSocket::textMessageReceived, _context.get(),
                     [weak, socket, gen](const QString& text) {
                         auto self = weak.lock();
                         if (self && self->_socket.get() == socket && self->_generation == gen) {
                             self->_event(text);
                         }
                     });
    // Binary frames are not connected at all: they are ignored.
    QObject::connect(socket, &QWebSocket::disconnected, _context.get(), [weak, socket]() {
        if (auto self = weak.lock()) {
            self->_disconnected(socket);
        }
    });
    // An error and a later disconnect both reach _disconnected. The second call finds _socket
    // changed and does nothing.
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), _context.get(),
                     [weak, socket](QAbstractSocket::SocketError) {
                         if (auto self = weak.lock()) {
                             self->_disconnected(socket);
                         }
                     });
    // The relay announces the peers as soon as the socket opens, often before this point.
    for (const QString& text : takeEarlyFrames(socket)) {
        // Replay stops if a replayed frame tore the connection down.
        if (_socket.get() != socket || _generation != gen) {
            break;
        }
        _event(text);
    }
}

void RtcSession::_disconnected(QWebSocket* socket) {
    // Events from a socket that has already been replaced are ignored.
    if (!_socket || _socket.get() != socket) {
        return;
    }
    WebSocketPtr old = std::move(_socket);
    QObject::disconnect(old.get(), nullptr, _context.get(), nullptr);
    // The signals are removed and the generation is incremented before anything else, so no late
    // frame or timer acts on the dead connection.
    ++_generation;
    _cancelTimers();
    _ticket.reset();
    _announcedPeers.clear();
    // The next start waits on this close of the peers.
    _peersClosed = Shared<void>(_closePeers());
    spawn(_closeSocket(std::move(old)), ignoreFailure);
    _status = kStatusSignallingLost;
    _report();
    _scheduleRetry();
}

void RtcSession::_cancelTimers() {
    _iceTimer.reset();
    _leaseTimer.reset();
    _renewTimer.reset();
}

// Tears down like a lost socket, but waits for the socket and the peers to close before starting
// again. If a start is running, the restart is left to it.
QCoro::Task<> RtcSession::_renewCredentials() {
    auto self = shared_from_this();
    if (_stopped) {
        co_return;
    }
    _cancelTimers();
    _ticket.reset();
    ++_generation;
    WebSocketPtr old = std::move(_socket);
    if (old) {
        QObject::disconnect(old.get(), nullptr, _context.get(), nullptr);
    }
    _peersClosed = Shared<void>(_closePeers());
    co_await _closeSocket(std::move(old));
    co_await _peersClosed;
    if (_stopped) {
        co_return;
    }
    _status = kStatusRenewing;
    if (_starting) {
        _restartAfterStart = true;
        co_return;
    }
    co_await start();
}

Shared<void> RtcSession::stop() {
    // Repeated calls return the same task. _stopAll waits for the socket, the peers closed now and
    // any earlier peer close.
    if (_stopDone) {
        return *_stopDone;
    }
    _stopped = true;
    ++_generation;
    _cancelTimers();
    _ticket.reset();
    WebSocketPtr old = std::move(_socket);
    if (old) {
        QObject::disconnect(old.get(), nullptr, _context.get(), nullptr);
    }
    Shared<void> peers(_closePeers());
    _stopDone = Shared<void>(_stopAll(std::move(old), peers, _peersClosed));
    return *_stopDone;
}

QCoro::Task<> RtcSession::_stopAll(WebSocketPtr socket, Shared<void> peers, Shared<void> previous) {
    auto self = shared_from_this();
    co_await _closeSocket(std::move(socket));
    co_await peers;
    co_await previous;
}

QCoro::Task<> RtcSession::_closeSocket(WebSocketPtr socket) {
    if (!socket) {
        co_return;
    }
    auto self = shared_from_this();
    PendingResult<void> closed;
    // The handler is connected before close() so the disconnect cannot be missed. A socket that is
    // already unconnected resolves at once.
    QObject::connect(socket.get(), &QWebSocket::disconnected, _context.get(),
                     [closed]() mutable { closed.resolve(); });
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        closed.resolve();
    } else {
        socket->close();
    }
    co_await _boundedClose(awaitClosed(closed));
    // The closer aborts whatever is left and deletes the socket later.
}

QCoro::Task<> RtcSession::_boundedClose(QCoro::Task<> close) {
    try {
        // A timeout or any other error is swallowed, so the caller only waits up to kCloseLimitMs.
        co_await withTimeout(std::move(close), kCloseLimitMs, *_timers);
    } catch (...) {
        // A close never fails and never waits longer than its limit.
    }
}

void RtcSession::_scheduleRetry() {
    // A retry here only notifies the owner; the owner decides when to call start() again.
    if (!_stopped && _cb.onConnectionLost) {
        _cb.onConnectionLost();
    }
}

void RtcSession::_report() {
    if (_stopped || !_cb.onReport) {
        return;
    }
    _cb.onReport(report());
}

void RtcSession::_sendSignal(const std::string& to, const Json& signal, std::int64_t gen) {
    // Signals are dropped unless the session is admitted, on the same generation and connected.
    if (!_admitted() || _generation != gen || !signallingOpen()) {
        return;
    }
    const Json frame{{"type", "signal"}, {"to", to}, {"signal", signal}};
    _socket->sendTextMessage(QString::fromStdString(compactJson(frame)));
}

void RtcSession::_event(const QString& text) {
    // Oversized frames are dropped before parsing. The limit counts QString characters, which are
    // UTF-16 units.
    if (!_admitted() || text.size() > kMaxFrameChars) {
        return;
    }
    Json frame;
    try {
        frame = parseJson(text.toStdString());
    } catch (...) {
        return;
    }
    if (!frame.is_object()) {
        return;
    }
    const std::string* type = textMember(frame, "type");
    if (type == nullptr) {
        return;
    }
    if (*type == "client_upgrade_required") {
        _upgradeRequired();
    } else if (*type == "keys_changed" || *type == "participation_expired") {
        _ticket.reset();
        if (_socket) {
            _disconnected(_socket.get());
        }
    } else if (*type == "peers") {
        const auto list = frame.find("peers");
        if (list == frame.end() || !list->is_array()) {
            return;
        }
        // The announced list is replaced as a whole, and non-string entries are skipped.
        _announcedPeers.clear();
        for (const Json& entry : *list) {
            if (entry.is_string()) {
                _announcedPeers.insert(entry.get<std::string>());
            }
        }
        spawn(_peersFrame(false), ignoreFailure);
    } else if (*type == "members_changed") {
        spawn(_peersFrame(true), ignoreFailure);
    } else if (*type == "signal") {
        const std::string* from = textMember(frame, "from");
        const auto signal = frame.find("signal");
        // Signals echoing the own id are dropped.
        if (from == nullptr || signal == frame.end() || !signal->is_object() || *from == _ownId()) {
            return;
        }
        // One chain per sender keeps that sender's signals in arrival order. The generation is
        // captured at receipt, not when the step runs.
        auto& chain = _signalChains[*from];
        if (!chain) {
            chain = std::make_unique<SerialChain>();
        }
        std::weak_ptr<RtcSession> weak = weak_from_this();
        // The queued step holds only a weak reference, so pending signals do not keep the session
        // alive.
        spawn(chain->run<void>([weak, from = *from, signal = *signal, gen = _generation]() -> QCoro::Task<> {
            if (auto self = weak.lock()) {
                return self->_signalStep(from, signal, gen);
            }
            return completedTask();
        }),
              ignoreFailure);
    } else if (*type == "message_available") {
        if (_cb.onSyncRequested) {
            spawn(_cb.onSyncRequested(), ignoreFailure);
        }
    }
}

void RtcSession::_upgradeRequired() {
    _ticket.reset();
    // Participation is blocked on the API client before the callback runs, and the session then
    // stops for good.
    const UpgradeRequiredException block(kUpgradeRequiredMessage, std::nullopt, false);
    _api->blockParticipation(block);
    if (const auto& callback = _api->upgradeCallback()) {
        callback(block);
    }
    stop();
}

QCoro::Task<> RtcSession::_peersFrame(bool force) {
    auto self = shared_from_this();
    bool failed = false;
    try {
        co_await _refreshAndSetPeers(force);
    } catch (...) {
        failed = true;
    }
    // A failure is reported through the status and is not rethrown.
    if (failed) {
        _status = force ? kStatusMembersNotSynced : kStatusPeersNotSynced;
        _report();
    }
}

QCoro::Task<> RtcSession::_signalStep(std::string from, Json signal, std::int64_t gen) {
    auto self = shared_from_this();
    bool failed = false;
    try {
        // An unknown sender triggers one member reload. The signal is handled only if the sender
        // is a member afterwards; otherwise it is dropped.
        if (!_stopped && _generation == gen && !_cb.memberIds().contains(from)) {
            co_await _refreshMembers();
        }
        if (!_stopped && _generation == gen && _cb.memberIds().contains(from)) {
            co_await _signal(from, signal);
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        _status = kStatusSignalFailed;
        _report();
    }
}

QCoro::Task<> RtcSession::_refreshAndSetPeers(bool force) {
    auto self = shared_from_this();
    bool unknown = false;
    const std::set<std::string> members = _cb.memberIds();
    for (const std::string& id : _announcedPeers) {
        // A peer missing from the members triggers a reload; force always reloads.
        unknown = unknown || (id != _ownId() && !members.contains(id));
    }
    if (force || unknown) {
        co_await _refreshMembers();
    }
    if (!_stopped && signallingOpen()) {
        std::weak_ptr<RtcSession> weak = weak_from_this();
        // The serial chain reads _announcedPeers when the step runs, so it uses the latest list,
        // not the one seen when it was queued.
        QCoro::Task<> step = _setPeersChain.run<void>([weak]() -> QCoro::Task<> {
            if (auto self = weak.lock()) {
                return self->_setPeers(self->_announcedPeers);
            }
            return completedTask();
        });
        co_await step;
    }
}

QCoro::Task<> RtcSession::_refreshMembers() {
    auto self = shared_from_this();
    // Callers arriving while a reload is running share it. A new reload starts only after the
    // previous one is done.
    if (!_memberRefresh || _memberRefresh->isDone()) {
        _memberRefresh = Shared<void>(_cb.reloadMembers());
    }
    Shared<void> refresh = *_memberRefresh;
    co_await refresh;
}

} // namespace lumaret
