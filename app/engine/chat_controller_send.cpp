/*
 * Runs text, voice and reaction sends and rotation-limit changes one at a time through
 * _serializeSend, and each queued action first checks a life guard so that a closed controller
 * fails with StateError(kClosed) instead of touching its members. Text and voice sends share
 * _startSend, which restores the sealed temporary-ID state and reads the group key. The send then
 * consumes an alias, encrypts, and stores the envelope together with the next sealed state in a
 * single compare-and-swap before applying that state in memory and publishing. Reactions scan the
 * stored history for this device's current reaction and toggle it. The remaining methods keep the
 * sealed alias state in the database and the migration marker in the keychain in step.
 */
#include "core/async/ready_task.h"
#include "engine/chat_controller.h"

#include "core/emoji_catalog.h"
#include "core/reaction_emoji.h"
#include "core/reaction_event.h"
#include "core/temporary_id.h"
#include "core/text_util.h"

namespace lumaret {

namespace {

// Used by _startSend and _toggleReaction as the ApiException message when the store returns no key
// for the group.
constexpr const char* kNoGroupKey = "群密钥不可用";

} // namespace

// With no active group the call completes at once and nothing is queued. The group is copied when
// the call is made, so a send queued before a group switch still goes to the group that was open
// when it was requested.
QCoro::Task<> ChatController::send(std::string text) {
    if (!activeGroup) {
        return completedTask();
    }
    return _serializeSend<void>(
        [this, guard = _life.guard(), group = *activeGroup, text = std::move(text)]() {
            // The guard is taken when the call is made. If the controller's life has ended by the
            // time the queued action runs, the action fails instead of calling through this.
            return guard ? _send(group, text) : failedTask(std::make_exception_ptr(StateError(kClosed)));
        });
}

QCoro::Task<> ChatController::sendVoice(ByteView wav) {
    if (!activeGroup) {
        return completedTask();
    }
    // Our own copy: the caller clears its buffer; this one is zero-filled when the action ends
    // (SecretBytes wipes on destruction even if the action never runs).
    auto copy = std::make_shared<SecretBytes>(wav);
    // The shared pointer keeps the copy alive for as long as both the lambda and _sendVoice hold
    // it. _sendVoice clears it once the file is prepared and again when it finishes.
    return _serializeSend<void>([this, guard = _life.guard(), group = *activeGroup, copy]() {
        return guard ? _sendVoice(group, copy) : failedTask(std::make_exception_ptr(StateError(kClosed)));
    });
}

QCoro::Task<> ChatController::toggleReaction(std::string targetMessageId, std::string emoji) {
    // The emoji is checked before the active group, so an unsupported emoji is refused even when
    // no group is open.
    if (!EmojiCatalog::contains(emoji)) {
        return failedTask(std::make_exception_ptr(FormatError("不支持这个表情")));
    }
    if (!activeGroup) {
        return completedTask();
    }
    return _serializeSend<void>([this, guard = _life.guard(), group = *activeGroup,
                                 target = std::move(targetMessageId), emoji = std::move(emoji)]() {
        return guard ? _toggleReaction(group, target, emoji)
                     : failedTask(std::make_exception_ptr(StateError(kClosed)));
    });
}

QCoro::Task<> ChatController::setAliasRotationLimit(std::int64_t limit) {
    // No active group is needed, because the limit belongs to the alias state and not to a group.
    return _serializeSend<void>([this, guard = _life.guard(), limit]() {
        return guard ? _setAliasRotationLimit(limit)
                     : failedTask(std::make_exception_ptr(StateError(kClosed)));
    });
}

// The first steps of every text or voice send: nothing is stored by them.
QCoro::Task<ChatController::SendStart> ChatController::_startSend(Group group) {
    // The frame is checked before any work and again after each await, because the controller can
    // change while this coroutine is suspended.
    const TaskFrame frame = _frame();
    frame.check();
    _requireGroupSend(group);
    QCoro::Task<std::string> restoring = _restoreAliasState();
    SendStart start;
    // expectedState is the sealed alias text exactly as stored. It is later handed to the store as
    // the compare-and-swap expectation, so a state changed elsewhere in the meantime makes the
    // store refuse the write.
    start.expectedState = co_await restoring;
    frame.check();
    QCoro::Task<std::optional<SecretBytes>> reading = store->groupKey(group);
    start.key = co_await reading;
    frame.check();
    // A missing key fails the send before any alias is consumed.
    if (!start.key) {
        throw ApiException(kNoGroupKey, "request_failed");
    }
    co_return start;
}

QCoro::Task<> ChatController::_send(Group group, std::string text) {
    const TaskFrame frame = _frame();
    QCoro::Task<SendStart> starting = _startSend(group);
    const SendStart start = co_await starting;
    frame.check();
    const std::string& expected = start.expectedState;
    const std::optional<SecretBytes>& key = start.key;
    // Nothing is stored before the compare-and-swap below: a failure up to there leaves the
    // temporary ID unused.
    const AliasUse use = aliasRotation->consume();
    const Envelope envelope = crypto.encrypt(group.groupId, key->view(), *identity, group.keyEpoch,
                                             crypto.uuidV4(), use.alias, std::string(trimUnicode(text)));
    const std::string sealedNext = crypto.sealAliasState(*identity, use.next.toJson());
    // Send permission is checked again because the awaits above may have let the group's state
    // change.
    _requireGroupSend(group);
    store->queueWithAliasState(group, envelope, expected, sealedNext, identity->deviceId);
    // Memory is updated only after the store accepts. A refused store leaves the in-memory state
    // equal to the stored one.
    _applyAliasState(use.next);
    // The message is already stored when publishing starts, and nothing here removes it if
    // publishing fails.
    QCoro::Task<> publishing = _publishQueued(group, envelope);
    co_await publishing;
}

QCoro::Task<> ChatController::_sendVoice(Group group, std::shared_ptr<SecretBytes> wav) {
    const TaskFrame frame = _frame();
    std::exception_ptr failure;
    std::optional<VoiceAttachment> attachment;
    // A handle on the media store's shared state: a prepared file is discarded even when the
    // controller is closed and gone before the send ends.
    MediaService files = *media;
    try {
        QCoro::Task<SendStart> starting = _startSend(group);
        const SendStart start = co_await starting;
        frame.check();
        const std::string& expected = start.expectedState;
        const std::optional<SecretBytes>& key = start.key;
        // The plaintext audio is cleared right after preparation. If prepareVoice throws,
        // attachment stays empty and there is no file to discard.
        QCoro::Task<VoiceAttachment> preparing = media->prepareVoice(group, wav->view());
        attachment = co_await preparing;
        wav->clear();
        frame.check();
        // The alias is consumed only after the file is prepared, so a failed preparation leaves it
        // unused.
        const AliasUse use = aliasRotation->consume();
        const Json payload{{"type", "voice"},
                           {"voice", attachment->toJson()},
                           {"senderName", use.alias},
                           {"createdAt", _clock->wallMs()}};
        const Envelope envelope = crypto.encryptPayload(group.groupId, key->view(), *identity, group.keyEpoch,
                                                        crypto.uuidV4(), payload);
        const std::string sealedNext = crypto.sealAliasState(*identity, use.next.toJson());
        _requireGroupSend(group);
        store->queueWithAliasState(group, envelope, expected, sealedNext, identity->deviceId);
        // Queued: from here the message and its file stay, and the outbox uploads the file first.
        attachment.reset();
        _applyAliasState(use.next);
        QCoro::Task<> publishing = _publishQueued(group, envelope);
        co_await publishing;
    } catch (...) {
        // The failure is kept rather than rethrown here, because C++ forbids co_await inside a
        // catch handler and the cleanup below must await.
        failure = std::current_exception();
    }
    wav->clear();
    // attachment is set only between a successful preparation and queueing. For example, if
    // queueWithAliasState throws, the file is discarded. If publishing fails after queueing,
    // attachment was already reset and the file stays for the outbox.
    if (failure && attachment) {
        // Prepared but never queued: the encrypted file would be an orphan.
        try {
            QCoro::Task<> discarding = files.discardPrepared(group, *attachment);
            co_await discarding;
        } catch (...) {
            // The original failure is the one to report.
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ChatController::_toggleReaction(Group group, std::string target, std::string emoji) {
    const TaskFrame frame = _frame();
    frame.check();
    _requireGroupSend(group);
    QCoro::Task<std::optional<SecretBytes>> reading = store->groupKey(group);
    const std::optional<SecretBytes> key = co_await reading;
    frame.check();
    if (!key) {
        throw ApiException(kNoGroupKey, "request_failed");
    }
    // Maps sender IDs to the keys passed to decrypt. Messages whose sender is not in this map are
    // skipped.
    const std::map<std::string, std::string> senders = _verificationKeys(group, true);
    const std::string ownId = identity->deviceId;
    // Caches keys per epoch so that each epoch's key is read from the store once. A missing key is
    // cached as an empty value, so later messages of that epoch are skipped without another read.
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    bool targetValid = false;
    std::vector<ReactionEvent> own;
    for (const MessageRow& row : store->messages(group)) {
        const Envelope envelope = Envelope::fromJson(parseJson(row.envelope));
        const auto sender = senders.find(envelope.senderId);
        if (sender == senders.end()) {
            continue;
        }
        auto known = keys.find(envelope.keyEpoch);
        if (known == keys.end()) {
            QCoro::Task<std::optional<SecretBytes>> epochKey = store->groupKey(group, envelope.keyEpoch);
            std::optional<SecretBytes> value = co_await epochKey;
            frame.check();
            known = keys.emplace(envelope.keyEpoch, std::move(value)).first;
        }
        if (!known->second) {
            continue;
        }
        const Json payload = crypto.decrypt(envelope, known->second->view(), sender->second, group.groupId);
        const std::string* type = textMember(payload, "type");
        const bool reaction = type && *type == "reaction";
        // Only a non-reaction message can be the target. It must also have a known sender and a
        // readable key to reach this line.
        if (!reaction && envelope.messageId == target) {
            targetValid = true;
        }
        const std::string* reactionTarget = textMember(payload, "targetMessageId");
        // A retired or refused reaction was never delivered: it decides nothing.
        if (reaction && envelope.senderId == ownId && reactionTarget && *reactionTarget == target &&
            !message_state::neverDelivered(row.state)) {
            own.push_back(ReactionEvent::fromPayload(envelope, payload));
        }
    }
    if (!targetValid) {
        throw FormatError("目标消息不在当前群的有效记录中");
    }
    std::optional<ReactionEvent> mine;
    // Only this device's reactions to this target were collected, so the lookup below finds at
    // most this device's folded event for the target.
    const auto folded = foldReactions(own);
    if (auto forTarget = folded.find(target); forTarget != folded.end()) {
        if (auto event = forTarget->second.find(ownId); event != forTarget->second.end()) {
            mine = event->second;
        }
    }
    // The same emoji again takes the reaction back.
    std::optional<std::string_view> chosen = emoji;
    if (mine && mine->emoji == emoji) {
        chosen.reset();
    }
    Json payload{{"type", "reaction"}, {"targetMessageId", target}};
    const Json fields = ReactionEmoji::payloadFields(chosen); // items() only views its object
    for (const auto& [name, value] : fields.items()) {
        payload[name] = value;
    }
    // The counter is one above the current reaction's counter, or 1 when there is none. For
    // example, a current counter of 3 gives 4.
    payload["counter"] = mine ? mine->counter + 1 : 1;
    payload["createdAt"] = _clock->wallMs();
    const Envelope envelope = crypto.encryptPayload(group.groupId, key->view(), *identity, group.keyEpoch,
                                                    crypto.uuidV4(), payload);
    _requireGroupSend(group);
    // A reaction is queued without alias state, so it consumes no temporary ID.
    store->queue(group, envelope);
    QCoro::Task<> publishing = _publishQueued(group, envelope);
    co_await publishing;
}

QCoro::Task<> ChatController::_setAliasRotationLimit(std::int64_t limit) {
    const TaskFrame frame = _frame();
    frame.check();
    // While a refused start is pending, the new limit goes into the held state. _storeHeldAlias
    // writes it later, during _completeStart.
    if (_pendingStart && _pendingStart->heldAlias) {
        // The start waits for working settings and has stored nothing yet: the choice is kept
        // with the shown state and stored with it.
        const AliasRotationState next = _pendingStart->heldAlias->withLimit(limit);
        _pendingStart->heldAlias = next;
        _applyAliasState(next);
        _notify(Change::Identity | Change::ActiveGroup);
        co_return;
    }
    // The restore may create the state. It returns the sealed text that the update below expects
    // to find.
    QCoro::Task<std::string> restoring = _restoreAliasState();
    const std::string expected = co_await restoring;
    frame.check();
    const AliasRotationState next = aliasRotation->withLimit(limit);
    store->updateAliasState(expected, crypto.sealAliasState(*identity, next.toJson()), identity->deviceId);
    _applyAliasState(next);
    _notify(Change::Identity | Change::ActiveGroup);
}

// The return value is the sealed state as stored, for use as a compare-and-swap expectation.
// hasHistory lets a caller that has just opened the store pass its own answer instead of asking
// the store again.
QCoro::Task<std::string> ChatController::_restoreAliasState(std::optional<bool> hasHistory) {
    const TaskFrame frame = _frame();
    if (const std::optional<std::string> sealed = store->readAliasState()) {
        const AliasRotationState state =
            AliasRotationState::fromJson(crypto.openAliasState(*identity, *sealed));
        _applyAliasState(state);
        // Runs only on the first restore of this run, before the restored flag is set.
        if (!_aliasRestored) {
            store->anonymizeOwnMemberNames(identity->deviceId);
        }
        co_await _markAliasRestored();
        co_return *sealed;
    }
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    // Once a restore has succeeded in this run, the keychain is not consulted: a state missing
    // after that point counts as lost.
    bool migrated = _aliasRestored;
    if (!migrated) {
        migrated = (co_await keychain->readText(secure_names::kAliasRotationMigrated)).has_value();
    }
    frame.check();
    // The marker shows that a state existed before. Starting a fresh counter could reuse an old
    // ID, so sending stops here.
    if (migrated) {
        throw FormatError("临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送");
    }
    const auto legacyName = co_await keychain->readText(secure_names::kLegacyDisplayName);
    frame.check();
    const AliasRotationState state = _freshAliasState(legacyName, hasHistory.value_or(store->hasChatData()));
    const std::string sealed = crypto.sealAliasState(*identity, state.toJson());
    // Passing no expected value means the write succeeds only if no state is stored yet.
    store->updateAliasState(std::nullopt, sealed, identity->deviceId);
    _applyAliasState(state);
    co_await _markAliasRestored();
    co_return sealed;
}

AliasRotationState ChatController::_freshAliasState(const std::optional<std::string>& legacyName,
                                                    bool hasHistory) const {
    std::string name = legacyName.value_or(displayName);
    // A valid legacy name is kept only when there is no chat history. With history, or when the
    // name is not a valid temporary ID, a new one is generated from it.
    if (hasHistory || !TemporaryId::isValid(name)) {
        name = TemporaryId::generate(name);
    }
    return AliasRotationState{name, 1, 0, 1};
}

// The state a refused start showed (with the rotation choice made since) is the one stored, unless
// the database no longer holds what the start saw there: the stored state then wins.
void ChatController::_storeHeldAlias() {
    if (!_pendingStart || !_pendingStart->heldAlias) {
        return;
    }
    const AliasRotationState held = *_pendingStart->heldAlias;
    const std::optional<std::string> sealed = store->readAliasState();
    // The held state is written only if the database still holds exactly what the start saw, and
    // only if it differs from that. For example, if the start saw no state and there is still
    // none, held is written. If another state has appeared since, the stored state is kept.
    if (sealed == _pendingStart->sealedAlias &&
        (!sealed || AliasRotationState::fromJson(crypto.openAliasState(*identity, *sealed)) != held)) {
        store->updateAliasState(sealed, crypto.sealAliasState(*identity, held.toJson()), identity->deviceId);
    }
    // The held state is reset on every path past the first check, so it is applied at most once.
    _pendingStart->heldAlias.reset();
}

// The first restore of a run records that the temporary-ID state exists and drops the old name.
QCoro::Task<> ChatController::_markAliasRestored() {
    if (_aliasRestored) {
        co_return;
    }
    const TaskFrame frame = _frame();
    const std::shared_ptr<SecureStore> keychain = store->secureStorage();
    const auto marker = co_await keychain->readText(secure_names::kAliasRotationMigrated);
    if (!marker) {
        // The marker is written only when it is absent.
        co_await keychain->writeText(secure_names::kAliasRotationMigrated, "1");
    }
    co_await keychain->remove(secure_names::kLegacyDisplayName);
    // The flag is set only while the controller still exists.
    if (!frame.ownerGone()) {
        _aliasRestored = true;
    }
}

void ChatController::_applyAliasState(const AliasRotationState& state) {
    aliasRotation = state;
    displayName = state.alias;
    // A send applies the next alias before its message is published; the outbox's notification
    // that shows the message carries this too.
    _markChanged(Change::Identity | Change::ActiveGroup);
    if (identity) {
        // The own member entry is refreshed only when it is already in members. No entry is added.
        if (auto own = members.find(identity->deviceId); own != members.end()) {
            own->second = _ownMember();
        }
    }
}

} // namespace lumaret
