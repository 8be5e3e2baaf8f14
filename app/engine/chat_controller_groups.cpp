#include "engine/chat_controller.h"

#include "core/async/spawn.h"
#include "core/base64.h"

#include <QString>

#include <algorithm>
#include <utility>

namespace lumaret {

namespace {

constexpr std::int64_t kInviteLifetimeMs = 86400000;
constexpr int kInviteMaxUses = 49;

const char* const kOutdatedInvite = "此邀请码属于旧版或尚未支持的群，请群主更新群密钥后提供新邀请码";
const char* const kKeyEpochMoved = "群密钥已更新，请重新同步";
// A reply about another group than the one asked for: nothing of it is stored.
const char* const kWrongGroupReply = "服务返回了其他群的信息，已停止操作";

bool isQuietFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ChatController::ConnectionChanged&) {
        return true;
    } catch (const TransportChangedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs `task` to its end, then `done`, then passes the task's failure on. Lets a single-flight
// entry remove itself whether its run succeeded or not.
template <class Done> QCoro::Task<> endingWith(QCoro::Task<> task, Done done) {
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    done();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::int64_t integerEntry(const Json& map, const char* key) {
    if (!map.is_object()) {
        return 0;
    }
    const auto found = map.find(key);
    return found != map.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

bool sameBytes(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A rotation that ended without a new epoch and without the service's own refusal: the user is
// told so rather than left with nothing (its pending state stays for the next attempt).
const char* const kRotationUnfinished = "群密钥更新未完成，请稍后重试";

// How many times a rotation request is sent again after the connection was replaced under it.
constexpr int kRotationResends = 3;

// A refusal that sending the identical rotation again can never turn into an acceptance. Signature,
// time-out, rate and participation answers are about the request, not about the rotation.
bool isFinalRefusal(const ApiException& error) {
    const std::optional<int> status = error.status();
    if (!status || *status < 400 || *status > 499) {
        return false;
    }
    return *status != 401 && *status != 408 && *status != 425 && *status != 426 && *status != 429;
}

// The new key of a pending rotation that made `epoch`, from the copy it wrapped for this device.
std::optional<SecretBytes> ownRotationCopy(const Json& pending, std::int64_t epoch,
                                           const std::string& groupId, const CryptoService& crypto,
                                           const Identity& identity,
                                           const std::optional<EncryptionIdentity>& encryption) {
    if (!encryption || integerEntry(pending, "expectedKeyEpoch") + 1 != epoch) {
        return std::nullopt;
    }
    const auto list = pending.find("wrappedKeys");
    if (list == pending.end() || !list->is_array()) {
        return std::nullopt;
    }
    for (const Json& entry : *list) {
        const auto recipient = entry.is_object() ? entry.find("recipientId") : entry.end();
        if (recipient == entry.end() || !recipient->is_string() || *recipient != identity.deviceId) {
            continue;
        }
        const WrappedGroupKey wrapped = WrappedGroupKey::fromJson(entry);
        if (wrapped.keyEpoch != epoch) {
            return std::nullopt;
        }
        return crypto.unwrapGroupKey(*encryption, identity.deviceId, groupId, identity.publicKey, identity,
                                     wrapped);
    }
    return std::nullopt;
}

// Makes the failures that say "the connection moved on" visible as the rotation's own message: a
// user's rotation ends in a new epoch or a failure the user sees.
QCoro::Task<> visibleRotation(QCoro::Task<> task) {
    bool superseded = false;
    try {
        co_await task;
    } catch (const ChatController::ConnectionChanged&) {
        superseded = true;
    } catch (const TransportChangedException&) {
        superseded = true;
    }
    if (superseded) {
        throw ApiException(kRotationUnfinished, "request_failed");
    }
}

} // namespace

// Checked before `this` is touched: after an await the controller may be gone.
void ChatController::_checkLive(const TaskFrame& frame, const Group& group) {
    frame.checkOwner();
    _requireParticipation();
    if (!frame.live() || frame.boundClient()->server() != group.server) {
        throw ConnectionChanged();
    }
}

bool ChatController::isOwner() const {
    return activeGroup && identity && activeGroup->ownerId == identity->deviceId;
}

Member ChatController::_ownMember() const {
    Member own;
    own.deviceId = identity->deviceId;
    own.publicKey = identity->publicKey;
    own.displayName = displayName;
    return own;
}

// The open group's fresh copy from the service. A new key epoch ends everything started for the
// old one: the work under the group generation and the peer mesh, which speaks the old epoch.
void ChatController::_adoptActiveCopy(const Group& fresh) {
    if (!activeGroup || activeGroup->storageId() != fresh.storageId()) {
        return;
    }
    if (fresh.keyEpoch != activeGroup->keyEpoch) {
        ++_groupGeneration;
        ++_rtcGeneration;
        _cancelLoad();
        _retirePeerSession(std::exchange(_rtc, std::nullopt));
    }
    activeGroup = fresh;
}

QCoro::Task<> ChatController::refreshGroups(std::shared_ptr<ApiClient> client) {
    TaskFrame frame = _frame();
    if (!api) {
        co_return;
    }
    if (!client) {
        client = api;
    }
    frame.connection().client(client);

    const Json reply = co_await client->request("GET", "/v1/groups");
    if (!frame.live()) {
        co_return;
    }
    const Json listed =
        reply.contains("groups") && reply["groups"].is_array() ? reply["groups"] : Json::array();
    for (const Json& object : listed) {
        const Group group = Group::fromJson(object, client->server());
        // A join whose confirmation was lost left its key pending; the listing confirms it.
        auto recovering = store->recoverPendingKey(group);
        co_await recovering;
        if (!frame.live()) {
            co_return;
        }
        store->saveGroup(group);
    }
    groups = store->groups(client->server());
    if (activeGroup) {
        _adoptActiveCopy(_currentGroup(*activeGroup));
    }
    online = true;
    _notify(Change::Groups | Change::ActiveGroup | Change::Connection);
}

QCoro::Task<> ChatController::_refreshMembers(Group group, std::shared_ptr<ApiClient> client) {
    const TaskFrame frame = _frame().group();
    auto refreshing = _refreshMemberList(group, std::move(client));
    co_await refreshing;
    // A new member listing or a key that came with it changes what the open group's rows show:
    // the list follows at once rather than wait for the next write.
    if (frame.live() && _listBehind(group)) {
        QCoro::Task<> loading = _loadMessages(group);
        co_await loading;
        if (!frame.ownerGone()) {
            _notify(Change::Messages);
        }
    }
}

QCoro::Task<std::optional<std::vector<Member>>>
ChatController::_refreshMemberList(Group group, std::shared_ptr<ApiClient> client) {
    TaskFrame frame = _frame();
    if (!client) {
        client = api;
    }
    const std::int64_t generation = _connectionGeneration;
    frame.connection(generation).client(client);
    _checkLive(frame, group);
    // What was known when the request went out: a refresh that overlaps this one may adopt a newer
    // epoch before this reply comes, which makes this reply late, not a rollback.
    const std::int64_t known = std::max(group.keyEpoch, _currentGroup(group).keyEpoch);

    const Json reply = co_await client->request("GET", "/v1/groups/" + group.groupId);
    _checkLive(frame, group);
    const Group fresh = Group::fromJson(reply, group.server);
    if (fresh.keyEpoch < known) {
        throw FormatError("群密钥版本发生回退，已停止同步");
    }
    if (fresh.keyEpoch < _currentGroup(group).keyEpoch) {
        co_return std::nullopt;
    }
    store->saveGroup(fresh);
    _checkLive(frame, group);
    groups = store->groups(group.server);
    _adoptActiveCopy(_currentGroup(fresh));
    // Announced now, open or not: the members and the key below may still fail.
    const bool open = activeGroup && activeGroup->storageId() == fresh.storageId();
    _notify(open ? Change::Groups | Change::ActiveGroup : Changes(Change::Groups));

    std::vector<Member> listed;
    if (reply.contains("members") && reply["members"].is_array()) {
        for (const Json& object : reply["members"]) {
            listed.push_back(Member::fromJson(object));
        }
    }
    // The device ID is the hash of the signing key: a listing that pairs them otherwise would let
    // the service pass one device's key off as another's.
    for (const Member& member : listed) {
        if (crypto.hash(unb64(member.publicKey)) != member.deviceId) {
            throw FormatError("群成员身份无效");
        }
    }
    _checkLive(frame, group);
    store->saveMembers(fresh, listed, identity->deviceId);
    _checkLive(frame, group);
    if (activeGroup && activeGroup->storageId() == fresh.storageId()) {
        members.clear();
        for (const Member& member : listed) {
            members[member.deviceId] = member;
        }
        _notify(Change::ActiveGroup);
    }
    auto syncing = _syncGroupKey(_currentGroup(fresh), listed, client, generation);
    co_await syncing;
    co_return listed;
}

QCoro::Task<> ChatController::_syncGroupKey(Group group, std::vector<Member> members,
                                            std::shared_ptr<ApiClient> client, std::int64_t generation) {
    if (group.keyEpoch == 0) {
        co_return;
    }
    const std::string name = keyFlightKey(generation, group.storageId(), group.keyEpoch);
    auto found = _keySyncs.find(name);
    if (found == _keySyncs.end()) {
        Shared<void> run(endingWith(_acquireGroupKey(group, std::move(members), client, generation),
                                    [this, name, guard = _life.guard()]() {
                                        if (guard) {
                                            _keySyncs.erase(name);
                                        }
                                    }));
        if (run.isDone()) {
            co_await run;
            co_return;
        }
        found = _keySyncs.emplace(name, run).first;
    }
    const Shared<void> running = found->second;
    co_await running;
}

QCoro::Task<> ChatController::_acquireGroupKey(Group group, std::vector<Member> members,
                                               std::shared_ptr<ApiClient> client, std::int64_t generation) {
    TaskFrame frame = _frame();
    frame.connection(generation).client(client);
    _checkLive(frame, group);
    std::optional<SecretBytes> key = co_await store->groupKey(group);
    _checkLive(frame, group);

    if (!key) {
        const Json reply = co_await client->request("GET", "/v1/groups/" + group.groupId + "/keys");
        _checkLive(frame, group);
        if (integerEntry(reply, "keyEpoch") != group.keyEpoch) {
            throw ApiException(kKeyEpochMoved, "request_failed");
        }
        if (reply.contains("wrappedKey") && !reply["wrappedKey"].is_null()) {
            const auto owner = std::find_if(members.begin(), members.end(),
                                            [&](const Member& m) { return m.deviceId == group.ownerId; });
            if (owner == members.end() || !encryptionIdentity) {
                throw FormatError("群主或本机加密身份不可用");
            }
            const WrappedGroupKey wrapped = WrappedGroupKey::fromJson(reply["wrappedKey"]);
            if (wrapped.keyEpoch != group.keyEpoch) {
                throw FormatError("密钥分发版本不匹配");
            }
            key = crypto.unwrapGroupKey(*encryptionIdentity, owner->deviceId, group.groupId, owner->publicKey,
                                        *identity, wrapped);
            _checkLive(frame, group);
            co_await store->saveKey(group, key->clone());
            _checkLive(frame, group);
        } else if (group.ownerId == identity->deviceId) {
            // The owner's rotation made this epoch, but the service does not hand out the owner's
            // copy: the pending rotation holds it.
            const std::string name = pendingRekeyName(group.storageId());
            std::optional<Json> pending = store->readState(name);
            if (pending) {
                key = ownRotationCopy(*pending, group.keyEpoch, group.groupId, crypto, *identity,
                                      encryptionIdentity);
                wipeJson(*pending);
            }
            if (key) {
                co_await store->saveKey(group, key->clone());
                _checkLive(frame, group);
                store->deleteState(name);
            }
        }
    }
    if (!key) {
        // Nobody has wrapped this epoch's key for this device yet: the owner's device will.
        co_return;
    }

    if (group.ownerId == identity->deviceId) {
        std::vector<Member> recipients;
        for (const Member& member : members) {
            if (_eligibleKeyRecipient(group, member) && member.grantedKeyEpoch < group.keyEpoch) {
                recipients.push_back(member);
            }
        }
        if (!recipients.empty()) {
            Json wrapped = _wrapForMembers(group, group.keyEpoch, *key, recipients);
            _checkLive(frame, group);
            auto posting =
                client->request("POST", "/v1/groups/" + group.groupId + "/keys",
                                Json{{"keyEpoch", group.keyEpoch}, {"wrappedKeys", std::move(wrapped)}});
            co_await posting;
            _checkLive(frame, group);
        }
    }
    _acceptedKeys.insert(acceptedKeyName(group.storageId(), group.keyEpoch));
    _notify(Change::ActiveGroup | Change::Participation);
}

bool ChatController::_eligibleKeyRecipient(const Group& group, const Member& member) const {
    const std::int64_t floor = std::max(group.minClientBuild, integerEntry(_policyFloor, "minClientBuild"));
    return member.encryptionPublicKey && !member.encryptionPublicKey->empty() &&
           member.clientBuild >= floor && member.protocolVersion == kProtocolVersion &&
           member.privacyEpoch == kPrivacyEpoch;
}

Json ChatController::_wrapForMembers(const Group& group, std::int64_t epoch, ByteView key,
                                     const std::vector<Member>& recipients) const {
    Json wrapped = Json::array();
    for (const Member& member : recipients) {
        if (!_eligibleKeyRecipient(group, member)) {
            continue;
        }
        wrapped.push_back(crypto
                              .wrapGroupKey(group.groupId, key, epoch, member.deviceId,
                                            *member.encryptionPublicKey, *identity)
                              .toJson());
    }
    return wrapped;
}

QCoro::Task<> ChatController::rekeyActiveGroup() {
    if (!activeGroup) {
        co_return;
    }
    if (!_rekey) {
        Shared<void> run(
            endingWith(visibleRotation(_rekeyGroup(*activeGroup)), [this, guard = _life.guard()]() {
                if (guard) {
                    _rekey.reset();
                    _rotationEnded();
                }
            }));
        if (run.isDone()) {
            co_await run;
            co_return;
        }
        _rekey = run;
    }
    const Shared<void> running = *_rekey;
    co_await running;
}

QCoro::Task<> ChatController::_rekeyGroup(Group group) {
    TaskFrame frame = _frame();
    _requireParticipation();
    const std::shared_ptr<ApiClient> client = api;
    if (!client || group.ownerId != identity->deviceId) {
        throw ApiException("只有群主可以更新群密钥", "request_failed");
    }
    // The epoch the user saw when asking: the rotation ends beyond it, or fails visibly.
    const std::int64_t asked = group.keyEpoch;
    const std::int64_t generation = _connectionGeneration;
    frame.connection(generation).client(client);

    auto refreshing = _refreshMemberList(group, client);
    const std::optional<std::vector<Member>> listed = co_await refreshing;
    _checkLive(frame, group);
    if (!listed) {
        throw ApiException(kKeyEpochMoved, "request_failed");
    }
    group = _currentGroup(group);
    const std::string name = pendingRekeyName(group.storageId());
    std::optional<Json> pending = store->readState(name);

    if (pending && integerEntry(*pending, "expectedKeyEpoch") < group.keyEpoch) {
        // The service took an earlier rotation whose reply was lost. When the service does not hand
        // out the owner's copy of its key, the copy in the pending state is the only one.
        std::optional<SecretBytes> key = co_await store->groupKey(group);
        _checkLive(frame, group);
        if (!key) {
            key = ownRotationCopy(*pending, group.keyEpoch, group.groupId, crypto, *identity,
                                  encryptionIdentity);
            if (key) {
                co_await store->saveKey(group, key->clone());
                _checkLive(frame, group);
            }
        }
        wipeJson(*pending);
        pending.reset();
        store->deleteState(name);
        if (key) {
            _acceptedKeys.insert(acceptedKeyName(group.storageId(), group.keyEpoch));
            if (group.keyEpoch > asked) {
                auto loading = _loadMessages(group);
                co_await loading;
                if (!frame.ownerGone()) {
                    _notify(Change::ActiveGroup | Change::Participation | Change::Messages);
                }
                co_return;
            }
        }
        // The user already saw that epoch (or its key is lost): this rotation makes a new one.
    }

    if (!pending) {
        // Only the devices the service lists now: rows of devices that left stay for display but
        // never receive a key.
        const auto own = std::find_if(listed->begin(), listed->end(),
                                      [&](const Member& m) { return m.deviceId == identity->deviceId; });
        if (own == listed->end() || !_eligibleKeyRecipient(group, *own)) {
            throw ApiException("本机加密公钥尚未登记，请重新连接后重试", "request_failed");
        }
        SecretBytes key = crypto.randomKey();
        Json wrapped;
        try {
            wrapped = _wrapForMembers(group, group.keyEpoch + 1, key, *listed);
        } catch (...) {
            key.clear();
            throw;
        }
        key.clear();
        pending = Json{{"rotationId", crypto.uuidV4()},
                       {"expectedKeyEpoch", group.keyEpoch},
                       {"wrappedKeys", std::move(wrapped)}};
        // Written before the request: a retry after any interruption resends exactly this body.
        store->writeState(name, *pending);
    }
    const std::int64_t nextEpoch = integerEntry(*pending, "expectedKeyEpoch") + 1;

    _checkLive(frame, group);
    // From here the service may apply the rotation and drop the group's sockets at any moment.
    _rotationPosted = group.storageId();
    std::shared_ptr<ApiClient> poster = client;
    std::optional<Json> reply;
    for (int resends = 0; !reply; ++resends) {
        std::exception_ptr failure;
        bool superseded = false;
        bool refused = false;
        try {
            auto posting = poster->request("POST", "/v1/groups/" + group.groupId + "/rekey", *pending);
            reply = co_await posting;
        } catch (const TransportChangedException&) {
            failure = std::current_exception();
            superseded = true;
        } catch (const ApiException& error) {
            failure = std::current_exception();
            refused = isFinalRefusal(error);
        } catch (...) {
            failure = std::current_exception();
        }
        if (reply) {
            break;
        }
        if (frame.ownerGone()) {
            std::rethrow_exception(failure);
        }
        if (refused) {
            // Sending it again would be refused again and block every later rotation.
            wipeJson(*pending);
            store->deleteState(name);
            std::rethrow_exception(failure);
        }
        if (!superseded || resends >= kRotationResends) {
            std::rethrow_exception(failure);
        }
        // The connection was replaced under the request, which the service may have applied: the
        // identical body goes again once the old connection is torn down.
        const Shared<void> teardown = _teardown;
        co_await teardown;
        frame.checkOwner();
        _requireParticipation();
        poster = api;
        if (!poster || poster->server() != group.server) {
            std::rethrow_exception(failure);
        }
    }

    // Accepted: the rotation completes here whatever the connection does meanwhile (the service's
    // own notice of the new keys drops the signalling socket).
    frame.checkOwner();
    const std::int64_t replied = integerEntry(*reply, "keyEpoch");
    if (replied != 0 && replied != nextEpoch) {
        throw ApiException(kKeyEpochMoved, "request_failed");
    }
    Group made = _currentGroup(group);
    const bool adopt = made.keyEpoch < nextEpoch;
    made.keyEpoch = nextEpoch;
    std::optional<SecretBytes> key = co_await store->groupKey(made);
    frame.checkOwner();
    if (!key) {
        key = ownRotationCopy(*pending, nextEpoch, made.groupId, crypto, *identity, encryptionIdentity);
        if (!key) {
            throw FormatError("群主或本机加密身份不可用");
        }
        co_await store->saveKey(made, key->clone());
        frame.checkOwner();
    }
    wipeJson(*pending);
    store->deleteState(name);
    _acceptedKeys.insert(acceptedKeyName(made.storageId(), nextEpoch));
    if (adopt && _currentGroup(made).keyEpoch < nextEpoch) {
        store->saveGroup(made);
        if (made.server == server) {
            groups = store->groups(server);
        }
        _adoptActiveCopy(made);
        _markChanged(Change::Groups | Change::ActiveGroup);
    }

    auto loading = _loadMessages(_currentGroup(made));
    co_await loading;
    if (frame.ownerGone()) {
        co_return;
    }
    if (frame.live() && activeGroup && activeGroup->storageId() == made.storageId() && !_rtc) {
        auto connecting = _connectRtc(_currentGroup(made));
        co_await connecting;
    }
    if (!frame.ownerGone()) {
        _notify(kAllChanges);
    }
}

// A rotation whose socket drop was taken as its own and that ended without starting the peer mesh
// again (it failed, or its connection moved on) leaves the open group without one: it starts here,
// and a drop that was a real outage after all shows itself there.
void ChatController::_rotationEnded() {
    _rotationPosted.reset();
    if (std::exchange(_rotationDropTaken, false) && !_disposed && _foreground && api && activeGroup &&
        !_rtc) {
        spawn(_connectRtc(*activeGroup));
    }
}

QCoro::Task<> ChatController::grantPendingKeys() {
    const TaskFrame frame = _frame();
    if (!activeGroup) {
        co_return;
    }
    _requireParticipation();
    const Group group = *activeGroup;
    auto refreshing = _refreshMembers(group, api);
    co_await refreshing;
    if (frame.ownerGone()) {
        co_return;
    }
    auto loading = _loadMessages(_currentGroup(group));
    co_await loading;
    if (!frame.ownerGone()) {
        _notify(Change::ActiveGroup | Change::Participation | Change::Messages);
    }
}

QCoro::Task<Group> ChatController::createGroup(std::string name) {
    TaskFrame frame = _frame();
    _requireParticipation();
    const std::shared_ptr<ApiClient> client = api;
    if (!client) {
        throw ApiException("请先配置服务", "request_failed");
    }
    const std::int64_t generation = _connectionGeneration;
    const QString trimmed = QString::fromStdString(name).trimmed();
    if (!isValidGroupName(trimmed)) {
        throw FormatError("群名称需要 1～60 个字符");
    }

    Group group;
    group.groupId = crypto.uuidV4();
    group.server = client->server();
    group.name = trimmed.toStdString();
    group.ownerId = identity->deviceId;
    group.createdAt = _clock->wallMs();
    group.keyEpoch = 1;
    group.protocolVersion = kProtocolVersion;
    group.privacyEpoch = kPrivacyEpoch;
    group.minClientBuild = kClientBuild;
    frame.connection(generation).client(client);

    // Stored before the service knows the group: a group whose key was lost could never be used.
    auto saving = store->saveKey(group, crypto.randomKey());
    co_await saving;
    frame.checkOwner();
    _acceptedKeys.insert(acceptedKeyName(group.storageId(), 1));

    _checkLive(frame, group);
    auto creating =
        client->request("POST", "/v1/groups", Json{{"groupId", group.groupId}, {"name", group.name}});
    const Json reply = co_await creating;
    _checkLive(frame, group);
    const Group created = Group::fromJson(reply, client->server());
    if (created.groupId != group.groupId) {
        throw FormatError(kWrongGroupReply);
    }
    store->saveGroup(created);
    std::vector<Group> list = store->groups(client->server());
    _checkLive(frame, created);
    groups = std::move(list);
    _notify(Change::Groups);
    co_return created;
}

QCoro::Task<Group> ChatController::join(Invite invite) {
    TaskFrame frame = _frame();
    _requireParticipation();
    if (invite.keyEpoch <= 0 || invite.protocolVersion != kProtocolVersion ||
        invite.privacyEpoch != kPrivacyEpoch || invite.minClientBuild > kClientBuild) {
        throw ApiException(kOutdatedInvite, "request_failed");
    }
    if (invite.server != server) {
        throw ApiException("请先在连接设置中切换到邀请码对应的服务", "request_failed");
    }
    const std::shared_ptr<ApiClient> client = api;
    if (!client) {
        throw ApiException("请先连接服务", "request_failed");
    }
    const std::int64_t generation = _connectionGeneration;

    Group provisional;
    provisional.groupId = invite.groupId;
    provisional.server = client->server();
    provisional.name = invite.name;
    provisional.keyEpoch = invite.keyEpoch;
    provisional.protocolVersion = invite.protocolVersion;
    provisional.privacyEpoch = invite.privacyEpoch;
    provisional.minClientBuild = invite.minClientBuild;
    frame.connection(generation).client(client);

    // Compared as bytes: the same key may be written in either Base64 alphabet, padded or not.
    const SecretBytes key(unb64(invite.groupKey));
    const std::optional<SecretBytes> existing = co_await store->groupKey(provisional);
    frame.checkOwner();
    if (existing && !sameBytes(*existing, key)) {
        throw ApiException("此邀请码与本机已有群密钥不一致，已拒绝覆盖", "request_failed");
    }
    auto pending = store->savePendingKey(provisional, key.clone());
    co_await pending;
    _checkLive(frame, provisional);

    std::optional<Json> reply;
    std::exception_ptr failure;
    bool refused = false;
    try {
        auto joining = client->request(
            "POST", "/v1/groups/" + invite.groupId + "/join",
            Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", invite.keyEpoch}});
        reply = co_await joining;
    } catch (const ApiException& error) {
        failure = std::current_exception();
        refused = error.status() && *error.status() >= 400 && *error.status() <= 499;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A refusal is final; any other failure may have reached the service, and the next group
        // listing promotes the pending key if it did.
        if (refused && !frame.ownerGone()) {
            auto discarding = store->discardPendingKey(provisional);
            co_await discarding;
        }
        std::rethrow_exception(failure);
    }
    _checkLive(frame, provisional);
    const Group joined = Group::fromJson(*reply, client->server());
    if (joined.groupId != invite.groupId) {
        throw FormatError(kWrongGroupReply);
    }

    auto saving = store->saveKey(provisional, key.clone());
    co_await saving;
    frame.checkOwner();
    _acceptedKeys.insert(acceptedKeyName(provisional.storageId(), provisional.keyEpoch));
    auto discarding = store->discardPendingKey(provisional);
    co_await discarding;
    frame.checkOwner();
    store->saveGroup(joined);
    std::vector<Group> list = store->groups(client->server());
    _checkLive(frame, joined);
    groups = std::move(list);
    _notify(Change::Groups | Change::ActiveGroup | Change::Participation);
    co_return joined;
}

Invite ChatController::parseInvite(const std::string& text) const {
    return Invite::parse(text, normalizeServer);
}

QCoro::Task<Invite> ChatController::createInvite(Group group) {
    TaskFrame frame = _frame();
    _requireGroupSend(group);
    const std::shared_ptr<ApiClient> client = api;
    const std::int64_t generation = _connectionGeneration;
    frame.connection(generation).client(client);
    _checkLive(frame, group);
    const std::optional<SecretBytes> key = co_await store->groupKey(group);
    frame.checkOwner();
    if (!key) {
        throw ApiException("缺少群密钥，请重新导入邀请码", "request_failed");
    }
    const SecretBytes secret(crypto.randomBytes(32));
    const std::string inviteId = crypto.uuidV4();
    const std::int64_t expiresAt = _clock->wallMs() + kInviteLifetimeMs;
    _checkLive(frame, group);
    // Only the hash reaches the service; the secret travels in the code alone.
    const std::string secretHash = crypto.hash(secret);
    auto posting = client->request("POST", "/v1/groups/" + group.groupId + "/invites",
                                   Json{{"inviteId", inviteId},
                                        {"secretHash", secretHash},
                                        {"expiresAt", expiresAt},
                                        {"maxUses", kInviteMaxUses},
                                        {"keyEpoch", group.keyEpoch}});
    co_await posting;
    _checkLive(frame, group);
    store->addInvite(group, inviteId, expiresAt);

    Invite invite;
    invite.server = group.server;
    invite.groupId = group.groupId;
    invite.name = group.name;
    invite.inviteId = inviteId;
    invite.secret = b64(secret);
    invite.groupKey = b64(*key);
    invite.expiresAt = expiresAt;
    invite.keyEpoch = group.keyEpoch;
    invite.protocolVersion = group.protocolVersion;
    invite.privacyEpoch = group.privacyEpoch;
    invite.minClientBuild = group.minClientBuild;
    co_return invite;
}

QCoro::Task<> ChatController::revokeInvite(Group group, std::string inviteId) {
    TaskFrame frame = _frame();
    const std::shared_ptr<ApiClient> client = api;
    if (!client) {
        throw ApiException("请先连接服务", "request_failed");
    }
    frame.connection().client(client);
    _checkLive(frame, group);
    auto deleting = client->request("DELETE", "/v1/groups/" + group.groupId + "/invites/" + inviteId);
    co_await deleting;
    _checkLive(frame, group);
    store->deleteInvite(group, inviteId);
}

QCoro::Task<> ChatController::openGroup(Group group) {
    TaskFrame frame = _frame();
    const std::uint64_t opening = ++_openings;
    // closeGroup moves the group generation before it first waits: the generation taken here is
    // this opening's, and any later open or close makes this one stop.
    auto closing = closeGroup();
    frame.group();
    co_await closing;
    if (!frame.live()) {
        co_return;
    }
    const std::optional<SecretBytes> key = co_await store->groupKey(group);
    if (!frame.live()) {
        co_return;
    }
    if (key) {
        _acceptedKeys.insert(acceptedKeyName(group.storageId(), group.keyEpoch));
    }
    activeGroup = group;
    // Only a group whose networking starts below has a first synchronisation to wait for.
    awaitingFirstSync = participationAllowed();
    unseenGroupIds.erase(group.groupId);
    _markChanged(Change::Groups | Change::ActiveGroup | Change::Messages);
    members.clear();
    for (const Member& member : store->members(group)) {
        members[member.deviceId] = member;
    }
    if (!members.contains(identity->deviceId)) {
        members[identity->deviceId] = _ownMember();
    }
    std::exception_ptr loadFailure;
    try {
        auto loading = _loadMessages(group);
        co_await loading;
    } catch (...) {
        loadFailure = std::current_exception();
    }
    if (loadFailure || !frame.live()) {
        // No networking starts. Still the newest opening: the group stayed open (under a new key
        // epoch, or with a list that could not be read) or was closed, and there is no wait. A
        // newer opening owns the wait and ends it itself.
        if (!frame.closed() && _openings == opening) {
            // The opening's own changes are announced here too: with participation blocked there
            // is no wait whose end would carry them.
            const NotifyBatch batch(*this);
            _firstSyncEnded(group);
            _notify(Change::Groups | Change::ActiveGroup | Change::Messages);
        }
        if (loadFailure) {
            std::rethrow_exception(loadFailure);
        }
        co_return;
    }
    // Networking that does not start here would never end the wait.
    const NotifyBatch batch(*this);
    _notify(kAllChanges);
    if (participationAllowed()) {
        spawn(_startGroupNetworking(group), [](std::exception_ptr) {});
    } else {
        _firstSyncEnded(group);
    }
}

void ChatController::_firstSyncEnded(const Group& group) {
    if (awaitingFirstSync && activeGroup && activeGroup->storageId() == group.storageId()) {
        awaitingFirstSync = false;
        _notify(Change::Messages);
    }
}

QCoro::Task<> ChatController::_startGroupNetworking(Group group) {
    const TaskFrame frame = _frame().connection().group();
    if (!participationAllowed()) {
        _firstSyncEnded(group);
        co_return;
    }
    auto isOpen = [&]() { return activeGroup && activeGroup->storageId() == group.storageId(); };

    std::exception_ptr failure;
    try {
        auto refreshing = _refreshMembers(group, api);
        co_await refreshing;
        if (frame.closed()) {
            co_return;
        }
        if (frame.connectionMoved()) {
            _firstSyncEnded(group);
            co_return;
        }
        if (frame.groupMoved()) {
            // The refresh found a new key epoch: start over with the fresh copy.
            if (isOpen()) {
                spawn(_startGroupNetworking(*activeGroup), [](std::exception_ptr) {});
            }
            co_return;
        }
        auto syncing = syncActive();
        co_await syncing;
        if (frame.ownerGone()) {
            co_return;
        }
        auto flushing = flushOutbox(_currentGroup(group));
        co_await flushing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (frame.closed()) {
        co_return;
    }
    // A sync or flush that failed after writing rows left the list behind them: the wait ends
    // with what they stored shown.
    bool reloaded = false;
    if (_listBehind(group)) {
        try {
            auto loading = _loadMessages(group);
            co_await loading;
            reloaded = true;
        } catch (...) {
            // The list stays as it was; the next load reports what it cannot read.
        }
        if (frame.closed()) {
            co_return;
        }
    }
    {
        const NotifyBatch batch(*this);
        // Failed or never run: the page stops waiting for it either way.
        _firstSyncEnded(group);
        if (reloaded) {
            _notify(Change::Messages);
        }
        if (failure && !isQuietFailure(failure) && !frame.connectionMoved()) {
            notice = friendly(failure);
            _scheduleOutboxRetry();
            _notify(Change::Notice);
        }
    }
    if (!frame.connectionMoved() && !frame.groupMoved() && isOpen() && _foreground && !_rtc) {
        auto connecting = _connectRtc(_currentGroup(group));
        co_await connecting;
    }
}

} // namespace lumaret
