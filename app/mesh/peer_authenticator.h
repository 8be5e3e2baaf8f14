#pragma once

#include "core/async/clock.h"
#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/json.h"
#include "core/participation_ticket.h"
#include "core/records.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

inline constexpr const char* kOwnTicketUnusable = "本机群参与凭证不可用";
inline constexpr const char* kHandshakeExpired = "群参与凭证已过期";
inline constexpr const char* kHandshakeDuplicate = "重复或无效的群握手";
inline constexpr const char* kHandshakeNonceInvalid = "握手随机数无效";
inline constexpr const char* kPeerPolicyOutdated = "对方安全策略过期或客户端需要更新";
inline constexpr const char* kHandshakeProofFailed = "群握手身份验证失败";
inline constexpr const char* kLegacyMessageRefused = "未经认证的旧协议消息已拒绝";
inline constexpr const char* kHandshakeOrderInvalid = "握手顺序无效";
inline constexpr const char* kHandshakeIncomplete = "握手不完整";

// Seams of the authenticator; the defaults are the system clock and the built-in policy key.
struct PeerAuthenticatorOptions {
    std::shared_ptr<const Clock> clock;
    std::string policyKey = std::string(kBuiltInPolicyKey);
};

// The mutual handshake on one data channel between two member devices: each side shows its
// participation ticket and a fresh nonce, then signs one transcript binding the group, the key
// epoch, both devices, both nonces and both tickets. Any failure invalidates it for good.
class PeerAuthenticator {
public:
    using PolicyObserver = std::function<void(const ClientPolicy&)>;

    // Raises FormatError(kOwnTicketUnusable) when the own side cannot take part.
    PeerAuthenticator(CryptoService crypto, Group group, std::shared_ptr<const Identity> identity,
                      PolicyObserver onPeerPolicy, ParticipationTicket ownTicket, std::string peerId,
                      std::string peerPublicKey, PeerAuthenticatorOptions options = {});

    Json hello();
    // The own proof after an accepted hello, none after an accepted proof.
    QCoro::Task<std::optional<Json>> receive(Json message);
    void markProofSent();
    void invalidate();

    bool authenticated() const;
    bool isLive() const;
    bool invalidated() const { return _invalidated; }
    bool proofSent() const { return _proofSent; }
    bool peerProofVerified() const { return _peerProofVerified; }
    const std::string& peerId() const { return _peerId; }
    const std::string& nonce() const { return _nonce; }

    std::string _transcript() const;

private:
    void _requireLive();
    std::optional<Json> _receiveHello(const Json& message);
    void _receiveProof(const Json& message);
    std::int64_t _now() const { return _clock->wallMs(); }
    std::int64_t _elapsed() const { return _clock->monotonicMs() - _startedAt; }

    CryptoService _crypto;
    std::shared_ptr<const Identity> _identity;
    Group _group;
    ParticipationTicket _ownTicket;
    std::string _peerId;
    std::string _peerPublicKey;
    std::string _nonce;
    PolicyObserver _onPeerPolicy;
    std::shared_ptr<const Clock> _clock;
    std::string _policyKey;
    std::int64_t _startedAt = 0;
    std::int64_t _leaseBudget = 0;
    std::optional<ParticipationTicket> _peerTicket;
    std::optional<std::string> _peerNonce;
    bool _invalidated = false;
    bool _proofSent = false;
    bool _peerProofVerified = false;
    bool _helloReceived = false;
    bool _proofReceived = false;
};

} // namespace lumaret
