#include "core/async/spawn.h"
#include "engine/chat_controller.h"
#include "services/local_store.h"

#include <algorithm>

namespace lumaret {

namespace {

// Envelope IDs remembered from peers, so a message relayed by several neighbours is decrypted once.
constexpr std::size_t kRecentPeerMessageLimit = 2000;

QCoro::Task<> nothing() {
    co_return;
}

QCoro::Task<ParticipationTicket> noTicket() {
    throw ChatController::ConnectionChanged();
    co_return ParticipationTicket{};
}

// A session that fails to stop is dropped all the same.
QCoro::Task<> stopQuietly(std::function<QCoro::Task<>()> stop) {
    try {
        QCoro::Task<> stopping = stop();
        co_await stopping;
    } catch (...) {
    }
}

// Stops a session, then waits for the stops begun before it.
QCoro::Task<> stopAfter(std::optional<Shared<void>> earlier, std::function<QCoro::Task<>()> stop) {
    QCoro::Task<> stopping = stopQuietly(std::move(stop));
    co_await stopping;
    if (earlier) {
        const Shared<void> waiting = *earlier;
        co_await waiting;
    }
}

QCoro::Task<> stopSession(std::shared_ptr<RtcSession> session) {
    Shared<void> stopping = session->stop();
    co_await stopping;
}

} // namespace

PeerSession makePeerSession(std::shared_ptr<ApiClient> client, Group group, RtcSessionCallbacks callbacks,
                            RtcSessionOptions options) {
    std::shared_ptr<RtcSession> session =
        RtcSession::create(std::move(client), std::move(group), std::move(callbacks), std::move(options));
    return PeerSession{session, [session]() { return stopSession(session); }};
}

// The session may outlive both the controller and its own place in `_rtc` (running peer work keeps
// it alive), so every callback first asks whether it still speaks for the open group's session.
RtcSessionCallbacks ChatController::_peerCallbacks(const Group& group,
                                                   const std::shared_ptr<ApiClient>& client,
                                                   std::int64_t generation,
                                                   const std::shared_ptr<std::weak_ptr<RtcSession>>& self) {
    const LifeGuard guard = _life.guard();
    const std::string storageId = group.storageId();
    const std::int64_t rtcGeneration = _rtcGeneration;
    auto current = [this, guard, client, generation, rtcGeneration, storageId, self]() {
        if (!guard || _disposed || !_rtc || _rtcGeneration != rtcGeneration) {
            return false;
        }
        return _rtc->session == self->lock() && api == client && _connectionGeneration == generation &&
               activeGroup && activeGroup->storageId() == storageId;
    };

    RtcSessionCallbacks callbacks;
    callbacks.mayParticipate = [this, current, group]() { return current() && canSendToGroup(group); };
    callbacks.fetchTicket = [this, guard, group, client, generation]() {
        if (!guard || _disposed) {
            return noTicket();
        }
        return _fetchOwnTicket(group, client, generation);
    };
    callbacks.memberIds = [this, current]() {
        std::set<std::string> ids;
        if (current()) {
            for (const auto& entry : members) {
                ids.insert(entry.first);
            }
        }
        return ids;
    };
    callbacks.publicKeyOf = [this, guard](const std::string& deviceId) -> std::optional<std::string> {
        if (!guard) {
            return std::nullopt;
        }
        const auto member = members.find(deviceId);
        if (member == members.end()) {
            return std::nullopt;
        }
        return member->second.publicKey;
    };
    callbacks.onReport = [this, current](const ConnectionReport& report) {
        if (!current()) {
            return;
        }
        connectionReport = report;
        if (report.signalingConnected) {
            _backoffSeconds = 2;
        }
        _notify(Change::Peers);
    };
    callbacks.onConnectionLost = [this, current]() {
        if (current()) {
            _connectionLost();
        }
    };
    callbacks.onSyncRequested = [this, current]() {
        if (current()) {
            _scheduleSync();
        }
        return nothing();
    };
    callbacks.onEnvelope = [this, current, group](Envelope envelope) {
        if (!current()) {
            return nothing();
        }
        return _receiveP2p(group, std::move(envelope));
    };
    callbacks.reloadMembers = [this, current, group, client]() {
        if (!current()) {
            return nothing();
        }
        return _refreshMembers(group, client);
    };
    callbacks.onPeerPolicy = [this, guard](const ClientPolicy& policy) {
        if (guard && !_disposed) {
            _observePeerPolicy(policy);
        }
    };
    return callbacks;
}

QCoro::Task<> ChatController::_connectRtc(Group group) {
    TaskFrame frame = _frame().connection().client();
    if (!canSendToGroup(group)) {
        co_return;
    }
    const std::shared_ptr<ApiClient> client = api;
    const std::int64_t generation = _connectionGeneration;
    ++_rtcGeneration;
    frame.peerSession();
    // Only one session may exist: the old one is out of `_rtc` and fully stopped before the next.
    // A start that overlaps another waits for the stop that one began, too.
    _retirePeerSession(std::exchange(_rtc, std::nullopt));
    if (_rtcStopping) {
        Shared<void> stopping = *_rtcStopping;
        co_await stopping;
    }
    if (!frame.live() || !_foreground || client->server() != group.server || !activeGroup ||
        activeGroup->storageId() != group.storageId()) {
        co_return;
    }
    auto self = std::make_shared<std::weak_ptr<RtcSession>>();
    RtcSessionCallbacks callbacks = _peerCallbacks(group, client, generation, self);
    PeerSession built = _peerSessionFactory ? _peerSessionFactory(client, group, std::move(callbacks))
                                            : makePeerSession(client, group, std::move(callbacks));
    *self = built.session;
    std::shared_ptr<RtcSession> session = built.session;
    _rtc = std::move(built);
    if (session) {
        // Not awaited: the session reports its own progress and failures through the callbacks.
        spawn(session->start());
    }
}

void ChatController::_retirePeerSession(std::optional<PeerSession> session) {
    if (session && session->stop) {
        _rtcStopping = Shared<void>(stopAfter(std::exchange(_rtcStopping, std::nullopt), session->stop));
    }
}

QCoro::Task<> ChatController::_receiveP2p(Group group, Envelope envelope) {
    const TaskFrame frame = _frame().connection();
    if (!canSendToGroup(group) || envelope.keyEpoch != group.keyEpoch) {
        co_return;
    }
    if (std::find(_recentPeerMessageIds.begin(), _recentPeerMessageIds.end(), envelope.messageId) !=
        _recentPeerMessageIds.end()) {
        co_return;
    }
    const auto member = members.find(envelope.senderId);
    if (member == members.end()) {
        co_return;
    }
    const std::string senderKey = member->second.publicKey;
    QCoro::Task<std::optional<SecretBytes>> loading = store->groupKey(group);
    const std::optional<SecretBytes> key = co_await loading;
    if (frame.closed() || !key) {
        co_return;
    }
    // Throws on a wrong sender, signature, group or ciphertext; the session then drops that peer.
    const Json payload = crypto.decrypt(envelope, key->view(), senderKey, group.groupId);
    if (!frame.live() || !canSendToGroup(group)) {
        co_return;
    }
    _recentPeerMessageIds.push_back(envelope.messageId);
    if (_recentPeerMessageIds.size() > kRecentPeerMessageLimit) {
        _recentPeerMessageIds.erase(_recentPeerMessageIds.begin());
    }
    const std::uint64_t rowsBefore = store->rowRevision(group);
    const bool added = store->saveP2p(group, envelope);
    if (activeGroup && activeGroup->storageId() == group.storageId()) {
        // A new text at the end of the open list needs no reload of every row.
        if (added && _appendArrival(group, envelope, senderKey, payload, rowsBefore)) {
            _notify(Change::Messages);
            co_return;
        }
        // A copy the store already held changed nothing the list shows.
        if (!added && _listCurrent(group)) {
            co_return;
        }
        QCoro::Task<> reloading = _loadMessages(group);
        co_await reloading;
        if (!frame.closed()) {
            _notify(Change::Messages);
        }
    }
}

void ChatController::_connectionLost() {
    if (_disposed || !_foreground || !participationAllowed()) {
        return;
    }
    // One step: the teardown's notification joins the notice's.
    const NotifyBatch batch(*this);
    if (_rotationPosted && activeGroup && activeGroup->storageId() == *_rotationPosted) {
        // The service's notice of the keys our own rotation made: not an outage, and the connection
        // stays. The old epoch's mesh goes; the rotation starts the new one as it completes.
        _rotationDropTaken = true;
        ++_rtcGeneration;
        _retirePeerSession(std::exchange(_rtc, std::nullopt));
        _notify(Change::Peers | Change::Connection);
        return;
    }
    _invalidateNetwork();
    notice = kStatusRetrying;
    _scheduleOutboxRetry();
    _notify(Change::Connection | Change::Notice | Change::Peers);
}

} // namespace lumaret
