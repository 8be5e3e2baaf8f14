/*
 * Builds the controller from its options, filling each empty part with the platform default, and
 * holds the helpers every controller source shares. All change notices pass through _notify. It
 * emits `changed` at once, or, while a NotifyBatch is open, collects kinds until the outermost
 * batch closes. Kinds recorded earlier by _markChanged ride along with the next emission.
 */
#include "engine/chat_controller.h"
#include "core/async/ready_task.h"

#include "core/async/qt_timer_factory.h"
#include "core/async/spawn.h"
#include "core/text_util.h"
#include "services/keychain_secure_store.h"

#include <random>
#include <utility>

namespace lumaret {

namespace {

// Fallback text for failures friendly cannot name, and for messages userFacingMessage does not
// map.
const char* const kUnavailable = "网络或本机存储暂时不可用，请稍后重试";

// The generator is seeded once per call, and every copy of the returned function draws from that
// one shared sequence.
std::function<std::uint32_t()> defaultRandom() {
    // Jitter only spreads retries apart; an ordinary generator is enough.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine]() { return static_cast<std::uint32_t>((*engine)()); };
}

} // namespace

// Builds the owned services in their fixed order; nothing here reads or writes storage.
ChatController::ChatController(ChatControllerOptions options)
    : _teardown(completedTask()),
      _clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      _timers(options.timers ? std::move(options.timers) : std::make_shared<QtTimerFactory>()),
      _random(options.random ? std::move(options.random) : defaultRandom()),
      _networkMonitor(options.networkMonitor ? std::move(options.networkMonitor)
                                             : std::make_shared<SystemNetworkMonitor>()),
      _lifecycle(std::move(options.lifecycle)), _peerSessionFactory(std::move(options.peerSessionFactory)),
      _defaultConnection(options.defaultConnection ? std::move(*options.defaultConnection)
                                                   : DefaultConnection()),
      _apiOptions(std::move(options.apiOptions)), _policyKey(std::move(options.policyKey)) {
    push = std::make_unique<PushService>();
    store = std::make_unique<LocalStore>(options.secureStore ? std::move(options.secureStore)
                                                             : std::make_shared<KeychainSecureStore>(),
                                         std::move(options.databaseDirectory));
    // Wall time comes through the injected clock, so a test clock governs crypto as well. The
    // lambda holds the clock itself, not the controller.
    crypto = CryptoService([clock = _clock]() { return clock->wallMs(); });
    media = std::make_unique<MediaService>(std::move(options.mediaFolder));
}

ChatController::~ChatController() {
    dispose();
}

void ChatController::_notify(Changes kinds) {
    // Inside a batch, kinds only accumulate. Outside one, a disposed controller emits nothing and
    // the kinds are dropped.
    if (_batchDepth > 0) {
        _pendingChanges |= kinds;
    } else if (!_disposed) {
        // Earlier marked kinds are merged in and cleared: Groups marked before, then Notice now,
        // emits Groups|Notice once.
        Q_EMIT changed(kinds | std::exchange(_unsaidChanges, Changes()));
    }
}

ChatController::NotifyBatch::~NotifyBatch() {
    // Only the outermost batch flushes. With two nested batches, depth goes 2→1 silently and then
    // 1→0 emits, through _notify's direct path.
    if (--_owner._batchDepth == 0) {
        const Changes kinds = std::exchange(_owner._pendingChanges, Changes());
        // An empty batch emits nothing, even when marked kinds are waiting.
        if (kinds) {
            _owner._notify(kinds);
        }
    }
}

void ChatController::clearError() {
    if (_disposed) {
        return;
    }
    notice.reset();
    _notify(Change::Notice);
}

void ChatController::consumeNotification(const std::string& groupId) {
    // A different or absent pending id changes nothing and emits nothing.
    if (!_disposed && pendingNotificationGroupId == groupId) {
        pendingNotificationGroupId.reset();
        _notify(Change::Groups);
    }
}

std::string ChatController::suggestedServer() const {
    // An entered server wins. Otherwise the built-in server is used, normalized when possible and
    // raw otherwise.
    if (!server.empty()) {
        return server;
    }
    if (auto normalized = _defaultConnection.normalizedServer()) {
        return *normalized;
    }
    return _defaultConnection.server();
}

std::string ChatController::friendly(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& error) {
        return userFacingMessage(error.message()).value_or(kUnavailable);
    } catch (const ApiException& error) {
        if (error.code() == "media_storage_full") {
            return "群语音存储空间已满，文字仍可发送";
        }
        if (error.code() == "media_not_found") {
            return "语音已过期或暂时不可用";
        }
        if (error.code() == "rate_limited") {
            return "请求过于频繁，稍后会自动重试";
        }
        return userFacingMessage(error.message()).value_or(kUnavailable);
    } catch (const TimeoutError&) {
        return "连接超时，消息已保存在本机，联网后会重试";
    } catch (...) {
        return kUnavailable;
    }
}

// The lookup is by storage id, so a stale copy yields the listed one. An unlisted group comes back
// as given.
Group ChatController::_currentGroup(const Group& group) const {
    const std::string id = group.storageId();
    for (const Group& candidate : groups) {
        if (candidate.storageId() == id) {
            return candidate;
        }
    }
    return group;
}

} // namespace lumaret
