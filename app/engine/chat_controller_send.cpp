#include "engine/chat_controller.h"

#include "core/temporary_id.h"

namespace lumaret {

QCoro::Task<std::string> ChatController::_restoreAliasState(std::optional<bool> hasHistory) {
    const LifeGuard guard = _life.guard();
    if (const std::optional<std::string> sealed = store->readAliasState()) {
        const AliasRotationState state =
            AliasRotationState::fromJson(crypto.openAliasState(*identity, *sealed));
        _applyAliasState(state);
        if (!_aliasRestored) {
            store->anonymizeOwnMemberNames(identity->deviceId);
        }
        co_await _markAliasRestored();
        co_return *sealed;
    }
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    bool migrated = _aliasRestored;
    if (!migrated) {
        migrated = (co_await keychain->readText(secure_names::kAliasRotationMigrated)).has_value();
    }
    if (!guard || _disposed) {
        throw StateError("Controller closed");
    }
    if (migrated) {
        throw FormatError("临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送");
    }
    const auto legacyName = co_await keychain->readText(secure_names::kLegacyDisplayName);
    if (!guard || _disposed) {
        throw StateError("Controller closed");
    }
    std::string name = legacyName.value_or(displayName);
    const bool history = hasHistory.value_or(store->hasChatData());
    if (history || !TemporaryId::isValid(name)) {
        name = TemporaryId::generate(name);
    }
    const AliasRotationState state{name, 1, 0, 1};
    const std::string sealed = crypto.sealAliasState(*identity, state.toJson());
    store->updateAliasState(std::nullopt, sealed, identity->deviceId);
    _applyAliasState(state);
    co_await _markAliasRestored();
    co_return sealed;
}

// The first restore of a run records that the temporary-ID state exists and drops the old name.
QCoro::Task<> ChatController::_markAliasRestored() {
    if (_aliasRestored) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    const auto marker = co_await keychain->readText(secure_names::kAliasRotationMigrated);
    if (!marker) {
        co_await keychain->writeText(secure_names::kAliasRotationMigrated, "1");
    }
    co_await keychain->remove(secure_names::kLegacyDisplayName);
    if (guard) {
        _aliasRestored = true;
    }
}

void ChatController::_applyAliasState(const AliasRotationState& state) {
    aliasRotation = state;
    displayName = state.alias;
    if (identity) {
        if (auto own = members.find(identity->deviceId); own != members.end()) {
            own->second.displayName = state.alias;
        }
    }
}

} // namespace lumaret
