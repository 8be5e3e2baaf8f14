#include "engine/chat_controller.h"

#include "core/async/spawn.h"
#include "services/network_errors.h"

#include <algorithm>
#include <limits>

namespace lumaret {

namespace {

constexpr const char* kFloorKeys[] = {"policyRevision", "minClientBuild", "protocolVersion", "privacyEpoch"};
constexpr std::int64_t kAcceptedRefreshMs = 300000;
constexpr std::int64_t kFailedRefreshMs = 30000;

UpgradeRequiredException block(std::string message, bool retryable) {
    return UpgradeRequiredException(std::move(message), std::nullopt, retryable);
}
UpgradeRequiredException updateRequiredBlock() {
    return block("请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。", false);
}
UpgradeRequiredException notVerifiedBlock() {
    return block("参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。", true);
}
UpgradeRequiredException newerPolicyBlock() {
    return block("已收到较新的签名参与政策，正在重新验证。", true);
}
UpgradeRequiredException expiredBlock() {
    return block("参与政策已过期，请联网重新验证。本机消息和待发队列保留。", true);
}
UpgradeRequiredException verificationFailedBlock(const std::string& detail) {
    return block("无法验证当前参与政策，请联网重试。本机记录保留。" + detail, true);
}
// The policy could not be asked for at all: the user is told which address did not answer, not
// that a policy failed its check, so that a mistyped or dead service can be recognised as such.
UpgradeRequiredException unreachableBlock(const std::string& server) {
    return block("无法连接服务 " + server + "。请检查网络或服务地址，或在设置中改用其他服务。本机记录保留。",
                 true);
}

// A floor or policy entry; absent or non-integer entries count as 0. An integer beyond the signed
// range (stored as unsigned JSON) saturates instead of wrapping to a negative number, which would
// lift an update block.
std::int64_t entry(const Json& map, const char* key) {
    if (!map.is_object()) {
        return 0;
    }
    const auto found = map.find(key);
    if (found == map.end() || !found->is_number_integer()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

bool allowsThisClient(const ClientPolicy& policy) {
    return policy.minClientBuild <= kClientBuild && policy.protocolVersion == kProtocolVersion &&
           policy.privacyEpoch == kPrivacyEpoch;
}

} // namespace

bool ChatController::participationAllowed() const {
    if (_disposed || policyBlock || !_verifiedPolicy) {
        return false;
    }
    const ClientPolicy& policy = _verifiedPolicy->policy;
    // Both clocks must agree: the wall clock can be set back, the monotonic budget cannot.
    return allowsThisClient(policy) && policy.isFreshAt(_clock->wallMs()) && _policyClock &&
           _clock->monotonicMs() - *_policyClock < _policyBudgetMs;
}

bool ChatController::_floorRequiresUpdate() const {
    return entry(_policyFloor, "minClientBuild") > kClientBuild ||
           entry(_policyFloor, "protocolVersion") > kProtocolVersion ||
           entry(_policyFloor, "privacyEpoch") > kPrivacyEpoch;
}

void ChatController::_requireParticipation() {
    if (_disposed) {
        throw StateError(kClosed);
    }
    if (participationAllowed()) {
        return;
    }
    const UpgradeRequiredException refusal =
        policyBlock ? *policyBlock : (_floorRequiresUpdate() ? updateRequiredBlock() : notVerifiedBlock());
    _enterPolicyBlock(refusal);
    throw refusal;
}

void ChatController::_enterPolicyBlock(const UpgradeRequiredException& refusal) {
    if (_disposed) {
        return;
    }
    // One step: the network teardown inside says its part in this step's one notification.
    const NotifyBatch batch(*this);
    const bool kindChanged = !policyBlock || policyBlock->retryable() != refusal.retryable();
    policyBlock = refusal;
    if (api) {
        api->blockParticipation(refusal);
    }
    if (kindChanged) {
        viewingLocalHistory = false;
        _invalidateNetwork();
        _reconnectRequested = false; // a blocked client does not reconnect
        _policyExpiryTimer.reset();
    }
    online = false;
    notice = refusal.message();
    _notify(Change::Participation | Change::Connection | Change::Notice | Change::Peers);
}

QCoro::Task<> ChatController::refreshPolicy() {
    if (_disposed || !api) {
        co_return;
    }
    // A refresh started before the connection moved on (new client, invalidation, block of another
    // kind) ends without verifying anything: callers get a run of their own instead of that one.
    if (!_policyRefresh || _policyRefreshGeneration != _connectionGeneration) {
        _policyRefreshGeneration = _connectionGeneration;
        _policyRefresh.reset();
        Shared<void> run(_runPolicyRefresh());
        if (run.isDone()) {
            co_return;
        }
        _policyRefresh = run;
    }
    const Shared<void> running = *_policyRefresh;
    co_await running;
}

QCoro::Task<> ChatController::_runPolicyRefresh() {
    const TaskFrame frame = _frame();
    const std::uint64_t id = ++_policyRefreshId;
    co_await _refreshPolicy();
    if (!frame.ownerGone() && _policyRefreshId == id) {
        _policyRefresh.reset();
    }
}

QCoro::Task<> ChatController::_refreshPolicy() {
    TaskFrame frame = _frame();
    const std::shared_ptr<ApiClient> client = api;
    frame.connection().client(client);
    // This run's number: a newer run may start while this one waits, and only the newest one
    // ends the "checking" state.
    const std::uint64_t run = _policyRefreshId;
    const bool wasBlocked = policyBlock.has_value() || !_verifiedPolicy;
    policyRefreshing = true;
    _notify(Change::Participation);
    auto stale = [&]() { return !frame.live(); };
    auto endQuietly = [&]() {
        if (!frame.closed()) {
            policyRefreshing = policyRefreshing && _policyRefreshId != run;
            _notify(Change::Participation);
        }
    };

    std::exception_ptr failure;
    try {
        const Shared<void> teardown = _teardown;
        co_await teardown;
        if (stale()) {
            endQuietly();
            co_return;
        }
        const Json wire = co_await client->fetchClientPolicy();
        if (stale()) {
            endQuietly();
            co_return;
        }
        SignedPolicy verified = SignedPolicy::verify(wire, crypto, _policyKey);
        const Json offered = verified.policy.toJson();
        if (_demandedFloor) {
            for (const char* key : kFloorKeys) {
                const auto demanded = _demandedFloor->find(key);
                if (demanded != _demandedFloor->end() && demanded->is_number_integer() &&
                    entry(offered, key) < demanded->get<std::int64_t>()) {
                    throw FormatError("服务要求的更新尚未在签名政策中确认，请稍后重试");
                }
            }
        }
        for (const char* key : kFloorKeys) {
            if (entry(offered, key) < entry(_policyFloor, key)) {
                throw FormatError("服务返回了已被替代的参与政策");
            }
        }
        _policyFloor = store->mergePolicyFloor(offered);
        for (const char* key : kFloorKeys) {
            if (entry(offered, key) < entry(_policyFloor, key)) {
                throw FormatError("参与政策已被较新政策替代");
            }
        }

        _verifiedPolicy = verified;
        _policyBudgetMs = verified.policy.expiresAt - _clock->wallMs();
        _policyClock = _clock->monotonicMs();
        _policyExpiryTimer.reset();
        _policyRefreshTimer.reset();
        // The signed policy met what the unsigned 426 reply demanded: that demand is settled.
        _demandedFloor.reset();

        if (!allowsThisClient(verified.policy)) {
            _enterPolicyBlock(updateRequiredBlock());
            policyRefreshing = policyRefreshing && _policyRefreshId != run;
            _notify(Change::Participation);
            co_return;
        }
        if (_policyBudgetMs < 1) {
            throw FormatError("参与政策已经过期");
        }
        policyBlock.reset();
        viewingLocalHistory = false;
        client->acceptVerifiedPolicy();
        _policyExpiryTimer = _timers->singleShot(_policyBudgetMs, [this, guard = _life.guard()]() {
            if (!guard || _disposed) {
                return;
            }
            ChatController* self = this; // this timer is cancelled (and its lambda freed) below
            self->_enterPolicyBlock(expiredBlock());
            spawn(self->refreshPolicy());
        });
        _armPolicyRefresh(kAcceptedRefreshMs);
        if (wasBlocked && !_reconnectDrain) {
            spawn(reconnect());
        }
        policyRefreshing = policyRefreshing && _policyRefreshId != run;
        _notify(Change::Participation);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (stale()) {
        endQuietly();
        co_return;
    }
    bool formatFailure = false;
    bool unreachable = false;
    std::string detail;
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& error) {
        formatFailure = true;
        detail = error.message();
    } catch (const NetworkError&) {
        unreachable = true;
    } catch (const TimeoutError&) {
        unreachable = true;
    } catch (...) {
    }
    // A network failure while a valid policy is held blocks nothing; it is only retried.
    if (formatFailure || !participationAllowed()) {
        _enterPolicyBlock(_floorRequiresUpdate() ? updateRequiredBlock()
                          : unreachable          ? unreachableBlock(server)
                                                 : verificationFailedBlock(detail));
    }
    _armPolicyRefresh(kFailedRefreshMs);
    policyRefreshing = policyRefreshing && _policyRefreshId != run;
    _notify(Change::Participation);
}

void ChatController::_armPolicyRefresh(std::int64_t delayMs) {
    _policyRefreshTimer = _timers->singleShot(delayMs, [this, guard = _life.guard()]() {
        if (guard && !_disposed) {
            spawn(refreshPolicy());
        }
    });
}

void ChatController::_onUpgradeRequired(const UpgradeRequiredException& error) {
    if (_disposed) {
        return;
    }
    _demandedFloor = error.policy();
    _enterPolicyBlock(error);
    spawn(refreshPolicy());
}

void ChatController::_observePeerPolicy(const ClientPolicy& policy) {
    if (_disposed) {
        return;
    }
    const std::int64_t revision = entry(_policyFloor, "policyRevision");
    // An older revision than the stored floor is stale (replayed or from an outdated peer): taking
    // its other fields into the floor could raise it past every current policy for good.
    if (policy.policyRevision < revision || (revision >= policy.policyRevision && allowsThisClient(policy))) {
        return;
    }
    const Json offered = policy.toJson();
    for (const char* key : kFloorKeys) {
        _policyFloor[key] = std::max(entry(_policyFloor, key), entry(offered, key));
    }
    _enterPolicyBlock(newerPolicyBlock());
    try {
        store->mergePolicyFloor(_policyFloor);
    } catch (...) {
        // The raised floor stays in memory and the block holds; storing it again is not urgent.
    }
    spawn(refreshPolicy());
}

QCoro::Task<ParticipationTicket>
ChatController::_fetchOwnTicket(Group group, std::shared_ptr<ApiClient> client, std::int64_t generation) {
    TaskFrame frame = _frame();
    frame.connection(generation).client(client);
    _requireGroupSend(group);
    const Json reply = co_await client->request("GET", "/v1/groups/" + group.groupId + "/participation");
    _checkLive(frame, group);
    TicketVerifyOptions options;
    if (encryptionIdentity) {
        options.expectedEncryptionPublicKey = encryptionIdentity->encryptionPublicKey;
    }
    options.policyKey = _policyKey;
    ParticipationTicket ticket = ParticipationTicket::verify(reply, crypto, identity->deviceId, group.groupId,
                                                             group.keyEpoch, identity->publicKey, options);
    _checkLive(frame, group);
    _observePeerPolicy(ticket.policy);
    _requireGroupSend(group);
    co_return ticket;
}

void ChatController::_requireGroupSend(const Group& group) {
    _requireParticipation();
    if (!canSendToGroup(group)) {
        throw ApiException("本群需要群主更新群密钥后才能继续发送；原有记录保留。",
                           "group_key_upgrade_required");
    }
}

void ChatController::viewLocalHistory() {
    if (_disposed) {
        return;
    }
    viewingLocalHistory = true;
    _notify(Change::Participation);
}

void ChatController::showParticipationGate() {
    if (_disposed) {
        return;
    }
    viewingLocalHistory = false;
    _notify(Change::Participation);
}

} // namespace lumaret
