/*
 * Starts the controller in two halves. _startUp only reads keychain entries and probes the
 * database file, and refuses the start on a missing identity or encryption seed, a missing alias
 * state, a damaged policy floor or unusable connection settings. _completeStart then opens the
 * database, stores any new seeds and restores the alias state. When only the connection settings
 * are refused, the start stops after the reading half and leaves a PendingStart, which configure
 * completes after the settings are repaired. configure, _setApi and closeGroup switch services by
 * rebuilding the ApiClient with guarded callbacks, while handlePushHint reacts to push hints and
 * dispose tears everything down.
 */
#include "engine/chat_controller.h"

#include "core/async/spawn.h"
#include "core/base64.h"
#include "core/text_util.h"
#include "engine/existing_data_probe.h"

#include <QScopeGuard>

namespace lumaret {

namespace {

constexpr const char* kIdentityRefused = "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访"
                                         "问权限并重新打开应用；现有记录不会被新身份覆盖。";
constexpr const char* kEncryptionRefused =
    "无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。";
constexpr const char* kAliasStateMissing =
    "临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送";
constexpr const char* kSettingsCorrupt = "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留";
constexpr const char* kSettingsMissing =
    "已有聊天记录但缺少服务配置，请在设置中恢复原来的服务；现有数据已保留";
constexpr const char* kDefaultInvalid = "应用的默认服务配置无效，请在设置中填写有效的 HTTPS 服务地址";
constexpr const char* kLegacyIncomplete =
    "本机连接配置不完整，请在设置中恢复原来的服务；不会自动切换默认服务";

// Absent text gives an empty optional, which is passed on to crypto. _completeStart later stores
// the seed that the resulting identity holds.
std::optional<SecretBytes> decodeSeed(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return SecretBytes(unb64(*text));
}

// The view borrows from bytes and is valid only while bytes lives.
std::optional<ByteView> viewOf(const std::optional<SecretBytes>& bytes) {
    return bytes ? std::optional<ByteView>(bytes->view()) : std::nullopt;
}

// The saved settings exactly as the settings screen and start-up read them back.
ChatController::SavedConnection parseSettings(const std::string& text) {
    // Requires an object with an integer v equal to 1, a non-blank string server, and a string
    // code without CR or LF. For example, a v of "1" as a string, or a server of " ", is refused
    // as corrupt.
    const Json settings = parseJson(text);
    const auto version = settings.is_object() ? settings.find("v") : settings.end();
    if (!settings.is_object() || version == settings.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != 1) {
        throw FormatError(kSettingsCorrupt);
    }
    const std::string* server = textMember(settings, "server");
    const std::string* code = textMember(settings, "code");
    if (server == nullptr || code == nullptr || isBlank(*server) ||
        code->find_first_of("\r\n") != std::string::npos) {
        throw FormatError(kSettingsCorrupt);
    }
    return {normalizeServer(*server), *code};
}

} // namespace

QCoro::Task<> ChatController::initialize() {
    const TaskFrame frame = _frame();
    if (_lifecycle) {
        // The connection is kept so that dispose can disconnect it.
        _lifecycleConnection = connect(_lifecycle.get(), &AppLifecycle::stateChanged, this,
                                       [this](LifecycleState state) { lifecycleChanged(state); });
    }
    std::exception_ptr failure;
    // A start-up failure is not thrown to the caller. It becomes the notice, unless the controller
    // closed meanwhile.
    try {
        co_await _startUp();
    } catch (...) {
        failure = std::current_exception();
    }
    if (frame.closed()) {
        co_return;
    }
    if (failure) {
        notice = "初始化失败：" + friendly(failure);
    }
    // All changes are notified whether the start succeeded or failed.
    _notify(kAllChanges);
}

// The start-up after lifecycle registration. Everything that can refuse the start runs before the
// first write: a refused start leaves the keychain and the database exactly as they were (the
// database is only looked at, never created or upgraded, until then).
QCoro::Task<> ChatController::_startUp() {
    const TaskFrame frame = _frame();
    auto stop = [&]() { return frame.closed(); };
    // Held here so that a controller destroyed mid-start cannot pull the store out from under us.
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();

    auto seedText = co_await keychain->readText(secure_names::kIdentitySeed);
    // The guard wipes the base64 seed text on every exit from this frame, including throws and
    // early returns.
    const auto wipeSeed = qScopeGuard([&seedText] {
        if (seedText) {
            wipe(*seedText);
        }
    });
    if (stop())
        co_return;
    // The database file is only probed here. The store is opened later, in _completeStart.
    const ExistingData existing = probeExistingData(store->databasePath());
    const auto migrated = co_await keychain->readText(secure_names::kAliasRotationMigrated);
    if (stop())
        co_return;
    const auto settingsText = co_await keychain->readText(secure_names::kConnectionSettings);
    if (stop())
        co_return;
    std::optional<std::string> legacyServer;
    std::optional<std::string> legacyCode;
    // The legacy entries are read only when there are no current settings.
    if (!settingsText) {
        legacyServer = co_await keychain->readText(secure_names::kLegacyServer);
        if (stop())
            co_return;
        legacyCode = co_await keychain->readText(secure_names::kLegacyRegistrationCode);
        if (stop())
            co_return;
    }
    // A new identity is refused whenever any earlier data exists. For example, no seed but saved
    // settings present refuses the start, so that existing data is never tied to a new identity.
    if (!seedText && (existing.chatData || existing.sealedAliasState || migrated || settingsText ||
                      legacyServer || legacyCode)) {
        throw FormatError(kIdentityRefused);
    }
    const auto seed = decodeSeed(seedText);
    auto madeIdentity = std::make_shared<Identity>(crypto.identity(viewOf(seed)));

    auto encryptionText = co_await keychain->readText(secure_names::kEncryptionIdentity);
    const auto wipeEncryptionSeed = qScopeGuard([&encryptionText] {
        if (encryptionText) {
            wipe(*encryptionText);
        }
    });
    if (stop())
        co_return;
    // With no encryption seed, the enrolled marker shows that one was stored before, so creating a
    // new one is refused.
    if (!encryptionText) {
        const auto enrolled = co_await keychain->readText(secure_names::kEncryptionIdentityEnrolled);
        if (stop())
            co_return;
        if (enrolled) {
            throw FormatError(kEncryptionRefused);
        }
    }
    const auto encryptionSeed = decodeSeed(encryptionText);
    EncryptionIdentity madeEncryption = crypto.encryptionIdentity(viewOf(encryptionSeed));

    // The temporary-ID state must be readable with this identity before anything is written.
    std::optional<AliasRotationState> storedAlias;
    // Opening the sealed state with this identity happens before any write. A failure here refuses
    // the start and leaves storage untouched.
    if (existing.sealedAliasState) {
        storedAlias =
            AliasRotationState::fromJson(crypto.openAliasState(*madeIdentity, *existing.sealedAliasState));
    } else if (migrated) {
        throw FormatError(kAliasStateMissing);
    }
    // A damaged floor refuses the start (reading it as empty would lift an update block).
    Json floor = Json::object();
    if (existing.policyFloor) {
        floor = parseJson(*existing.policyFloor);
        if (!floor.is_object()) {
            throw FormatError(std::string("本地状态数据损坏：") + kPolicyFloorState);
        }
    }
    // Connection settings that cannot be used are decided here too, before any write.
    std::exception_ptr connectionRefused;
    std::optional<SavedConnection> saved;
    bool savedIsDefault = false;
    // Connection errors are held rather than thrown, so that the identities and alias state can
    // still be set in memory for the settings screen.
    try {
        saved = _restoreConnection(existing.chatData, legacyCode, legacyServer, settingsText, savedIsDefault);
        if (saved) {
            _defaultConnection.resolveCode(saved->server, saved->code, false);
        }
    } catch (...) {
        connectionRefused = std::current_exception();
    }

    // Members are first assigned here, after every refusal except the connection one.
    identity = madeIdentity;
    encryptionIdentity = std::move(madeEncryption);
    _policyFloor = std::move(floor);
    if (_floorRequiresUpdate()) {
        policyBlock = UpgradeRequiredException("请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。",
                                               std::nullopt, false);
    }
    _markChanged(Change::Identity | Change::Participation);
    _pendingStart = PendingStart{};
    // Each seed is written later only if it was not already in the keychain.
    _pendingStart->writeIdentitySeed = !seedText;
    _pendingStart->writeEncryptionSeed = !encryptionText;
    if (connectionRefused) {
        // Nothing is written: the settings screen repairs the connection, and `configure` then
        // stores the identities and opens the database before it saves the new settings. Until
        // then the screens show the temporary ID that will be used, and a rotation choice waits in
        // memory with it.
        std::optional<AliasRotationState> held = storedAlias;
        if (!held) {
            const auto legacyName = co_await keychain->readText(secure_names::kLegacyDisplayName);
            if (stop())
                co_return;
            // A missing stored state is replaced by a fresh one built from the legacy name and the
            // history flag, in the same way _restoreAliasState would build it.
            held = _freshAliasState(legacyName, existing.chatData);
        }
        _pendingStart->heldAlias = held;
        // Records what the start saw in the database, so that _storeHeldAlias can tell whether the
        // state changed since.
        _pendingStart->sealedAlias = existing.sealedAliasState;
        _applyAliasState(*held);
        initialized = true;
        _markChanged(Change::Participation);
        _startNetworkMonitoring();
        // The controller is marked initialized and network monitoring starts before the error is
        // rethrown. initialize turns the error into the notice.
        std::rethrow_exception(connectionRefused);
    }

    co_await _completeStart();
    if (stop())
        co_return;
    initialized = true;
    _markChanged(Change::Participation);
    _startNetworkMonitoring();

    // Default settings reach the keychain only after the writing half has run. Settings read from
    // the keychain are not rewritten.
    if (saved && savedIsDefault) {
        co_await _writeConnectionSettings(saved->server, saved->code);
        if (stop())
            co_return;
    }
    if (saved) {
        server = saved->server;
        registrationCode = saved->code;
        _markChanged(Change::Connection);
    }
    // The controller connects only when it has both a server and a display name.
    if (!server.empty() && !displayName.empty()) {
        groups = store->groups(server);
        _setApi();
        _markChanged(Change::Connection | Change::Groups);
        spawn(reconnect());
    }

    push->setOnChanged([this, guard = _life.guard()]() {
        if (guard) {
            _notify(Change::Push);
        }
    });
    push->setOnGroupHint([this, guard = _life.guard()](const std::string& groupId, bool notify) {
        if (guard) {
            // Nobody waits for a hint, so its failure has no one to reach (a failed refresh sets
            // the notice itself).
            spawn(handlePushHint(groupId, notify), ignoreFailure);
        }
    });
    spawn(_startPush());
}

// The writing half of the start: opens (creates or upgrades) the database, stores new seeds and
// restores or creates the temporary-ID state.
QCoro::Task<> ChatController::_completeStart() {
    const TaskFrame frame = _frame();
    // With no pending start there is nothing to do, so _startUp and configure can both call this.
    if (!_pendingStart) {
        co_return;
    }
    // Copied because _pendingStart is reset only after every step succeeds. A failure or close
    // midway leaves it in place for a later configure.
    const PendingStart pending = *_pendingStart;
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    store->open();
    // Asked right after opening, then passed to the restore below.
    const bool hasHistory = store->hasChatData();
    if (pending.writeIdentitySeed) {
        // writeText zero-fills the text it is handed.
        co_await keychain->writeText(secure_names::kIdentitySeed, b64(identity->seed.view()));
        if (frame.closed())
            co_return;
    }
    if (pending.writeEncryptionSeed) {
        // writeText zero-fills the text it is handed.
        co_await keychain->writeText(secure_names::kEncryptionIdentity, b64(encryptionIdentity->seed.view()));
        if (frame.closed())
            co_return;
    }
    // The held state is stored before the restore, so the restore reads it back instead of
    // creating a fresh state.
    _storeHeldAlias();
    co_await _restoreAliasState(hasHistory);
    if (frame.closed())
        co_return;
    _pendingStart.reset();
}

QCoro::Task<> ChatController::_startPush() {
    const TaskFrame frame = _frame();
    auto started = push->initialize();
    co_await started;
    if (!frame.ownerGone()) {
        _notify(Change::Push);
    }
}

std::optional<ChatController::SavedConnection>
ChatController::_restoreConnection(bool hasHistory, const std::optional<std::string>& legacyCode,
                                   const std::optional<std::string>& legacyServer,
                                   const std::optional<std::string>& settingsText, bool& isDefault) const {
    // Settings are tried in order: current settings, then the default when no legacy entries
    // exist, then the legacy entries. With no settings, no legacy entries and no history, a blank
    // default server or code returns an empty result. A non-blank default that is not available is
    // refused, history without any settings is refused, and a legacy code without a server is
    // refused.
    isDefault = false;
    if (settingsText) {
        try {
            return parseSettings(*settingsText);
        } catch (const FormatError&) {
            throw FormatError(kSettingsCorrupt);
        }
    }
    if (!legacyServer && !legacyCode) {
        if (hasHistory) {
            throw FormatError(kSettingsMissing);
        }
        if (!_defaultConnection.available()) {
            if (isBlank(_defaultConnection.server()) || isBlank(_defaultConnection.code())) {
                return std::nullopt;
            }
            throw FormatError(kDefaultInvalid);
        }
        isDefault = true;
        return SavedConnection{*_defaultConnection.normalizedServer(),
                               std::string(trimUnicode(_defaultConnection.code()))};
    }
    if (!legacyServer || isBlank(*legacyServer)) {
        throw FormatError(kLegacyIncomplete);
    }
    // A missing legacy code gives an empty code.
    return SavedConnection{normalizeServer(*legacyServer), legacyCode.value_or(std::string())};
}

QCoro::Task<> ChatController::_writeConnectionSettings(std::string address, std::string code) {
    // Written in the same shape that parseSettings accepts.
    const Json settings{{"v", 1}, {"server", address}, {"code", code}};
    co_await store->secureStorage()->writeText(secure_names::kConnectionSettings, compactJson(settings));
}

QCoro::Task<> ChatController::configure(std::string address, std::string code) {
    const TaskFrame frame = _frame();
    if (frame.closed()) {
        throw StateError(kClosed);
    }
    const std::string normalized = normalizeServer(address);
    const std::string resolved = _defaultConnection.resolveCode(normalized, code, true);
    // The installation counts as configured before the new service's policy has been checked;
    // screens that judge participation wait for this run to end instead of seeing a block.
    ++_configureRuns;
    _markChanged(Change::Participation);
    // The guard undoes the counter increment on every exit, including thrown StateErrors, but only
    // while the controller's life lasts.
    const auto configureEnded = qScopeGuard([this, guard = _life.guard()] {
        if (guard) {
            --_configureRuns;
            _notify(kAllChanges);
        }
    });

    // A start whose saved connection was refused has written nothing yet: it completes now.
    if (_pendingStart) {
        co_await _completeStart();
        if (frame.closed()) {
            throw StateError(kClosed);
        }
    }
    // Queued behind the sends already waiting, so a send in progress finishes with the old state.
    auto restore = _sendChain.run(std::function<QCoro::Task<std::string>()>([this, guard = _life.guard()]() {
        if (!guard || _disposed) {
            throw StateError(kClosed);
        }
        return _restoreAliasState();
    }));
    co_await restore;
    if (frame.closed()) {
        throw StateError(kClosed);
    }
    // The settings are saved only after the alias state has been restored.
    co_await _writeConnectionSettings(normalized, resolved);
    if (frame.closed()) {
        throw StateError(kClosed);
    }
    co_await closeGroup();
    if (frame.closed()) {
        throw StateError(kClosed);
    }
    server = normalized;
    registrationCode = resolved;
    // The controller stays offline until reconnect succeeds with the new client.
    online = false;
    _setApi();
    groups = store->groups(server);
    _markChanged(Change::Connection | Change::Groups);
    co_await reconnect();
}

void ChatController::_setApi() {
    // Every call replaces the client. It closes the old one, cancels media retries, and clears the
    // verified policy and its timers, since those belonged to the previous service.
    ++_connectionGeneration;
    _cancelMediaRetries();
    _reconnectRequested = true;
    _defaultConnection.resolveCode(server, registrationCode, false);
    if (api) {
        api->close();
    }
    ApiClientOptions options = _apiOptions ? _apiOptions(server) : ApiClientOptions();
    options.registrationCode = registrationCode;
    options.clock = _clock;
    options.timers = _timers;
    api = std::make_shared<ApiClient>(server, identity, crypto, std::move(options));

    _verifiedPolicy.reset();
    _policyClock.reset();
    _policyRefreshTimer.reset();
    _policyExpiryTimer.reset();

    const LifeGuard guard = _life.guard();
    // Once the controller's life ends, every participation check by the client throws
    // StateError(kClosed).
    api->setParticipationGuard([this, guard]() {
        if (!guard) {
            throw StateError(kClosed);
        }
        _requireParticipation();
    });
    api->setUpgradeCallback([this, guard](const UpgradeRequiredException& error) {
        if (guard) {
            _onUpgradeRequired(error);
        }
    });
    if (policyBlock) {
        // An existing policy block carries over to the new client.
        api->blockParticipation(*policyBlock);
    }
    push->setApi(api.get());
}

QCoro::Task<> ChatController::closeGroup() {
    const TaskFrame frame = _frame();
    // The generations are bumped and all group state is cleared synchronously, before the only
    // await. The session is taken with exchange, so a second close does not stop it again.
    ++_groupGeneration;
    ++_rtcGeneration;
    _cancelLoad();
    _shown.forget();
    _syncTimer.reset();
    std::optional<PeerSession> rtc = std::exchange(_rtc, std::nullopt);
    activeGroup.reset();
    awaitingFirstSync = false;
    messages.clear();
    members.clear();
    quarantinedCount = 0;
    _recentPeerMessageIds.clear();
    connectionReport = ConnectionReport::initial();
    _markChanged(Change::ActiveGroup | Change::Messages | Change::Peers);
    if (rtc && rtc->stop) {
        auto stopping = rtc->stop();
        co_await stopping;
    }
    // Notifies only while the controller still exists after the await.
    if (!frame.ownerGone()) {
        _notify(Change::ActiveGroup | Change::Messages | Change::Peers);
    }
}

QCoro::Task<> ChatController::handlePushHint(std::string groupId, bool notify) {
    const TaskFrame frame = _frame();
    if (frame.closed()) {
        co_return;
    }
    // The hint is recorded before the connection checks below, so a hint that arrives while
    // offline still marks the group as unseen.
    const bool isOpen = activeGroup && activeGroup->groupId == groupId;
    if (notify && !isOpen) {
        pendingNotificationGroupId = groupId;
    }
    unseenGroupIds.insert(groupId);
    _notify(Change::Groups);
    if (!initialized || server.empty() || displayName.empty() || !api || !participationAllowed()) {
        co_return;
    }
    // For the open group, the hint is cleared and the group synced instead of refreshing the list.
    // A sync failure propagates to the caller.
    if (isOpen) {
        pendingNotificationGroupId.reset();
        unseenGroupIds.erase(groupId);
        _notify(Change::Groups); // the sync may fail
        co_await syncActive();
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await refreshGroups();
    } catch (...) {
        failure = std::current_exception();
    }
    // A refresh failure is not rethrown. It sets the notice and schedules an outbox retry instead.
    if (frame.closed() || !failure) {
        co_return;
    }
    notice = "有群消息待同步，恢复连接后重试";
    _scheduleOutboxRetry();
    _notify(Change::Notice);
}

void ChatController::dispose() {
    // A second call returns at once.
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_connectionGeneration;
    disconnect(_lifecycleConnection);
    _networkDebounce.reset();
    _healthTimer.reset();
    _policyRefreshTimer.reset();
    _policyExpiryTimer.reset();
    _networkSubscription.reset();
    _syncTimer.reset();
    _retryTimer.reset();
    _cancelMediaRetries();
    _cancelLoad();
    _shown.forget();
    if (auto rtc = std::exchange(_rtc, std::nullopt); rtc && rtc->stop) {
        // The stop is spawned with a handler that ignores failure, because dispose does not wait
        // for it.
        spawn(rtc->stop(), [](std::exception_ptr) {});
    }
    push->dispose();
    if (api) {
        api->close();
    }
    store->close();
    // Disconnects every receiver of changed, so no notification reaches a listener after disposal.
    disconnect(this, &ChatController::changed, nullptr, nullptr);
}

} // namespace lumaret
