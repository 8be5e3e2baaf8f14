#pragma once

#include "engine/app_lifecycle.h"
#include "engine/opened_payload_cache.h"
#include "engine/payload_opener.h"
#include "engine/peer_session.h"
#include "engine/shown_list.h"
#include "engine/task_frame.h"
#include "mesh/connection_report.h"

#include "core/alias_rotation_state.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/frame_budget.h"
#include "core/async/life_token.h"
#include "core/async/serial_chain.h"
#include "core/async/shared.h"
#include "core/async/timer_factory.h"
#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/errors.h"
#include "core/invite.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/reaction_event.h"
#include "core/records.h"
#include "core/signed_policy.h"
#include "services/api_client.h"
#include "services/default_connection.h"
#include "services/local_store.h"
#include "services/messenger.h"
#include "services/push_service.h"
#include "services/secure_store.h"
#include "services/system_network_monitor.h"
#include "voice/media_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumaret {

// What a controller is built on. Every member left empty takes the real platform part; tests put
// fakes in (clocks, timers, keychain, network monitor, lifecycle, peer mesh, service options).
struct ChatControllerOptions {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<TimerFactory> timers;
    // Any 32-bit value; the retry jitter takes it modulo 1000.
    std::function<std::uint32_t()> random;
    std::shared_ptr<SecureStore> secureStore;
    std::string databaseDirectory;
    std::string mediaFolder;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::shared_ptr<AppLifecycle> lifecycle;
    PeerSessionFactory peerSessionFactory;
    std::optional<DefaultConnection> defaultConnection;
    // Extra settings for every service client (its HTTP client, proxy resolver, transport
    // selector); clock, timers and access code are filled in by the controller.
    std::function<ApiClientOptions(const std::string& server)> apiOptions;
    std::string policyKey = std::string(kBuiltInPolicyKey);
};

// The single application model: every screen reads its public fields and calls its operations.
// One class whose operations live in one source file per share (start-up, participation,
// reconnection, groups, sync, send, peers). Everything runs on the main event loop.
class ChatController : public QObject {
    Q_OBJECT

public:
    // The failure of work that finds the controller disposed.
    static constexpr const char* kClosed = "Controller closed";
    // A group name is taken once trimmed, from 1 to this many UTF-16 units.
    static constexpr int kMaxGroupNameLength = 60;
    static bool isValidGroupName(const QString& name) {
        const QString trimmed = name.trimmed();
        return !trimmed.isEmpty() && trimmed.size() <= kMaxGroupNameLength;
    }

    // What a change notification says has changed; listeners re-read only the fields of the
    // kinds they show.
    enum class Change : std::uint32_t {
        Connection = 1U << 0,    // online, server, registrationCode, api
        Participation = 1U << 1, // initialized, configuring(), policyBlock, policyRefreshing,
                                 // viewingLocalHistory, participationAllowed(), canSendToGroup()
        Groups = 1U << 2,        // groups and their records, unseenGroupIds, pendingNotificationGroupId
        ActiveGroup = 1U << 3,   // activeGroup, its members, isOwner(), the keys accepted for it
        Messages = 1U << 4,      // messages, awaitingFirstSync, quarantinedCount
        Notice = 1U << 5,        // notice
        Identity = 1U << 6,      // identity, encryptionIdentity, displayName, aliasRotation
        Peers = 1U << 7,         // connectionReport
        Push = 1U << 8,          // push's own state (the last kind: kAllChanges ends with it)
    };
    Q_DECLARE_FLAGS(Changes, Change)
    Q_FLAG(Changes)
    // Every kind: for a listener's first read, and for a step that cannot tell what it changed.
    static constexpr Changes kAllChanges =
        Changes::fromInt((static_cast<std::uint32_t>(Change::Push) << 1) - 1);

    // Raised when an awaited step finds that its connection, client or open group moved on.
    using ConnectionChanged = lumaret::ConnectionChanged;

    // Restored or entered connection settings.
    struct SavedConnection {
        std::string server;
        std::string code;
    };

    explicit ChatController(ChatControllerOptions options = {});
    ~ChatController() override;
    ChatController(const ChatController&) = delete;
    ChatController& operator=(const ChatController&) = delete;

    // --- public state (written only by the controller)
    std::unique_ptr<PushService> push;
    std::unique_ptr<LocalStore> store;
    CryptoService crypto;
    std::unique_ptr<MediaService> media;
    std::shared_ptr<const Identity> identity;
    std::optional<EncryptionIdentity> encryptionIdentity;
    std::optional<UpgradeRequiredException> policyBlock;
    bool viewingLocalHistory = false;
    bool policyRefreshing = false;
    std::string server;
    std::string displayName;
    std::string registrationCode;
    bool initialized = false;
    bool online = false;
    std::optional<std::string> notice;
    std::vector<Group> groups;
    std::optional<Group> activeGroup;
    // The open group's first synchronisation since it was opened has not ended: its history may
    // still be on the way, so no messages does not yet mean an empty group.
    bool awaitingFirstSync = false;
    std::vector<ChatMessage> messages;
    int quarantinedCount = 0;
    std::optional<std::string> pendingNotificationGroupId;
    std::set<std::string> unseenGroupIds;
    std::map<std::string, Member> members;
    ConnectionReport connectionReport;
    std::optional<AliasRotationState> aliasRotation;
    std::shared_ptr<ApiClient> api;

    // --- start-up and core
    QCoro::Task<> initialize();
    void dispose();
    QCoro::Task<> configure(std::string server, std::string code);
    QCoro::Task<> closeGroup();
    void clearError();
    void consumeNotification(const std::string& groupId);
    QCoro::Task<> handlePushHint(std::string groupId, bool notify);
    static std::string friendly(std::exception_ptr failure);
    bool configured() const { return !server.empty() && !displayName.empty(); }
    // A save of connection settings is running: the new service's policy is not judged yet.
    bool configuring() const { return _configureRuns > 0; }
    std::string suggestedServer() const;
    // The build's own service and access code.
    const DefaultConnection& builtInConnection() const { return _defaultConnection; }
    bool disposed() const { return _disposed; }
    // Where the controller hears of the application's lifecycle; screens observe the same source.
    // Null when the controller was built without one.
    const std::shared_ptr<AppLifecycle>& lifecycle() const { return _lifecycle; }

    // --- participation gate
    bool participationAllowed() const;
    QCoro::Task<> refreshPolicy();
    void viewLocalHistory();
    void showParticipationGate();

    // --- reconnection
    QCoro::Task<> reconnect();
    QCoro::Task<> retryConnection();
    void lifecycleChanged(LifecycleState state);

    // --- groups, members, keys and invitations
    QCoro::Task<> refreshGroups(std::shared_ptr<ApiClient> client = nullptr);
    QCoro::Task<> rekeyActiveGroup();
    QCoro::Task<> grantPendingKeys();
    QCoro::Task<Group> createGroup(std::string name);
    QCoro::Task<Group> join(Invite invite);
    Invite parseInvite(const std::string& text) const;
    QCoro::Task<Invite> createInvite(Group group);
    QCoro::Task<> revokeInvite(Group group, std::string inviteId);
    QCoro::Task<> openGroup(Group group);
    bool isOwner() const;

    // --- sync, outbox and display
    bool canSendToGroup(const Group& group) const;
    QCoro::Task<> syncActive();
    QCoro::Task<> flushOutbox(Group group);
    // The decrypted WAV bytes of a voice message of the open group; the caller owns them.
    QCoro::Task<SecretBytes> loadVoice(ChatMessage message);

    // --- sending and temporary IDs
    QCoro::Task<> send(std::string text);
    QCoro::Task<> sendVoice(ByteView wav);
    QCoro::Task<> toggleReaction(std::string targetMessageId, std::string emoji);
    QCoro::Task<> setAliasRotationLimit(std::int64_t limit);

    // Coroutines of this controller that have not ended yet (tests check that all end).
    std::int64_t runningTasks() const { return *_taskCount; }

Q_SIGNALS:
    // Listeners are told synchronously; nothing is emitted after dispose. A synchronous step that
    // changes several things emits once, with every kind it changed.
    void changed(lumaret::ChatController::Changes kinds);

private:
    // Tests look inside through this (defined in the tests only).
    friend struct ChatControllerProbe;

    // --- helpers shared by every share
    Group _currentGroup(const Group& group) const;
    // Tells listeners of `kinds` now, or at the end of the enclosing batch.
    void _notify(Changes kinds);
    // Records a change whose notification comes later in the same task: the next notification,
    // whatever its own kinds, carries these too, so no listener keeps a stale copy.
    void _markChanged(Changes kinds) { _unsaidChanges |= kinds; }
    // Merges the notifications of one synchronous step into one. Never held across an await:
    // listeners would then miss changes until the await ended.
    class NotifyBatch {
    public:
        explicit NotifyBatch(ChatController& owner) : _owner(owner) { ++_owner._batchDepth; }
        ~NotifyBatch();
        NotifyBatch(const NotifyBatch&) = delete;
        NotifyBatch& operator=(const NotifyBatch&) = delete;

    private:
        ChatController& _owner;
    };
    // Opens the frame every coroutine of the controller starts with (see TaskFrame).
    TaskFrame _frame() const { return TaskFrame(_frameState, _life.guard(), kClosed); }

    // --- start-up
    // Decides the connection from what start-up read; writes nothing. `isDefault` tells that the
    // result is the build's default connection, still to be saved.
    std::optional<SavedConnection> _restoreConnection(bool hasHistory,
                                                      const std::optional<std::string>& legacyCode,
                                                      const std::optional<std::string>& legacyServer,
                                                      const std::optional<std::string>& settingsText,
                                                      bool& isDefault) const;
    QCoro::Task<> _startUp();
    QCoro::Task<> _completeStart();
    QCoro::Task<> _startPush();
    void _setApi();
    QCoro::Task<> _writeConnectionSettings(std::string server, std::string code);

    // --- participation gate
    bool _floorRequiresUpdate() const;
    void _requireParticipation();
    void _enterPolicyBlock(const UpgradeRequiredException& block);
    QCoro::Task<> _refreshPolicy();
    QCoro::Task<> _runPolicyRefresh();
    void _onUpgradeRequired(const UpgradeRequiredException& error);
    void _observePeerPolicy(const ClientPolicy& policy);
    QCoro::Task<ParticipationTicket> _fetchOwnTicket(Group group, std::shared_ptr<ApiClient> client,
                                                     std::int64_t generation);
    void _requireGroupSend(const Group& group);
    void _armPolicyRefresh(std::int64_t delayMs);

    // --- reconnection
    QCoro::Task<> _drainReconnects();
    QCoro::Task<> _reconnectPass();
    QCoro::Task<> _runReconnectLoop(std::uint64_t loopId);
    void _invalidateNetwork();
    QCoro::Task<> _teardownStep(Shared<void> previous, std::optional<PeerSession> rtc,
                                std::shared_ptr<ApiClient> client, std::int64_t generation);
    void _scheduleOutboxRetry();
    void _cancelMediaRetries();
    void _startNetworkMonitoring();
    void _onNetworkChange(NetworkPathChange change);
    void _onNetworkSettled(bool available);
    QCoro::Task<> _checkNetworkHealth();
    QCoro::Task<> _ensureEncryptionIdentity();

    // --- groups, members, keys and invitations
    QCoro::Task<> _refreshMembers(Group group, std::shared_ptr<ApiClient> client);
    // The member listing the refresh stored; none when a refresh that overlapped it had already
    // adopted a newer key epoch (this reply is then late and nothing of it is stored).
    QCoro::Task<std::optional<std::vector<Member>>> _refreshMemberList(Group group,
                                                                       std::shared_ptr<ApiClient> client);
    QCoro::Task<> _syncGroupKey(Group group, std::vector<Member> members, std::shared_ptr<ApiClient> client,
                                std::int64_t generation);
    QCoro::Task<> _acquireGroupKey(Group group, std::vector<Member> members,
                                   std::shared_ptr<ApiClient> client, std::int64_t generation);
    Json _wrapForMembers(const Group& group, std::int64_t epoch, ByteView key,
                         const std::vector<Member>& members) const;
    bool _eligibleKeyRecipient(const Group& group, const Member& member) const;
    QCoro::Task<> _rekeyGroup(Group group);
    void _rotationEnded();
    QCoro::Task<> _startGroupNetworking(Group group);
    // Ends the open group's wait for its first synchronisation, however it ended.
    void _firstSyncEnded(const Group& group);
    Member _ownMember() const;
    void _adoptActiveCopy(const Group& fresh);
    // Throws ConnectionChanged unless the frame (bound to a connection and client) is live and its
    // client serves `group`; a participation block is raised first.
    void _checkLive(const TaskFrame& frame, const Group& group);

    // --- sync, outbox and display
    // Device ID -> public key of the group's stored members, with the own device when asked.
    std::map<std::string, std::string> _verificationKeys(const Group& group, bool withOwn);
    QCoro::Task<> _runSync(Group group, std::string key, std::int64_t generation);
    void _scheduleSync();
    QCoro::Task<> _runScheduledSync(std::int64_t generation);
    QCoro::Task<> _syncGroup(Group group);
    // Classifies, verifies, opens and stores one fetched page after `cursor`: the page's next
    // cursor and whether the relay has more. `keys` and `groupKeys` carry over between pages.
    QCoro::Task<std::pair<std::int64_t, bool>>
    _applySyncPage(Group group, std::shared_ptr<ApiClient> client, std::int64_t generation,
                   std::int64_t cursor, Json reply, std::map<std::string, std::string>& keys,
                   std::map<std::int64_t, std::optional<SecretBytes>>& groupKeys);
    QCoro::Task<> _runFlush(Group group, std::string key, std::int64_t generation);
    QCoro::Task<> _flush(Group group);
    void _scheduleMediaRetry(Group group, std::shared_ptr<ApiClient> client, std::int64_t generation);
    QCoro::Task<> _loadMessages(Group group);
    // One display load, written to `messages` only while it is the newest (`sequence`).
    QCoro::Task<> _runLoad(Group group, std::int64_t sequence);
    // Calls off the worker chunks of the running display load, if any (a newer load, a closed
    // group, a new key epoch or a closed controller has no use for them).
    void _cancelLoad();
    // Adds a text that arrived from a peer, whose decrypted payload is `payload` and whose row was
    // just stored when the group's rows stood at `rowsBefore`, to the end of the list the last load
    // built, as a reload would show it; false (nothing changed) when only a reload can tell.
    bool _appendArrival(const Group& group, const Envelope& envelope, const std::string& senderKey,
                        const Json& payload, std::uint64_t rowsBefore);
    // After a sync page was stored onto a current list: when the only rows it wrote are peers'
    // rows the list shows, now stored under sequence numbers that keep them where they stand, marks
    // them stored in the list as a reload would show them; false (nothing changed) otherwise.
    // `before` holds the page's rows as they were just before the page was stored.
    bool _confirmShownRows(const Group& group, const std::vector<std::string>& pageIds,
                           const std::map<std::string, MessageRow>& before);
    // The open group's list was built but the rows have changed since (or its key epoch has).
    bool _listBehind(const Group& group);
    // The open group's list was built and nothing has written its rows since: a step that wrote
    // nothing has no reason to read them again.
    bool _listCurrent(const Group& group);
    QCoro::Task<> _publishQueued(Group group, Envelope envelope);
    // The display reload after a queued send; a failure only becomes a notice.
    QCoro::Task<> _showQueued(Group group);

    // --- sending and temporary IDs
    template <class T> QCoro::Task<T> _serializeSend(std::function<QCoro::Task<T>()> action) {
        return _sendChain.run<T>(std::move(action));
    }
    struct SendStart {
        std::string expectedState; // the sealed temporary-ID state the send must swap out
        std::optional<SecretBytes> key;
    };
    QCoro::Task<SendStart> _startSend(Group group);
    QCoro::Task<> _send(Group group, std::string text);
    QCoro::Task<> _sendVoice(Group group, std::shared_ptr<SecretBytes> wav);
    QCoro::Task<> _toggleReaction(Group group, std::string targetMessageId, std::string emoji);
    QCoro::Task<> _setAliasRotationLimit(std::int64_t limit);
    QCoro::Task<std::string> _restoreAliasState(std::optional<bool> hasHistory = std::nullopt);
    // The state a first restore creates: the older installation's name when it is a valid
    // temporary ID and there is no history, else a new ID.
    AliasRotationState _freshAliasState(const std::optional<std::string>& legacyName, bool hasHistory) const;
    // Stores the state a refused start showed, once the database is open.
    void _storeHeldAlias();
    void _applyAliasState(const AliasRotationState& state);
    QCoro::Task<> _markAliasRestored();

    // --- peer session wiring
    QCoro::Task<> _connectRtc(Group group);
    // Stops a session taken out of `_rtc`; the next `_connectRtc` waits for this and earlier stops.
    void _retirePeerSession(std::optional<PeerSession> session);
    QCoro::Task<> _receiveP2p(Group group, Envelope envelope);
    void _connectionLost();
    RtcSessionCallbacks _peerCallbacks(const Group& group, const std::shared_ptr<ApiClient>& client,
                                       std::int64_t generation,
                                       const std::shared_ptr<std::weak_ptr<RtcSession>>& self);

    // --- private state
    std::optional<SignedPolicy> _verifiedPolicy;
    Json _policyFloor = Json::object();
    std::optional<std::int64_t> _policyClock; // monotonic start of the accepted policy's budget
    std::int64_t _policyBudgetMs = 0;
    std::unique_ptr<Timer> _policyRefreshTimer;
    std::unique_ptr<Timer> _policyExpiryTimer;
    std::optional<Shared<void>> _policyRefresh;
    std::uint64_t _policyRefreshId = 0;
    std::int64_t _policyRefreshGeneration = -1; // connection generation the running refresh started at
    std::optional<Json> _demandedFloor;
    std::set<std::string> _acceptedKeys;
    bool _disposed = false;
    int _batchDepth = 0;
    Changes _pendingChanges;
    Changes _unsaidChanges;
    bool _foreground = true;
    std::optional<PeerSession> _rtc;
    // The stop of the last session `_connectRtc` replaced; the next session waits for it.
    std::optional<Shared<void>> _rtcStopping;
    std::unique_ptr<Timer> _syncTimer;
    std::unique_ptr<Timer> _retryTimer;
    std::unique_ptr<Timer> _networkDebounce;
    std::unique_ptr<Timer> _healthTimer;
    std::optional<EventSubscription> _networkSubscription;
    bool _networkEventSeen = false;
    bool _healthCheckRunning = false;
    std::int64_t _connectionGeneration = 0;
    std::int64_t _groupGeneration = 0;
    std::int64_t _rtcGeneration = 0;
    std::int64_t _loadSequence = 0;
    // Openings of a group started so far: the newest one owns `awaitingFirstSync`.
    std::uint64_t _openings = 0;
    Shared<void> _teardown;
    std::optional<Shared<void>> _reconnectDrain;
    std::uint64_t _reconnectLoopId = 0;
    bool _reconnectRequested = false;
    int _backoffSeconds = 2;
    std::map<std::string, Shared<void>> _syncs;
    std::map<std::string, Shared<void>> _flushes;
    std::set<std::string> _syncRerun;
    std::set<std::string> _flushRerun;
    std::map<std::string, std::unique_ptr<Timer>> _mediaRetryTimers;
    std::map<std::string, std::int64_t> _mediaRetryDelayMs;
    std::map<std::string, Shared<void>> _keySyncs;
    std::optional<Shared<void>> _rekey;
    // The group whose rotation this device has posted and not yet finished. The service's notice of
    // the new keys drops every signalling socket of the group, ours included: such a drop is the
    // rotation's own doing, and `_rotationDropTaken` records that one was taken as such.
    std::optional<std::string> _rotationPosted;
    bool _rotationDropTaken = false;
    std::vector<std::string> _recentPeerMessageIds;
    SerialChain _sendChain;
    bool _aliasRestored = false;
    // Start-up writes still to do: set when the identities are made, cleared once the database is
    // open and the seeds stored (deferred to `configure` when the saved connection was refused).
    struct PendingStart {
        bool writeIdentitySeed = false;
        bool writeEncryptionSeed = false;
        // While a refused start waits for working settings: the temporary-ID state the screens
        // show (the stored one, or the one the first save will create) with any rotation choice
        // made meanwhile, and the sealed state the database held when the start looked.
        std::optional<AliasRotationState> heldAlias;
        std::optional<std::string> sealedAlias;
    };
    std::optional<PendingStart> _pendingStart;
    // Opened payloads of stored rows, kept per group across closing and reopening, and the worker
    // threads that open the rows not kept.
    OpenedPayloadCache _openedPayloads;
    PayloadOpener _opener;
    std::optional<Completion> _latestLoad; // the end of the newest display load
    // What the list in `messages` was built from while the newest load is the one that built it:
    // always the open group's list of this opening (a load starting, the group closed or opened
    // again and dispose forget it).
    ShownList _shown;
    std::optional<LifecycleState> _lifecycleState; // last reported; none until the shell reports
    // The worker chunks of the newest display load, and how long a load may hold the event loop
    // between yields.
    std::optional<PayloadOpener::Load> _loadWork;
    std::chrono::nanoseconds _loadSlice = FrameBudget::kSlice;

    // --- injected parts and liveness
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;
    std::function<std::uint32_t()> _random;
    std::shared_ptr<NetworkMonitor> _networkMonitor;
    std::shared_ptr<AppLifecycle> _lifecycle;
    QMetaObject::Connection _lifecycleConnection;
    PeerSessionFactory _peerSessionFactory;
    int _configureRuns = 0;
    DefaultConnection _defaultConnection;
    std::function<ApiClientOptions(const std::string&)> _apiOptions;
    std::string _policyKey;
    LifeToken _life;
    std::shared_ptr<std::int64_t> _taskCount = std::make_shared<std::int64_t>(0);

    // What every task frame watches; points into this controller.
    const TaskFrameState _frameState{_taskCount,        &_disposed, &_connectionGeneration,
                                     &_groupGeneration, &api,       &_rtcGeneration};
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ChatController::Changes)

} // namespace lumaret
