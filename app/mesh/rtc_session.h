#pragma once

#include "core/async/clock.h"
#include "core/async/serial_chain.h"
#include "core/async/shared.h"
#include "core/async/single_flight.h"
#include "core/async/timer_factory.h"
#include "core/client_policy.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/records.h"
#include "mesh/connection_report.h"
#include "mesh/peer_authenticator.h"
#include "mesh/rtc_peer_connection.h"
#include "services/http_client.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lumaret {

class ApiClient;

// Texts of the session's status line.
inline constexpr const char* kStatusConnecting = "正在连接";
inline constexpr const char* kStatusGroupNotReady = "此群需要完成安全更新和密钥迁移";
inline constexpr const char* kStatusRelayFallback = "已启用中继后备";
inline constexpr const char* kStatusNoRelay = "未配置中继；部分网络需要通过离线消息同步收发";
inline constexpr const char* kStatusRetrying = "连接暂时中断，正在自动重试";
inline constexpr const char* kStatusSignallingLost = "信令已断开，正在重连";
inline constexpr const char* kStatusLeaseEnded = "安全通行证已到期，正在重新验证";
inline constexpr const char* kStatusRenewing = "正在更新中继凭证";
inline constexpr const char* kStatusPeersNotSynced = "成员状态暂未同步，消息通过离线同步补齐";
inline constexpr const char* kStatusMembersNotSynced = "成员状态暂未同步";
inline constexpr const char* kStatusSignalFailed = "部分点对点连接失败，离线消息仍可同步";
inline constexpr const char* kStatusOfferFailed = "部分连接未建立，消息通过离线同步补齐";
inline constexpr const char* kStatusPeerChanged = "点对点连接变化，消息可通过离线同步补齐";
inline constexpr const char* kStatusRecoveryFailed = "点对点恢复暂未成功，离线消息仍可同步";
inline constexpr const char* kStatusPeerRefused = "已拒绝旧版或无法认证的点对点连接";
inline constexpr const char* kTicketUnusable = "群参与凭证不可用";
inline constexpr const char* kPeerDataInvalid = "点对点数据无效";
inline constexpr const char* kEnvelopeMismatch = "消息身份或密钥代次不匹配";
inline constexpr const char* kPeerMessageRefused = "未认证或旧协议消息已拒绝";
inline constexpr const char* kUpgradeRequiredMessage =
    "请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。";

inline constexpr const char* kChannelLabel = "lumaret-v2";

// Limits of the session and its peers.
inline constexpr std::int64_t kMaxFrameChars = 65536;
inline constexpr std::int64_t kMaxChannelMessageChars = 16384;
inline constexpr std::size_t kMaxPeers = 8;
inline constexpr std::size_t kRingSide = 4;
inline constexpr std::size_t kMaxEarlyCandidates = 128;
inline constexpr int kMaxQueuedTasks = 64;
inline constexpr std::int64_t kAuthDeadlineMs = 12000;
inline constexpr std::int64_t kPeerConnectDeadlineMs = 30000;
// A member's retry delay: this times a factor that doubles with every failure up to the maximum.
inline constexpr std::int64_t kRetryBaseMs = 2000;
inline constexpr int kMaxRetryFactor = 16;
// The factor returns to 1 only once a connection to the member has stayed up this long: longer
// than the longest delay, so a member whose connections keep coming up and going again (or being
// replaced) as fast as the delay allows never gets back to the short delays.
inline constexpr std::int64_t kSteadyConnectionMs = 60000;
inline constexpr std::int64_t kCloseLimitMs = 2000;
inline constexpr std::int64_t kRenewIntervalMs = 300000;
inline constexpr std::int64_t kMaxLeaseMs = 900000;
inline constexpr std::int64_t kIceRenewLeadMs = 240000;
inline constexpr std::int64_t kIceRenewFallbackMs = 60000;

// Characters as the wire limits count them: UTF-16 code units of UTF-8 text.
std::int64_t utf16Length(std::string_view utf8);

// The owner's side of the session: everything the session needs from the chat controller.
struct RtcSessionCallbacks {
    std::function<bool()> mayParticipate;
    std::function<QCoro::Task<ParticipationTicket>()> fetchTicket;
    std::function<std::set<std::string>()> memberIds;
    std::function<std::optional<std::string>(const std::string& deviceId)> publicKeyOf;
    std::function<void(const ConnectionReport&)> onReport;
    std::function<void()> onConnectionLost;
    std::function<QCoro::Task<>()> onSyncRequested;
    std::function<QCoro::Task<>(Envelope)> onEnvelope;
    std::function<QCoro::Task<>()> reloadMembers;
    std::function<void(const ClientPolicy&)> onPeerPolicy;
};

// Test seams; a shipped build leaves them all at their defaults (the webrtcbin factory, the
// system clock, Qt timers, the client's own socket and ICE calls, the built-in policy key).
struct RtcSessionOptions {
    RtcPeerConnectionFactory peerConnectionFactory;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<TimerFactory> timers;
    std::function<QCoro::Task<WebSocketPtr>(std::string groupId)> openSocket;
    std::function<QCoro::Task<Json>()> iceConfiguration;
    std::string policyKey = std::string(kBuiltInPolicyKey);
};

// The peer side of one open group: the group's signalling socket with the own participation
// ticket and its lease, and the mesh of authenticated data channels to neighbouring members.
// Lives on the main thread; owned through a shared pointer so that running work keeps it alive.
class RtcSession : public std::enable_shared_from_this<RtcSession> {
public:
    static std::shared_ptr<RtcSession> create(std::shared_ptr<ApiClient> api, Group group,
                                              RtcSessionCallbacks callbacks, RtcSessionOptions options = {});
    ~RtcSession();

    RtcSession(const RtcSession&) = delete;
    RtcSession& operator=(const RtcSession&) = delete;

    QCoro::Task<> start();
    // The same shared outcome for every call.
    Shared<void> stop();
    QCoro::Task<> broadcast(Envelope envelope);

    const Group& group() const { return _group; }
    const std::string& status() const { return _status; }
    bool stopped() const { return _stopped; }
    bool starting() const { return _starting; }
    std::int64_t generation() const { return _generation; }
    bool signallingOpen() const;
    ConnectionReport report() const;
    std::vector<std::string> peerIds() const;
    bool peerAuthenticated(const std::string& deviceId) const;
    std::string peerRoute(const std::string& deviceId) const;
    // Milliseconds from the creation of the peer to its first authenticated moment.
    std::optional<std::int64_t> peerSetupMs(const std::string& deviceId) const;
    bool hasTicket() const { return _ticket.has_value(); }

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    RtcSession(std::shared_ptr<ApiClient> api, Group group, RtcSessionCallbacks callbacks,
               RtcSessionOptions options);

    // signalling
    QCoro::Task<> _startSteps(std::int64_t gen);
    bool _admitted() const;
    void _listen(QWebSocket* socket, std::int64_t gen);
    void _event(const QString& text);
    void _disconnected(QWebSocket* socket);
    QCoro::Task<> _renewCredentials();
    QCoro::Task<> _closeSocket(WebSocketPtr socket);
    QCoro::Task<> _boundedClose(QCoro::Task<> close);
    QCoro::Task<> _stopAll(WebSocketPtr socket, Shared<void> peers, Shared<void> previous);
    void _cancelTimers();
    void _report();
    void _scheduleRetry();
    void _sendSignal(const std::string& to, const Json& signal, std::int64_t gen);
    QCoro::Task<> _refreshAndSetPeers(bool force);
    QCoro::Task<> _refreshMembers();
    QCoro::Task<> _peersFrame(bool force);
    QCoro::Task<> _signalStep(std::string from, Json signal, std::int64_t gen);
    void _upgradeRequired();

    // mesh
    QCoro::Task<> _setPeers(std::set<std::string> announced);
    QCoro::Task<> _offerTo(std::string deviceId, std::int64_t gen);
    QCoro::Task<PeerPtr> _peer(std::string deviceId);
    QCoro::Task<PeerPtr> _createPeer(std::string deviceId, std::int64_t gen);
    void _installCallbacks(const PeerPtr& peer, std::int64_t gen);
    void _connectionState(const PeerPtr& peer, RtcPeerConnectionState state);
    QCoro::Task<> _recoverPeer(std::string deviceId, PeerPtr peer);
    std::int64_t _nextRetryDelayMs(const std::string& deviceId) const;
    void _growRetryDelay(const std::string& deviceId);
    QCoro::Task<> _signal(std::string from, Json signal);
    QCoro::Task<> _flushCandidates(PeerPtr peer);
    void _attachChannel(const PeerPtr& peer, std::shared_ptr<RtcDataChannel> channel);
    void _enqueue(const PeerPtr& peer, std::function<QCoro::Task<>()> task);
    QCoro::Task<> _runQueued(PeerPtr peer, std::function<QCoro::Task<>()> task);
    QCoro::Task<> _sendHello(PeerPtr peer);
    QCoro::Task<> _handleMessage(PeerPtr peer, std::string text);
    QCoro::Task<> _inspectRoute(PeerPtr peer);
    QCoro::Task<> _remove(std::string deviceId);
    QCoro::Task<> _closePeers();
    bool _isCurrent(const PeerPtr& peer) const;
    void _dropPeer(const PeerPtr& peer);
    const std::string& _ownId() const;

    RtcPeerConnectionFactory _peerConnectionFactory;
    RtcSessionCallbacks _cb;
    std::shared_ptr<ApiClient> _api;
    Group _group;
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;
    std::function<QCoro::Task<WebSocketPtr>(std::string)> _openSocket;
    std::function<QCoro::Task<Json>()> _iceConfiguration;
    std::string _policyKey;

    std::set<std::string> _announcedPeers;
    std::optional<Shared<void>> _memberRefresh;
    SerialChain _setPeersChain;
    std::map<std::string, int> _retryCounts;
    std::map<std::string, PeerPtr> _peers;
    SingleFlight<std::string, PeerPtr> _pendingPeers;
    std::map<std::string, std::unique_ptr<SerialChain>> _signalChains;
    WebSocketPtr _socket;
    std::unique_ptr<Timer> _iceTimer;
    std::unique_ptr<Timer> _leaseTimer;
    std::unique_ptr<Timer> _renewTimer;
    std::optional<ParticipationTicket> _ticket;
    std::int64_t _leaseStartedAt = 0;
    std::int64_t _leaseBudgetMs = 0;
    Json _iceServers = Json::array();
    bool _stopped = false;
    bool _starting = false;
    // A renewal fired while a start ran: that start is stale, so start again once it ends.
    bool _restartAfterStart = false;
    std::int64_t _generation = 0;
    Shared<void> _peersClosed;
    std::optional<Shared<void>> _stopDone;
    std::optional<std::int64_t> _lastConnectMs;
    std::string _status = kStatusConnecting;
    // Receiver of the socket's signals; destroyed with the session, which cuts them off.
    std::unique_ptr<QObject> _context;
};

} // namespace lumaret
