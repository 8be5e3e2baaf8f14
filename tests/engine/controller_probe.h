#pragma once

#include "engine/chat_controller.h"

#include "support/run_task.h"

#include <QCoro/QCoroTask>

#include <map>
#include <optional>

namespace lumaret {

// The tests' view of the controller's private state.
struct ChatControllerProbe {
    static bool retryPending(const ChatController& c) { return c._retryTimer && c._retryTimer->active(); }
    static bool debouncePending(const ChatController& c) {
        return c._networkDebounce && c._networkDebounce->active();
    }
    static bool reconnecting(const ChatController& c) { return c._reconnectDrain.has_value(); }
    // Nothing of the controller's own is waiting on the network: no sync, flush or reconnect pass.
    static bool networkIdle(const ChatController& c) {
        return c._syncs.empty() && c._flushes.empty() && !c._reconnectDrain.has_value();
    }
    static std::int64_t connectionGeneration(const ChatController& c) { return c._connectionGeneration; }
    static const Json& policyFloor(const ChatController& c) { return c._policyFloor; }
    static void stopHealthTimer(ChatController& c) { c._healthTimer.reset(); }
    static QCoro::Task<> checkHealth(ChatController& c) { return c._checkNetworkHealth(); }
    static void observePeerPolicy(ChatController& c, const ClientPolicy& p) { c._observePeerPolicy(p); }
    static void setSignalingConnected(ChatController& c, bool connected) {
        c.connectionReport.signalingConnected = connected;
    }
    static void requireParticipation(ChatController& c) { c._requireParticipation(); }
    static void dropExpiryTimer(ChatController& c) { c._policyExpiryTimer.reset(); }
    // Stands in for the groups share, which is not built yet: the group is listed and its key held.
    static void holdGroupKey(ChatController& c, const Group& group) {
        c.groups.push_back(group);
        c._acceptedKeys.insert(acceptedKeyName(group.storageId(), group.keyEpoch));
    }
    static void setPeerSession(ChatController& c, PeerSession session) { c._rtc = std::move(session); }
    static bool hasPeerSession(const ChatController& c) { return c._rtc.has_value(); }
    static QCoro::Task<> connectRtc(ChatController& c, Group group) {
        return c._connectRtc(std::move(group));
    }
    static int backoffSeconds(const ChatController& c) { return c._backoffSeconds; }
    static std::vector<std::string>& recentPeerMessageIds(ChatController& c) {
        return c._recentPeerMessageIds;
    }
    static QCoro::Task<> refreshMembers(ChatController& c, const Group& group) {
        return c._refreshMembers(group, c.api);
    }
    static bool keyAccepted(const ChatController& c, const Group& group) {
        return c._acceptedKeys.contains(acceptedKeyName(group.storageId(), group.keyEpoch));
    }
    // The wait of the group's next media retry, none when it starts over at 30 s.
    static std::optional<std::int64_t> mediaRetryDelayMs(const ChatController& c, const Group& group) {
        const auto found = c._mediaRetryDelayMs.find(group.storageId());
        return found != c._mediaRetryDelayMs.end() ? std::optional<std::int64_t>(found->second)
                                                   : std::nullopt;
    }
    static void scheduleSync(ChatController& c) { c._scheduleSync(); }
    static bool mediaRetryPending(const ChatController& c, const Group& group) {
        const auto found = c._mediaRetryTimers.find(group.storageId());
        return found != c._mediaRetryTimers.end() && found->second && found->second->active();
    }
    static QCoro::Task<ParticipationTicket> fetchTicket(ChatController& c, const Group& group) {
        return c._fetchOwnTicket(group, c.api, c._connectionGeneration);
    }
    static QCoro::Task<> loadMessages(ChatController& c, const Group& group) {
        return c._loadMessages(group);
    }
    static std::int64_t loadsStarted(const ChatController& c) { return c._loadSequence; }
    // The list in `messages` is one the newest load built (and shortcuts kept up to date since).
    static bool listBuilt(const ChatController& c) { return c._shown.isBuilt(); }
    // How long a display load may hold the event loop before it yields; none: at every look.
    static void setLoadSlice(ChatController& c, std::chrono::nanoseconds slice) { c._loadSlice = slice; }
    static bool flushRunning(const ChatController& c) { return !c._flushes.empty(); }

    // For the benchmarks.
    // One envelope as the open group's peer session hands it on.
    static QCoro::Task<> receiveP2p(ChatController& c, const Group& group, Envelope envelope) {
        return c._receiveP2p(group, std::move(envelope));
    }
    // Forgets one opened payload, as if its row had just arrived.
    static bool forgetPayload(ChatController& c, const Group& group, const std::string& messageId) {
        const auto payloads = c._openedPayloads.find(group.storageId());
        return payloads && payloads->erase(messageId);
    }
    // Forgets every opened payload, as if the program had just started.
    static void forgetPayloads(ChatController& c) { c._openedPayloads = OpenedPayloadCache(); }
    static std::size_t openedPayloads(const ChatController& c, const Group& group) {
        const auto payloads = c._openedPayloads.find(group.storageId());
        return payloads ? payloads->size() : 0;
    }
    // One fetched page handled as a sync handles it, with the verification keys and group-key
    // cache a sync builds before its first page.
    static std::pair<std::int64_t, bool> applySyncPage(ChatController& c, const Group& group,
                                                       std::int64_t cursor, Json reply) {
        std::map<std::string, std::string> keys = c._verificationKeys(group, true);
        std::map<std::int64_t, std::optional<SecretBytes>> groupKeys;
        return test::runTask(c._applySyncPage(group, c.api, c._connectionGeneration, cursor, std::move(reply),
                                              keys, groupKeys),
                             60000);
    }
    // Takes a policy as the participation gate would after verifying it.
    static void acceptPolicy(ChatController& c, const SignedPolicy& policy) {
        c._verifiedPolicy = policy;
        c._policyBudgetMs = policy.policy.expiresAt - c._clock->wallMs();
        c._policyClock = c._clock->monotonicMs();
    }
};

} // namespace lumaret
