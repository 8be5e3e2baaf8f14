/*
 * Keeps the controller connected to the service. Every reconnect request joins one shared loop,
 * which runs passes for as long as new requests arrive. Each pass waits for the teardown chain,
 * makes sure a participation policy and an encryption identity are in place, registers the device,
 * refreshes groups and members, flushes outboxes, then syncs the open group and starts its peer
 * session. `_invalidateNetwork` bumps the connection generation, which makes tasks tied to the old
 * one stale, and chains a teardown step that later passes await. Failures arm a jittered, doubling
 * retry timer, and network path changes and a periodic health check feed back into this same path.
 */
#include "engine/chat_controller.h"

#include "core/async/spawn.h"
#include "core/base64.h"

#include <QScopeGuard>

#include <algorithm>

namespace lumaret {

namespace {

// Each path change replaces the pending debounce timer, so a burst of changes within 750 ms
// settles once, with the last reported availability.
constexpr std::int64_t kNetworkDebounceMs = 750;
constexpr std::int64_t kHealthIntervalMs = 60000;
// Backoff doubles between these bounds: 2, 4, 8, 16, 32, then 60 seconds from then on.
constexpr int kMinBackoffSeconds = 2;
constexpr int kMaxBackoffSeconds = 60;

// Used to keep a pass that hit a transport swap from being reported to the user as an outage.
bool isTransportChange(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportChangedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// A call joins the running loop if there is one. Otherwise it starts a loop under a new id. A loop
// that finishes synchronously is not stored, so the next call starts afresh.
QCoro::Task<> ChatController::reconnect() {
    if (!api || !_foreground || _disposed) {
        co_return;
    }
    if (!_reconnectDrain) {
        // Set before the loop starts, so the drain's first test sees it; the first pass clears it
        // again.
        _reconnectRequested = true;
        const std::uint64_t id = ++_reconnectLoopId;
        Shared<void> loop(_runReconnectLoop(id));
        if (loop.isDone()) {
            co_return;
        }
        _reconnectDrain = loop;
    }
    const Shared<void> running = *_reconnectDrain;
    co_await running;
}

// One loop and its completion step: a request that came after the loop's last test gets a new loop.
QCoro::Task<> ChatController::_runReconnectLoop(std::uint64_t loopId) {
    const TaskFrame frame = _frame();
    co_await _drainReconnects();
    if (frame.ownerGone()) {
        co_return;
    }
    // Only the newest loop clears the handle. An older loop that finishes late leaves a newer
    // loop's handle in place.
    if (_reconnectLoopId == loopId) {
        _reconnectDrain.reset();
    }
    // A request set after the drain's last test would otherwise be lost, so it gets a loop of its
    // own.
    if (_reconnectRequested && !frame.closed() && _foreground) {
        spawn(reconnect());
    }
}

QCoro::Task<> ChatController::retryConnection() {
    if (!api || !_foreground || _disposed) {
        co_return;
    }
    // Starts a new generation first, so the pass runs on a reset transport and not the old one.
    _invalidateNetwork();
    co_await reconnect();
}

QCoro::Task<> ChatController::_drainReconnects() {
    const TaskFrame frame = _frame();
    // A request made during a pass, for example by `_invalidateNetwork`, sets the flag again and
    // causes one more pass.
    while (!frame.closed() && _reconnectRequested && _foreground && api) {
        co_await _reconnectPass();
    }
}

QCoro::Task<> ChatController::_reconnectPass() {
    TaskFrame frame = _frame();
    const std::shared_ptr<ApiClient> client = api;
    // Cleared before the first await, so any request made during this pass is seen by the drain
    // loop.
    _reconnectRequested = false;
    frame.connection().client(client);
    auto stale = [&]() { return !frame.live(); };

    std::exception_ptr failure;
    try {
        const Shared<void> teardown = _teardown;
        // Waiting here means the previous peer session has stopped and the transport has been
        // reset before this pass sends anything on the client.
        co_await teardown;
        if (stale()) {
            co_return;
        }
        // A blocked client tries one policy refresh before it registers.
        if (!participationAllowed()) {
            co_await refreshPolicy();
            // Still blocked: the next pass comes from an accepted policy or the health check.
            if (stale() || !participationAllowed()) {
                co_return;
            }
        }
        if (!encryptionIdentity) {
            co_await _ensureEncryptionIdentity();
            if (stale()) {
                co_return;
            }
        }
        const std::string encryptionKey = encryptionIdentity->encryptionPublicKey;
        // Records the key that the registration below sends.
        co_await store->secureStorage()->writeText(secure_names::kEncryptionIdentityEnrolled, encryptionKey);
        if (stale()) {
            co_return;
        }
        Json registration = Json::object();
        registration["displayName"] = displayName;
        registration["encryptionPublicKey"] = encryptionKey;
        auto registering = client->request("POST", "/v1/devices", std::move(registration));
        co_await registering;
        if (stale()) {
            co_return;
        }
        co_await refreshGroups(client);
        if (stale()) {
            co_return;
        }
        online = true;
        notice.reset();
        _markChanged(Change::Connection | Change::Notice);
        // With a group open, the backoff is reset instead by the peer session's report of
        // connected signalling.
        if (!activeGroup) {
            _backoffSeconds = kMinBackoffSeconds;
        }
        _retryTimer.reset();
        // Runs unawaited, and its failures are dropped by the empty handler.
        spawn(push->retryRegistration(), [](std::exception_ptr) {});

        // Walks a copy, since `groups` can be replaced while the pass awaits.
        const std::vector<Group> walk = groups;
        for (std::size_t i = 0; i < walk.size() && !stale(); ++i) {
            co_await _refreshMembers(walk[i], client);
            if (stale()) {
                break;
            }
            co_await flushOutbox(_currentGroup(walk[i]));
        }
        if (stale()) {
            co_return;
        }
        if (activeGroup) {
            co_await _refreshMembers(*activeGroup, client);
            if (stale()) {
                co_return;
            }
            co_await syncActive();
            // Starts a peer session only if none exists yet.
            if (!stale() && !_rtc && activeGroup) {
                co_await _connectRtc(_currentGroup(*activeGroup));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (frame.ownerGone()) {
        co_return;
    }
    // Failures from a stale pass or a transport swap leave `online` and `notice` untouched.
    if (failure && frame.live() && !isTransportChange(failure)) {
        online = false;
        notice = friendly(failure);
        _scheduleOutboxRetry();
    }
    // Reached only after a completed pass or a caught failure; the stale returns inside the try
    // skip this notification.
    _notify(kAllChanges);
}

// Reuses the stored seed if there is one; otherwise generates an identity and stores its seed
// before adopting it. The guard wipes the stored text on every exit. If the frame closes after the
// write, the seed stays stored, so the next call derives the same identity.
QCoro::Task<> ChatController::_ensureEncryptionIdentity() {
    const TaskFrame frame = _frame();
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    auto stored = co_await keychain->readText(secure_names::kEncryptionIdentity);
    const auto wipeStored = qScopeGuard([&stored] {
        if (stored) {
            wipe(*stored);
        }
    });
    if (frame.closed()) {
        co_return;
    }
    std::optional<SecretBytes> seed;
    if (stored) {
        seed = SecretBytes(unb64(*stored));
    }
    EncryptionIdentity made =
        crypto.encryptionIdentity(seed ? std::optional<ByteView>(seed->view()) : std::nullopt);
    if (!stored) {
        co_await keychain->writeText(secure_names::kEncryptionIdentity, b64(made.seed.view()));
        if (frame.closed()) {
            co_return;
        }
    }
    encryptionIdentity = std::move(made);
    _markChanged(Change::Identity);
}

void ChatController::_scheduleOutboxRetry() {
    // An active timer is kept, so repeated failures do not stack retries.
    if (!_foreground || _disposed || !participationAllowed() || (_retryTimer && _retryTimer->active())) {
        return;
    }
    // With a backoff of 2, the delay falls between 2000 and 2999 ms and the next backoff becomes
    // 4.
    const std::int64_t delayMs = std::int64_t(_backoffSeconds) * 1000 + std::int64_t(_random() % 1000);
    _backoffSeconds = std::clamp(_backoffSeconds * 2, kMinBackoffSeconds, kMaxBackoffSeconds);
    _retryTimer = _timers->singleShot(delayMs, [this, guard = _life.guard()]() {
        if (!guard || _disposed) {
            return;
        }
        ChatController* self = this; // the invalidation below frees this timer and its lambda
        self->_invalidateNetwork();
        spawn(self->reconnect());
    });
}

void ChatController::_invalidateNetwork() {
    // Every frame bound to the previous generation now reports itself as not live.
    const std::int64_t generation = ++_connectionGeneration;
    const std::shared_ptr<ApiClient> client = api;
    ++_rtcGeneration;
    _reconnectRequested = true;
    online = false;
    _syncTimer.reset();
    _retryTimer.reset();
    _cancelMediaRetries();
    std::optional<PeerSession> rtc = std::exchange(_rtc, std::nullopt);
    connectionReport = ConnectionReport::recovering();
    // Each teardown waits for the previous one, so stops and transport resets happen in the order
    // the invalidations were made.
    _teardown = Shared<void>(_teardownStep(_teardown, std::move(rtc), client, generation));
    _notify(Change::Connection | Change::Peers);
}

// Chained after the previous teardown; never fails, so later work can always await the chain.
QCoro::Task<> ChatController::_teardownStep(Shared<void> previous, std::optional<PeerSession> rtc,
                                            std::shared_ptr<ApiClient> client, std::int64_t generation) {
    const TaskFrame frame = _frame().connection(generation).client(client);
    try {
        co_await previous;
    } catch (...) {
    }
    if (rtc && rtc->stop) {
        try {
            auto stopping = rtc->stop();
            co_await stopping;
        } catch (...) {
            // A session that fails to stop is dropped all the same.
        }
    }
    // The reset is skipped once this step's generation or client is no longer current.
    if (frame.live()) {
        client->resetTransport();
    }
}

void ChatController::_cancelMediaRetries() {
    _mediaRetryTimers.clear();
}

void ChatController::lifecycleChanged(LifecycleState state) {
    _lifecycleState = state; // voice playback hands out bytes only while resumed
    const bool foreground = isForeground(state);
    // The state is recorded even when nothing else changes.
    if (_disposed || foreground == _foreground) {
        return;
    }
    _foreground = foreground;
    // Returning to the foreground always starts from a fresh generation.
    if (foreground) {
        _invalidateNetwork();
        spawn(reconnect());
        return;
    }
    // In the background no reconnect starts, because `reconnect` returns early while `_foreground`
    // is false.
    _syncTimer.reset();
    _retryTimer.reset();
    _networkDebounce.reset();
    _invalidateNetwork();
}

void ChatController::_startNetworkMonitoring() {
    const LifeGuard guard = _life.guard();
    // Both the subscription and the health timer are created once, so repeated calls add neither a
    // second subscription nor a second timer.
    if (!_networkSubscription && _networkMonitor) {
        _networkSubscription = _networkMonitor->changes(
            [this, guard](NetworkPathChange change) {
                if (guard) {
                    _onNetworkChange(change);
                }
            },
            [](std::exception_ptr) {
                // Errors of the path stream change nothing; the health check covers real outages.
            });
    }
    if (!_healthTimer) {
        _healthTimer = _timers->periodic(kHealthIntervalMs, [this, guard]() {
            if (guard && !_disposed) {
                spawn(_checkNetworkHealth());
            }
        });
    }
}

void ChatController::_onNetworkChange(NetworkPathChange change) {
    if (_disposed) {
        return;
    }
    const bool first = !_networkEventSeen;
    _networkEventSeen = true;
    // Only the first event is skipped, and only if it reports the network as available. A first
    // report of no network is debounced like any other change.
    if (first && change.available) {
        return; // the monitor's report of the state at start-up, not a change
    }
    _networkDebounce = _timers->singleShot(kNetworkDebounceMs,
                                           [this, guard = _life.guard(), available = change.available]() {
                                               if (guard) {
                                                   _onNetworkSettled(available);
                                               }
                                           });
}

void ChatController::_onNetworkSettled(bool available) {
    // A settle that arrives in the background or without a client is ignored.
    if (_disposed || !_foreground || !api) {
        return;
    }
    const NotifyBatch batch(*this);
    _invalidateNetwork();
    if (available) {
        spawn(reconnect());
        return;
    }
    // While blocked the block's own message stays: it tells the user what to do.
    if (!policyBlock) {
        notice = "网络已断开，消息保存在本机，连接恢复后会自动重试";
    }
    _scheduleOutboxRetry();
    _notify(Change::Connection | Change::Notice | Change::Peers);
}

QCoro::Task<> ChatController::_checkNetworkHealth() {
    TaskFrame frame = _frame();
    // No check runs while a reconnect loop is active, while signalling is connected, or while
    // another check is in flight.
    if (frame.closed() || !_foreground || !api || _healthCheckRunning || _reconnectDrain ||
        connectionReport.signalingConnected) {
        co_return;
    }
    _healthCheckRunning = true;
    // A blocked client only tries to renew its policy, and reconnects if that succeeds.
    if (!participationAllowed()) {
        co_await refreshPolicy();
        if (!frame.ownerGone() && participationAllowed()) {
            co_await reconnect();
        }
        if (!frame.ownerGone()) {
            _healthCheckRunning = false;
        }
        co_return;
    }
    const std::shared_ptr<ApiClient> client = api;
    frame.connection().client(client);
    std::exception_ptr failure;
    try {
        co_await client->checkHealth();
    } catch (...) {
        failure = std::current_exception();
    }
    if (frame.ownerGone()) {
        co_return;
    }
    // Healthy but offline leads to a reconnect; a failed check tears down the connection and arms
    // the retry timer.
    if (!failure && frame.live() && !online) {
        co_await reconnect();
    } else if (failure && frame.live()) {
        // One step: the invalidation's notification carries the notice too.
        const NotifyBatch batch(*this);
        online = false;
        notice = friendly(failure);
        _invalidateNetwork();
        _scheduleOutboxRetry();
        _notify(Change::Connection | Change::Notice);
    }
    // Cleared only while the controller still exists, so a later check can run.
    if (!frame.ownerGone()) {
        _healthCheckRunning = false;
    }
}

} // namespace lumaret
