#include "core/async/ready_task.h"
#include "engine/chat_controller.h"

#include "core/async/frame_budget.h"
#include "core/async/spawn.h"
#include "core/reaction_event.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lumaret {

namespace {

constexpr std::int64_t kSyncDebounceMs = 250;
constexpr std::int64_t kFirstMediaRetryMs = 30000;
constexpr std::int64_t kLastMediaRetryMs = 900000;
constexpr const char* kBadCursor = "服务返回了无效的同步游标";
constexpr const char* kBadReply = "服务返回的数据格式无效";
// Rows the display load reads from the store between two looks at its frame budget.
constexpr std::size_t kRowsPerPart = 256;

// A number of the relay's reply, truncated to an integer.
std::int64_t replyInteger(const Json& reply, const char* key) {
    const auto found = reply.is_object() ? reply.find(key) : reply.end();
    if (found == reply.end() || !found->is_number()) {
        throw FormatError(kBadReply);
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    const double value = found->get<double>();
    if (!(value > -9.2e18 && value < 9.2e18)) {
        throw FormatError(kBadReply);
    }
    return static_cast<std::int64_t>(value);
}

bool isVoicePayload(const Json& payload) {
    const std::string* type = textMember(payload, "type");
    return type && *type == "voice";
}

// Failures of a voice upload that must not hold the text messages behind it.
bool isMediaFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError&) {
        return true;
    } catch (const ApiException& error) {
        const std::optional<int> status = error.status();
        return error.code() == "media_storage_full" || error.code() == "media_not_found" ||
               (status && (*status == 404 || *status == 405 || *status == 415));
    } catch (...) {
        return false;
    }
}

// A post the relay will never accept: another envelope already holds the envelope's ID there.
// Posting the same envelope again can only fail again.
bool isLastingRefusal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        return error.status() == 409 && error.code() == "message_conflict";
    } catch (...) {
        return false;
    }
}

// A relay without the media routes answers 404/405/415 with some other code.
bool isUnsupportedMedia(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        const std::optional<int> status = error.status();
        return error.code() != "media_not_found" && status &&
               (*status == 404 || *status == 405 || *status == 415);
    } catch (...) {
        return false;
    }
}

// How one entry of a sync page reads on this device.
struct PageEntry {
    enum Kind { Opened, Locked, Invalid };
    std::string messageId;
    Kind kind = Invalid;
    std::string senderId; // empty when the entry is no envelope
    std::string text;     // what the store keeps of it
    std::optional<VoiceAttachment> ownVoice;
};

// The sender of a stored row, or "" when its text is not an envelope.
std::string storedSender(const std::string& envelopeText) {
    try {
        const Json json = parseJson(envelopeText);
        const std::string* sender = textMember(json, "senderId");
        return sender ? *sender : std::string();
    } catch (...) {
        return {};
    }
}

// The key epoch of a stored row, none when its text is not an envelope.
std::optional<std::int64_t> envelopeEpoch(const std::string& envelopeText) {
    try {
        return Envelope::fromJson(parseJson(envelopeText)).keyEpoch;
    } catch (...) {
        return std::nullopt;
    }
}

// Whether the relay's entry takes the place of the row this device holds under its message ID.
// Never a copy that failed verification; never another sender's copy of a stored, pending or own
// unsent row; never a copy that does not open over a readable row. A peer's copy is unconfirmed:
// any verified relay copy replaces it, whoever signed either, so a neighbour cannot hide another
// member's message by sending its own envelope under that message's ID.
bool relayCopyReplaces(const MessageRow& row, bool rowReadable, const PageEntry& entry) {
    if (entry.kind == PageEntry::Invalid) {
        return false;
    }
    if (row.state == message_state::kP2p) {
        return true;
    }
    if (storedSender(row.envelope) != entry.senderId) {
        return false;
    }
    return entry.kind == PageEntry::Opened || !rowReadable;
}

// The group key of `epoch`, read from the key store once per sync and kept in `cache`. The
// pointers must outlive the awaiting caller's await.
QCoro::Task<const std::optional<SecretBytes>*>
epochKey(LocalStore* store, Group group, std::int64_t epoch,
         std::map<std::int64_t, std::optional<SecretBytes>>* cache) {
    auto known = cache->find(epoch);
    if (known == cache->end()) {
        QCoro::Task<std::optional<SecretBytes>> reading = store->groupKey(group, epoch);
        std::optional<SecretBytes> key = co_await reading;
        known = cache->insert_or_assign(epoch, std::move(key)).first;
    }
    co_return &known->second;
}

} // namespace

bool ChatController::canSendToGroup(const Group& group) const {
    return participationAllowed() && group.keyEpoch > 0 && group.server == server &&
           group.protocolVersion == kProtocolVersion && group.privacyEpoch == kPrivacyEpoch &&
           group.minClientBuild <= kClientBuild &&
           _acceptedKeys.contains(acceptedKeyName(group.storageId(), group.keyEpoch)) &&
           group.keyEpoch == _currentGroup(group).keyEpoch;
}

std::map<std::string, std::string> ChatController::_verificationKeys(const Group& group, bool withOwn) {
    std::map<std::string, std::string> keys;
    for (const Member& member : store->members(group)) {
        keys[member.deviceId] = member.publicKey;
    }
    if (withOwn && identity) {
        keys[identity->deviceId] = identity->publicKey;
    }
    return keys;
}

// --- sync ------------------------------------------------------------------------------------

QCoro::Task<> ChatController::syncActive() {
    if (!activeGroup || !api || !_foreground || _disposed || !participationAllowed()) {
        return completedTask();
    }
    const Group group = *activeGroup;
    const std::string key = flightKey(_connectionGeneration, group.storageId());
    if (auto running = _syncs.find(key); running != _syncs.end()) {
        _syncRerun.insert(key);
        return running->second.wait();
    }
    Shared<void> flight(_runSync(group, key, _connectionGeneration));
    // A sync that failed before its first suspension has already run its completion step.
    if (!flight.isDone()) {
        _syncs.emplace(key, flight);
    }
    return flight.wait();
}

QCoro::Task<> ChatController::_runSync(Group group, std::string key, std::int64_t generation) {
    const TaskFrame frame = _frame().connection(generation);
    std::exception_ptr failure;
    try {
        co_await _syncGroup(group);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!frame.ownerGone()) {
        _syncs.erase(key);
        const bool rerun = _syncRerun.erase(key) > 0;
        if (rerun && frame.live() && activeGroup && activeGroup->storageId() == group.storageId()) {
            _scheduleSync();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ChatController::_scheduleSync() {
    if (_disposed) {
        return;
    }
    const std::int64_t generation = _connectionGeneration;
    _syncTimer = _timers->singleShot(kSyncDebounceMs, [this, guard = _life.guard(), generation]() {
        if (!guard || _disposed || generation != _connectionGeneration) {
            return;
        }
        spawn(_runScheduledSync(generation));
    });
}

QCoro::Task<> ChatController::_runScheduledSync(std::int64_t generation) {
    const TaskFrame frame = _frame().connection(generation);
    std::exception_ptr failure;
    try {
        QCoro::Task<> sync = syncActive();
        co_await sync;
    } catch (const ConnectionChanged&) {
    } catch (const TransportChangedException&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !frame.live()) {
        co_return;
    }
    online = false;
    notice = friendly(failure);
    _scheduleOutboxRetry();
    _notify(Change::Connection | Change::Notice);
}

QCoro::Task<> ChatController::_syncGroup(Group group) {
    TaskFrame frame = _frame();
    const std::shared_ptr<ApiClient> client = api;
    if (!client) {
        throw ConnectionChanged();
    }
    const std::int64_t generation = _connectionGeneration;
    frame.connection(generation).client(client);
    _checkLive(frame, group);
    const std::int64_t start = store->cursor(group);
    std::map<std::string, std::string> keys = _verificationKeys(group, true);
    std::map<std::int64_t, std::optional<SecretBytes>> groupKeys;
    std::int64_t cursor = start;
    while (_foreground) {
        _checkLive(frame, group);
        QCoro::Task<Json> fetch = client->request("GET", "/v1/groups/" + group.groupId + "/messages?after=" +
                                                             std::to_string(cursor) + "&limit=100");
        Json reply = co_await fetch;
        _checkLive(frame, group);
        QCoro::Task<std::pair<std::int64_t, bool>> applying =
            _applySyncPage(group, client, generation, cursor, std::move(reply), keys, groupKeys);
        const auto [next, hasMore] = co_await applying;
        cursor = next;
        if (!hasMore) {
            break;
        }
    }

    const std::int64_t quarantined = store->quarantinedCount(group);
    _checkLive(frame, group);
    // A group with quarantined rows is never acknowledged: the relay keeps its copies for a
    // later look.
    if (cursor > start && quarantined == 0) {
        QCoro::Task<Json> ack =
            client->request("POST", "/v1/groups/" + group.groupId + "/ack", Json{{"seq", cursor}});
        co_await ack;
    }
    _checkLive(frame, group);
    if (quarantined > 0) {
        notice = std::to_string(quarantined) + " 条消息未通过验证，已隔离；其他消息仍正常同步";
        _markChanged(Change::Notice);
    }
    online = true;
    _markChanged(Change::Connection);
    if (!activeGroup || activeGroup->storageId() != group.storageId()) {
        // Closed meanwhile: nothing to show, but the connection and any notice still changed.
        _notify(Change::Connection);
        co_return;
    }
    // A sync that wrote none of the rows the list was built from leaves the list as it is.
    const bool reload = !_listCurrent(group);
    if (reload) {
        QCoro::Task<> loading = _loadMessages(group);
        co_await loading;
        frame.checkOwner();
    }
    // Only while the group is still the open one: the wait may be another opening's by now.
    const NotifyBatch batch(*this);
    _firstSyncEnded(group);
    _notify(reload ? Change::Connection | Change::Notice | Change::Messages
                   : Change::Connection | Change::Notice);
}

QCoro::Task<std::pair<std::int64_t, bool>>
ChatController::_applySyncPage(Group group, std::shared_ptr<ApiClient> client, std::int64_t generation,
                               std::int64_t cursor, Json reply, std::map<std::string, std::string>& keys,
                               std::map<std::int64_t, std::optional<SecretBytes>>& groupKeys) {
    TaskFrame frame = _frame();
    frame.connection(generation).client(client);
    const auto listed = reply.is_object() ? reply.find("messages") : reply.end();
    if (listed == reply.end() || !listed->is_array()) {
        throw FormatError(kBadReply);
    }
    std::vector<Json> entries;
    entries.reserve(listed->size());
    for (Json& entry : *listed) {
        if (!entry.is_object()) {
            throw FormatError(kBadReply);
        }
        entries.push_back(std::move(entry));
    }

    std::vector<PageEntry> classified(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Json& entry = entries[index];
        PageEntry& result = classified[index];
        const std::string* messageId = textMember(entry, "messageId");
        if (messageId == nullptr) {
            throw FormatError(kBadReply);
        }
        result.messageId = *messageId;
        std::optional<Envelope> envelope;
        try {
            envelope = Envelope::fromJson(entry);
        } catch (...) {
            result.text = compactJson(entry);
            continue;
        }
        result.senderId = envelope->senderId;
        result.text = compactJson(envelope->toJson());
        if (!keys.contains(envelope->senderId)) {
            QCoro::Task<> refresh = _refreshMembers(group, client);
            co_await refresh;
            _checkLive(frame, group);
            keys = _verificationKeys(group, false);
        }
        const auto sender = keys.find(envelope->senderId);
        if (sender == keys.end()) {
            continue;
        }
        QCoro::Task<const std::optional<SecretBytes>*> reading =
            epochKey(store.get(), group, envelope->keyEpoch, &groupKeys);
        const std::optional<SecretBytes>* key = co_await reading;
        _checkLive(frame, group);
        if (!*key) {
            const bool signedBySender =
                envelope->groupId == group.groupId &&
                crypto.verify(sender->second, envelope->signingText(), envelope->signature);
            result.kind = signedBySender ? PageEntry::Locked : PageEntry::Invalid;
            continue;
        }
        try {
            const Json payload = crypto.decrypt(*envelope, (*key)->view(), sender->second, group.groupId);
            if (identity && envelope->senderId == identity->deviceId && isVoicePayload(payload)) {
                result.ownVoice = VoiceAttachment::fromJson(payload.at("voice"));
            }
            result.kind = PageEntry::Opened;
        } catch (...) {
            // Stays invalid.
        }
    }

    const std::int64_t next = replyInteger(reply, "nextCursor");
    const auto more = reply.find("hasMore");
    const bool hasMore = more != reply.end() && more->is_boolean() && more->get<bool>();
    if (next < cursor || (hasMore && next == cursor)) {
        throw FormatError(kBadCursor);
    }
    _checkLive(frame, group);

    // Only the rows this page names are read, so a page costs the same however long the history.
    std::vector<std::string> ids;
    ids.reserve(classified.size());
    for (const PageEntry& entry : classified) {
        ids.push_back(entry.messageId);
    }
    std::map<std::string, MessageRow> held;
    for (MessageRow& row : store->messagesByIds(group, ids)) {
        held.emplace(row.messageId, std::move(row));
    }
    // A locked row whose key has arrived meanwhile is readable: its key decides.
    std::set<std::string> readable;
    for (const auto& [messageId, row] : held) {
        if (row.state != message_state::kLocked) {
            readable.insert(messageId);
            continue;
        }
        if (const std::optional<std::int64_t> epoch = envelopeEpoch(row.envelope)) {
            QCoro::Task<const std::optional<SecretBytes>*> reading =
                epochKey(store.get(), group, *epoch, &groupKeys);
            const std::optional<SecretBytes>* key = co_await reading;
            _checkLive(frame, group);
            if (*key) {
                readable.insert(messageId);
            }
        }
    }

    int conflicts = 0;
    std::set<std::string> invalid;
    std::set<std::string> locked;
    std::vector<VoiceAttachment> ownVoices;
    std::map<std::string, std::string_view> taken; // message ID -> text of the entry that took it
    std::vector<Json> page;
    page.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const PageEntry& entry = classified[index];
        // The relay listed one ID twice: the first entry stays; an exact repeat is no conflict.
        if (const auto first = taken.find(entry.messageId); first != taken.end()) {
            conflicts += first->second != entry.text ? 1 : 0;
            continue;
        }
        if (const auto row = held.find(entry.messageId);
            row != held.end() && !relayCopyReplaces(row->second, readable.contains(entry.messageId), entry)) {
            ++conflicts;
            continue;
        }
        taken.emplace(entry.messageId, entry.text);
        if (entry.kind == PageEntry::Invalid) {
            invalid.insert(entry.messageId);
        } else if (entry.kind == PageEntry::Locked) {
            locked.insert(entry.messageId);
        }
        if (entry.ownVoice) {
            ownVoices.push_back(*entry.ownVoice);
        }
        page.push_back(std::move(entries[index]));
    }
    // Read again right before the page is stored: the reads above may have waited on other writes.
    std::map<std::string, MessageRow> before;
    const bool listCurrent = _listCurrent(group);
    if (listCurrent) {
        for (MessageRow& row : store->messagesByIds(group, ids)) {
            before.emplace(row.messageId, std::move(row));
        }
    }
    const std::uint64_t rowsBefore = store->rowRevision(group);
    conflicts += store->ingestPage(group, page, next, invalid, locked);
    // A page that only confirms rows the list shows (the relay's copies of peers' texts) changes
    // their state and nothing else a reload would read.
    if (listCurrent && store->rowRevision(group) != rowsBefore && _confirmShownRows(group, ids, before)) {
        _notify(Change::Messages);
    }

    for (const VoiceAttachment& voice : ownVoices) {
        try {
            QCoro::Task<> marking = media->markMessageStored(group, voice);
            co_await marking;
        } catch (...) {
            // Only moves a file from pending to cache; the next sync tries again.
        }
        frame.checkOwner();
    }
    _checkLive(frame, group);
    if (conflicts > 0) {
        notice = "发现 " + std::to_string(conflicts) + " 条冲突消息，已以验证通过的云端暂存副本为准";
        _markChanged(Change::Notice);
    }
    co_return std::make_pair(next, hasMore);
}

// --- outbox ----------------------------------------------------------------------------------

QCoro::Task<> ChatController::flushOutbox(Group group) {
    if (!api || !_foreground || _disposed || api->server() != group.server || !participationAllowed()) {
        return completedTask();
    }
    const std::string key = flightKey(_connectionGeneration, group.storageId());
    if (auto running = _flushes.find(key); running != _flushes.end()) {
        _flushRerun.insert(key);
        return running->second.wait();
    }
    Shared<void> flight(_runFlush(group, key, _connectionGeneration));
    if (!flight.isDone()) {
        _flushes.emplace(key, flight);
    }
    return flight.wait();
}

QCoro::Task<> ChatController::_runFlush(Group group, std::string key, std::int64_t generation) {
    const TaskFrame frame = _frame().connection(generation);
    QCoro::Task<> flushing = _flush(group);
    co_await flushing;
    if (frame.ownerGone()) {
        co_return;
    }
    _flushes.erase(key);
    if (_flushRerun.erase(key) > 0 && !frame.connectionMoved()) {
        spawn(flushOutbox(group));
    }
}

QCoro::Task<> ChatController::_flush(Group group) {
    const TaskFrame frame = _frame().connection().client();
    const std::shared_ptr<ApiClient> client = api;
    const std::int64_t generation = _connectionGeneration;
    const std::string storageId = group.storageId();
    bool retryPending = false;
    if (auto timer = _mediaRetryTimers.find(storageId); timer != _mediaRetryTimers.end()) {
        retryPending = timer->second && timer->second->active();
    }
    std::set<std::string> skipped;
    std::exception_ptr mediaError;
    std::exception_ptr refusal;
    bool sent = false;
    // _checkLive without the participation step: after a wait whose result is handled before
    // participation is asked again.
    const auto current = [&]() {
        if (!frame.live() || client->server() != group.server) {
            throw ConnectionChanged();
        }
    };
    const auto sendable = [&]() {
        if (!canSendToGroup(group)) {
            throw ApiException("本群需要群主更新群密钥后才能继续发送；原有记录保留。",
                               "group_key_upgrade_required");
        }
    };

    std::exception_ptr failure;
    try {
        if (!client) {
            throw ConnectionChanged();
        }
        while (_foreground) {
            _checkLive(frame, group);
            std::vector<Envelope> pending = store->outbox(group);
            std::erase_if(pending, [&](const Envelope& e) { return skipped.contains(e.messageId); });
            if (pending.empty()) {
                break;
            }
            for (const Envelope& envelope : pending) {
                _checkLive(frame, group);
                group = _currentGroup(group); // a key epoch adopted meanwhile: its copy and key
                const std::int64_t epoch = group.keyEpoch;
                if (envelope.keyEpoch != epoch || envelope.keyEpoch < 1) {
                    store->markRetired(group, envelope.messageId);
                    continue;
                }
                sendable();
                QCoro::Task<std::optional<SecretBytes>> reading = store->groupKey(group);
                const std::optional<SecretBytes> key = co_await reading;
                current();
                if (!key) {
                    throw ApiException("缺少群密钥，已保留待发消息", "request_failed");
                }
                const Json payload =
                    crypto.decrypt(envelope, key->view(), identity->publicKey, group.groupId);
                std::optional<VoiceAttachment> voice;
                if (isVoicePayload(payload)) {
                    voice = VoiceAttachment::fromJson(payload.at("voice"));
                }
                if (voice) {
                    if (mediaError || retryPending) {
                        skipped.insert(envelope.messageId);
                        continue;
                    }
                    _checkLive(frame, group);
                    std::exception_ptr uploadFailure;
                    try {
                        // The check runs inside the upload this flush awaits, before it ends:
                        // the flush's frame is still there then.
                        QCoro::Task<> upload =
                            media->ensureUploaded(client, group, *voice, [this, &frame, group]() {
                                if (frame.ownerGone() || !_foreground) {
                                    throw ConnectionChanged();
                                }
                                _checkLive(frame, group);
                                _requireGroupSend(group);
                            });
                        co_await upload;
                    } catch (...) {
                        uploadFailure = std::current_exception();
                    }
                    if (uploadFailure) {
                        mediaError = uploadFailure;
                        _checkLive(frame, group);
                        if (!isMediaFailure(uploadFailure)) {
                            std::rethrow_exception(uploadFailure);
                        }
                        skipped.insert(envelope.messageId);
                        if (isUnsupportedMedia(uploadFailure)) {
                            mediaError = std::make_exception_ptr(ApiException(
                                "当前服务尚不支持变声语音，请管理员升级；文字仍可发送", "request_failed"));
                        }
                        continue;
                    }
                }
                _checkLive(frame, group);
                sendable();
                Envelope posted = envelope;
                bool resent = false; // sent again under a new ID by this flush

                std::exception_ptr postFailure;
                Json reply;
                for (;;) {
                    postFailure = nullptr;
                    try {
                        QCoro::Task<Json> posting = client->request(
                            "POST", "/v1/groups/" + group.groupId + "/messages", posted.toJson());
                        reply = co_await posting;
                    } catch (...) {
                        postFailure = std::current_exception();
                    }
                    if (postFailure && !isLastingRefusal(postFailure)) {
                        std::rethrow_exception(postFailure);
                    }
                    // A reply that arrives after the connection changed leaves the row pending: the
                    // relay answers a re-post of the same envelope with the same sequence number.
                    _checkLive(frame, group);
                    // Only a lasting refusal asks whether the message already went out again once.
                    if (!postFailure || resent || store->isResend(group, posted.messageId)) {
                        break;
                    }
                    // Another envelope holds the ID: this device posts one envelope text per ID,
                    // unchanged on every retry, and the relay takes only the requester's own, so the
                    // holder is another member who got ours directly and raced it to the relay. The
                    // message goes again, once, sealed under a new ID with its payload unchanged (the
                    // same temporary ID, used once); the old row goes, so it shows as one message.
                    // It reaches the peers through the relay only, so nobody can race it again.
                    Envelope again = crypto.encryptPayload(group.groupId, key->view(), *identity,
                                                           posted.keyEpoch, crypto.uuidV4(), payload);
                    if (!store->resendUnderNewId(group, posted.messageId, again)) {
                        break;
                    }
                    posted = std::move(again);
                    resent = true;
                    sendable();
                }
                if (postFailure) {
                    // This one message ends here, shown as refused; the rest of the outbox goes on.
                    store->markRefused(group, posted.messageId);
                    refusal = postFailure;
                    continue;
                }
                store->markStored(group, posted.messageId, replyInteger(reply, "seq"),
                                  replyInteger(reply, "storedAt"));
                if (voice) {
                    try {
                        QCoro::Task<> marking = media->markMessageStored(group, *voice);
                        co_await marking;
                    } catch (...) {
                        // The file stays pending; a later sync finds the message and moves it.
                    }
                    current();
                }
                sent = true;
            }
        }
        _checkLive(frame, group);
        if (sent) {
            online = true;
            _markChanged(Change::Connection);
            _backoffSeconds = 2;
        }
        if (refusal) {
            notice = friendly(refusal);
            _markChanged(Change::Notice);
        }
        if (mediaError) {
            notice = friendly(mediaError) + "；语音保留在待发队列，其他消息可以继续发送";
            _markChanged(Change::Notice);
            _scheduleMediaRetry(group, client, generation);
        } else if (!retryPending) {
            _mediaRetryTimers.erase(storageId);
            _mediaRetryDelayMs.erase(storageId);
        }
        if (activeGroup && activeGroup->storageId() == storageId && !_listCurrent(group)) {
            QCoro::Task<> loading = _loadMessages(group);
            co_await loading;
            if (!frame.ownerGone()) {
                _notify(Change::Connection | Change::Notice | Change::Messages);
            }
        } else if (sent || refusal || mediaError) {
            // A group no longer open: its refusal or media failure still reaches the home page.
            _notify(Change::Connection | Change::Notice);
        }
    } catch (const ConnectionChanged&) {
    } catch (const TransportChangedException&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && frame.live()) {
        online = false;
        notice = friendly(failure);
        _scheduleOutboxRetry();
        _notify(Change::Connection | Change::Notice);
    }
}

void ChatController::_scheduleMediaRetry(Group group, std::shared_ptr<ApiClient> client,
                                         std::int64_t generation) {
    const std::string storageId = group.storageId();
    if (!_foreground || _disposed) {
        return;
    }
    if (auto timer = _mediaRetryTimers.find(storageId);
        timer != _mediaRetryTimers.end() && timer->second && timer->second->active()) {
        return;
    }
    const auto known = _mediaRetryDelayMs.find(storageId);
    const std::int64_t delayMs = known != _mediaRetryDelayMs.end() ? known->second : kFirstMediaRetryMs;
    _mediaRetryDelayMs[storageId] = std::clamp<std::int64_t>(2 * delayMs, 1, kLastMediaRetryMs);
    _mediaRetryTimers[storageId] =
        _timers->singleShot(delayMs, [this, guard = _life.guard(), group, storageId,
                                      client = std::weak_ptr<ApiClient>(client), generation]() {
            if (!guard) {
                return;
            }
            // Copies first: erasing the entry frees this callback.
            ChatController* self = this;
            const Group retried = group;
            const std::shared_ptr<ApiClient> used = client.lock();
            const std::int64_t usedGeneration = generation;
            self->_mediaRetryTimers.erase(storageId);
            if (self->_foreground && !self->_disposed && used && self->api == used &&
                self->_connectionGeneration == usedGeneration) {
                spawn(self->flushOutbox(retried));
            }
        });
}

// --- display ---------------------------------------------------------------------------------

QCoro::Task<> ChatController::_loadMessages(Group group) {
    const TaskFrame frame = _frame().group();
    if (frame.closed() || !activeGroup || activeGroup->storageId() != group.storageId()) {
        co_return;
    }
    const std::string storageId = group.storageId();
    const Completion finished;
    _latestLoad = finished;
    std::exception_ptr failure;
    try {
        QCoro::Task<> loading = _runLoad(group, ++_loadSequence);
        co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    finished.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // A newer load of the same open group took over from this one: the caller waits for that one
    // too, so that the list it sees afterwards is no older than its own load.
    Completion awaited = finished;
    while (frame.live() && activeGroup && activeGroup->storageId() == storageId && _latestLoad &&
           !(*_latestLoad == awaited)) {
        awaited = *_latestLoad;
        co_await awaited;
    }
}

QCoro::Task<> ChatController::_runLoad(Group group, std::int64_t sequence) {
    const TaskFrame frame = _frame().group();
    const std::string storageId = group.storageId();
    // This load's worker chunks: the load that takes over from it, closing the group and closing
    // the controller call them off, and so does the load itself once it finds it is stale.
    _cancelLoad();
    _shown.forget();
    // The rows as this load starts to read them; its own quarantines are the only writes it
    // expects before it ends.
    const std::uint64_t rowsAtStart = store->rowRevision(group);
    std::uint64_t ownWrites = 0;
    const PayloadOpener::Load work;
    _loadWork = work;
    const auto isCurrent = [&]() {
        const bool current =
            frame.live() && _loadSequence == sequence && activeGroup && activeGroup->storageId() == storageId;
        if (!current) {
            work.cancel();
        }
        return current;
    };
    // Opened payloads are reused while the group keeps its key epoch, also after it was closed.
    const std::int64_t epoch = _currentGroup(group).keyEpoch;
    const std::shared_ptr<GroupPayloads> cache = _openedPayloads.open(storageId, epoch);
    const std::map<std::string, std::string> keys = _verificationKeys(group, true);
    FrameBudget budget(_loadSlice);

    // Each row's state and kept payload, found while the rows are read: only the rows without one
    // are copied out of the store.
    struct Listed {
        std::string state;
        const OpenedPayload* opened = nullptr;
    };
    std::vector<Listed> listed;
    std::vector<MessageRow> unopenedRows; // in row order
    std::vector<std::size_t> unopened;    // the place of each in `listed`
    // Read in parts, yielding between them: a long history would hold the window for many frames.
    cache->beginPass();
    MessageReadPosition position;
    bool more = true;
    while (more) {
        more = store->visitMessagePart(group, position, kRowsPerPart, [&](const MessageRowView& row) {
            const OpenedPayload* kept = cache->reuse(row.messageId, row.envelope, keys);
            if (kept == nullptr) {
                unopened.push_back(listed.size());
                unopenedRows.push_back(row.copy(storageId));
            }
            listed.push_back(Listed{std::string(row.state), kept});
        });
        if (budget.spent()) {
            co_await budget.yield();
            if (!isCurrent()) {
                co_return;
            }
        }
    }

    // The rest is parsed, then verified and decrypted on the worker threads; the results are
    // taken in row order.
    std::int64_t unreadable = 0; // rows of an older key epoch whose key this device does not hold
    if (!unopened.empty()) {
        auto texts = std::make_shared<std::vector<std::string>>();
        texts->reserve(unopened.size());
        for (MessageRow& row : unopenedRows) {
            texts->push_back(std::move(row.envelope));
        }
        std::vector<std::optional<Envelope>> envelopes;
        envelopes.reserve(unopened.size());
        std::vector<QCoro::Task<std::optional<std::vector<std::optional<Envelope>>>>> parsing =
            _opener.parse(texts, work);
        for (QCoro::Task<std::optional<std::vector<std::optional<Envelope>>>>& chunk : parsing) {
            std::optional<std::vector<std::optional<Envelope>>> part = co_await chunk;
            if (!isCurrent() || !part) {
                co_return;
            }
            std::move(part->begin(), part->end(), std::back_inserter(envelopes));
        }
        std::map<std::int64_t, std::optional<SecretBytes>> groupKeys;
        for (const std::optional<Envelope>& envelope : envelopes) {
            if (!envelope || !keys.contains(envelope->senderId) || groupKeys.contains(envelope->keyEpoch)) {
                continue;
            }
            QCoro::Task<std::optional<SecretBytes>> reading = store->groupKey(group, envelope->keyEpoch);
            std::optional<SecretBytes> key = co_await reading;
            if (!isCurrent()) {
                co_return;
            }
            groupKeys.emplace(envelope->keyEpoch, std::move(key));
        }
        auto sealed = std::make_shared<std::vector<PayloadOpener::Sealed>>();
        std::vector<std::size_t> sealedRows; // the unopened row of each sealed entry
        for (std::size_t at = 0; at < unopened.size(); ++at) {
            std::optional<Envelope>& envelope = envelopes[at];
            if (!envelope) {
                store->quarantine(group, unopenedRows[at].messageId);
                ++ownWrites;
                continue;
            }
            const auto sender = keys.find(envelope->senderId);
            if (sender == keys.end()) {
                continue; // shown once its sender is listed
            }
            if (!groupKeys.at(envelope->keyEpoch)) {
                // Shown once its key is stored; only the current epoch's key can still be fetched.
                unreadable += envelope->keyEpoch < epoch ? 1 : 0;
                continue;
            }
            sealed->push_back(
                PayloadOpener::Sealed{std::move(*envelope), std::move((*texts)[at]), sender->second});
            sealedRows.push_back(at);
        }
        auto openKeys = std::make_shared<PayloadOpener::Keys>();
        openKeys->groupId = group.groupId;
        for (const auto& [keyEpoch, key] : groupKeys) {
            if (key) {
                openKeys->groupKeys.emplace(keyEpoch, key->clone());
            }
        }
        std::vector<QCoro::Task<std::optional<std::vector<PayloadOpener::Result>>>> opening =
            _opener.open(sealed, openKeys, work);
        std::size_t taken = 0;
        for (QCoro::Task<std::optional<std::vector<PayloadOpener::Result>>>& chunk : opening) {
            std::optional<std::vector<PayloadOpener::Result>> results = co_await chunk;
            if (!isCurrent() || !results) {
                co_return;
            }
            for (PayloadOpener::Result& result : *results) {
                const std::size_t at = sealedRows[taken++];
                const std::string& messageId = unopenedRows[at].messageId;
                switch (result.kind) {
                case PayloadOpener::Result::Kind::Opened:
                    listed[unopened[at]].opened = cache->put(messageId, std::move(*result.payload));
                    break;
                case PayloadOpener::Result::Kind::Unreadable:
                    store->quarantine(group, messageId);
                    ++ownWrites;
                    break;
                case PayloadOpener::Result::Kind::Failed:
                    std::rethrow_exception(result.failure);
                }
            }
            if (budget.spent()) {
                co_await budget.yield();
                if (!isCurrent()) {
                    co_return;
                }
            }
        }
    }

    struct Shown {
        const OpenedPayload* opened;
        std::string_view state;
    };
    std::vector<Shown> shown;
    shown.reserve(listed.size());
    // The kept payloads stay unchanged until the pass ends: the fold points into them.
    std::vector<const ReactionEvent*> reactions;
    for (const Listed& row : listed) {
        const OpenedPayload* entry = row.opened;
        if (entry == nullptr) {
            continue;
        }
        if (entry->reaction) {
            // A retired or refused reaction was never delivered: nobody else counts it, so neither
            // does this list.
            if (!message_state::neverDelivered(row.state)) {
                reactions.push_back(&*entry->reaction);
            }
        } else {
            // Both views of the state outlive the list: the constant, or the state held in `listed`.
            const std::string_view state = row.state == message_state::kLocked
                                               ? std::string_view(message_state::kStored)
                                               : std::string_view(row.state);
            shown.push_back(Shown{entry, state});
        }
        if (budget.tick()) {
            co_await budget.yield();
            if (!isCurrent()) {
                co_return;
            }
        }
    }

    std::unordered_map<std::string_view, ReactionWinners> folded;
    for (const ReactionEvent* reaction : reactions) {
        foldReactionView(folded, *reaction);
        if (budget.tick()) {
            co_await budget.yield();
            if (!isCurrent()) {
                co_return;
            }
        }
    }
    const std::string ownId = identity ? identity->deviceId : std::string();
    std::vector<ChatMessage> list;
    list.reserve(shown.size());
    std::size_t reactedShown = 0; // the entries of `folded` whose message the list shows
    for (const Shown& entry : shown) {
        ChatMessage& message = list.emplace_back(entry.opened->message);
        message.expiredAlias = message.envelope.senderId == ownId && message.senderName != displayName;
        message.state = entry.state;
        message.revision = newMessageRevision();
        if (const auto target = folded.find(message.envelope.messageId); target != folded.end()) {
            message.reactions = summarizeReactionViews(&target->second, ownId);
            ++reactedShown;
        } else {
            message.reactions.clear();
        }
        if (budget.tick()) {
            co_await budget.yield();
            if (!isCurrent()) {
                co_return;
            }
        }
    }
    // The list goes out on a turn of its own: whoever is notified of it (the screens) then starts
    // with a fresh frame rather than the rest of this one.
    if (list.size() > kRowsPerPart) {
        co_await budget.yield();
        if (!isCurrent()) {
            co_return;
        }
    }
    cache->endPass();
    _openedPayloads.trim();
    const std::int64_t quarantined = store->quarantinedCount(group);
    messages = std::move(list);
    quarantinedCount = static_cast<int>(quarantined);
    // Still current: nothing was awaited since the last look.
    std::set<std::string, std::less<>> unshownTargets;
    if (reactedShown < folded.size()) {
        std::unordered_set<std::string_view> shownIds;
        shownIds.reserve(messages.size());
        for (const ChatMessage& message : messages) {
            shownIds.insert(message.envelope.messageId);
        }
        for (const auto& [target, winners] : folded) {
            if (!shownIds.contains(target)) {
                unshownTargets.emplace(target);
            }
        }
    }
    // Rows written by others while this load read them may be missing from its list: the list is
    // then behind from the start, and the writer's own reload, or the next one, catches up.
    const std::uint64_t rowsNow = store->rowRevision(group);
    _shown.built(epoch, rowsNow == rowsAtStart + ownWrites ? rowsNow : rowsAtStart,
                 std::move(unshownTargets));
    // Every caller notifies once the reload is done.
    _markChanged(Change::Messages);
    if (!policyBlock && (quarantined > 0 || unreadable > 0)) {
        std::string text;
        if (quarantined > 0) {
            text = std::to_string(quarantined) + " 条消息未通过验证，已隔离；";
        }
        if (unreadable > 0) {
            text += std::to_string(unreadable) + " 条消息使用本机没有的旧群密钥加密，无法阅读；";
        }
        notice = text + "其他消息仍正常显示";
        _markChanged(Change::Notice);
    }
}

bool ChatController::_appendArrival(const Group& group, const Envelope& envelope,
                                    const std::string& senderKey, const Json& payload,
                                    std::uint64_t rowsBefore) {
    const std::string storageId = group.storageId();
    const std::int64_t epoch = _currentGroup(group).keyEpoch;
    // Only onto a list that is current: built for this opening of the group under its key epoch,
    // with nothing written to the rows since but this text. A reaction, or a message that reactions
    // already point at, changes rows the list holds: that is a reload's work.
    if (!activeGroup || activeGroup->storageId() != storageId || !_shown.current(epoch, rowsBefore) ||
        envelope.keyEpoch != epoch || _shown.reactionsPointAt(envelope.messageId)) {
        return false;
    }
    // The row was stored last and has no sequence number yet, so it is the last row a reload
    // would read.
    std::optional<OpenedPayload> opened;
    try {
        opened = PayloadOpener::openedRecord(envelope, compactJson(envelope.toJson()), senderKey, payload);
    } catch (...) {
        return false; // the reload reports it
    }
    if (opened->reaction) {
        return false;
    }
    const OpenedPayload* kept =
        _openedPayloads.open(storageId, epoch)->put(envelope.messageId, std::move(*opened));
    ChatMessage& message = messages.emplace_back(kept->message);
    const std::string ownId = identity ? identity->deviceId : std::string();
    message.expiredAlias = message.envelope.senderId == ownId && message.senderName != displayName;
    message.state = message_state::kP2p;
    message.reactions.clear();
    message.revision = newMessageRevision();
    _shown.advanced(store->rowRevision(group));
    return true;
}

bool ChatController::_confirmShownRows(const Group& group, const std::vector<std::string>& pageIds,
                                       const std::map<std::string, MessageRow>& before) {
    std::map<std::string, MessageRow> after;
    for (MessageRow& row : store->messagesByIds(group, pageIds)) {
        after.emplace(row.messageId, std::move(row));
    }
    if (after.size() != before.size()) {
        return false; // the page added rows
    }
    // Each confirmed row by its place in the list, with its new sequence number.
    std::map<std::size_t, std::int64_t> confirmed;
    for (const auto& [messageId, row] : after) {
        const auto was = before.find(messageId);
        if (was == before.end()) {
            return false;
        }
        if (was->second == row) {
            continue;
        }
        if (was->second.state != message_state::kP2p || row.state != message_state::kStored || !row.seq ||
            row.envelope != was->second.envelope) {
            return false;
        }
        // Peers' rows have no sequence number, so they are shown after every row that has one:
        // they stand near the end.
        const auto shown = std::find_if(messages.rbegin(), messages.rend(), [&](const ChatMessage& message) {
            return message.envelope.messageId == messageId;
        });
        if (shown == messages.rend() || shown->state != message_state::kP2p) {
            return false; // a reaction, or a row the list leaves out
        }
        confirmed.emplace(static_cast<std::size_t>(std::distance(shown, messages.rend()) - 1), *row.seq);
    }
    if (confirmed.empty()) {
        return false;
    }
    // A reload shows the rows with sequence numbers in their order, then the others: a confirmed
    // row keeps its place only if the shown row before it has a smaller number.
    std::vector<std::string> predecessors;
    for (const auto& [index, seq] : confirmed) {
        if (index > 0 && !confirmed.contains(index - 1)) {
            predecessors.push_back(messages[index - 1].envelope.messageId);
        }
    }
    std::map<std::string, std::optional<std::int64_t>, std::less<>> numbers;
    for (const MessageRow& row : store->messagesByIds(group, predecessors)) {
        numbers.emplace(row.messageId, row.seq);
    }
    for (const auto& [index, seq] : confirmed) {
        if (index == 0) {
            continue;
        }
        std::optional<std::int64_t> previous;
        if (const auto inStep = confirmed.find(index - 1); inStep != confirmed.end()) {
            previous = inStep->second;
        } else if (const auto read = numbers.find(messages[index - 1].envelope.messageId);
                   read != numbers.end()) {
            previous = read->second;
        }
        if (!previous || *previous >= seq) {
            return false;
        }
    }
    for (const auto& [index, seq] : confirmed) {
        messages[index].state = message_state::kStored;
        messages[index].revision = newMessageRevision();
    }
    _shown.advanced(store->rowRevision(group));
    return true;
}

bool ChatController::_listCurrent(const Group& group) {
    return activeGroup && activeGroup->storageId() == group.storageId() &&
           _shown.current(_currentGroup(group).keyEpoch, store->rowRevision(group));
}

bool ChatController::_listBehind(const Group& group) {
    return activeGroup && activeGroup->storageId() == group.storageId() &&
           _shown.behind(_currentGroup(group).keyEpoch, store->rowRevision(group));
}

void ChatController::_cancelLoad() {
    if (_loadWork) {
        _loadWork->cancel();
        _loadWork.reset();
    }
}

// The message is queued: the send has succeeded and goes out at once. Showing it is the display
// load's business, which may be held up by newer loads overtaking it: the reload starts first (it
// reads the rows before the flush can change them, so the message shows as pending) but nothing
// waits for it. A list that could not be read again is only worth a notice (a failed send would
// invite sending it twice).
QCoro::Task<> ChatController::_publishQueued(Group group, Envelope envelope) {
    const TaskFrame frame = _frame();
    if (frame.closed()) {
        co_return;
    }
    spawn(_showQueued(group), ignoreFailure);
    if (frame.closed()) {
        co_return;
    }
    if (canSendToGroup(group) && envelope.keyEpoch == group.keyEpoch) {
        // Peers get it at once over their authenticated channels; the relay copy is still posted,
        // since peers are best effort and only the relay makes the message durable.
        if (activeGroup && activeGroup->storageId() == group.storageId() && _rtc && _rtc->session) {
            spawn(_rtc->session->broadcast(envelope));
        }
        spawn(flushOutbox(group));
    }
}

QCoro::Task<> ChatController::_showQueued(Group group) {
    const TaskFrame frame = _frame();
    std::exception_ptr reloadFailure;
    try {
        QCoro::Task<> loading = _loadMessages(group);
        co_await loading;
    } catch (...) {
        reloadFailure = std::current_exception();
    }
    if (frame.closed()) {
        co_return;
    }
    if (reloadFailure) {
        notice = friendly(reloadFailure);
    }
    _notify(Change::Messages | Change::Notice);
}

QCoro::Task<SecretBytes> ChatController::loadVoice(ChatMessage message) {
    TaskFrame frame = _frame().connection().group();
    const std::shared_ptr<ApiClient> client = api;
    frame.client(client);
    const bool listed = std::any_of(messages.begin(), messages.end(), [&](const ChatMessage& shown) {
        return shown.envelope.messageId == message.envelope.messageId;
    });
    if (frame.closed() || !activeGroup || !client || !message.voice ||
        message.envelope.groupId != activeGroup->groupId || client->server() != activeGroup->server ||
        !listed) {
        throw FormatError("语音不属于当前群或连接尚未配置");
    }
    const Group group = *activeGroup;
    QCoro::Task<SecretBytes> loading = media->loadVoice(client, group, *message.voice);
    SecretBytes bytes = co_await loading;
    const bool resumed = !_lifecycleState || *_lifecycleState == LifecycleState::Resumed;
    if (!frame.live() || !_foreground || !activeGroup || activeGroup->storageId() != group.storageId() ||
        !resumed) {
        bytes.clear();
        throw ConnectionChanged();
    }
    co_return bytes;
}

} // namespace lumaret
