/*
 * Runs the mutual handshake for one data channel. The constructor checks that the own ticket fits
 * this device, the group and this build, draws a 32-byte nonce and sets a lease from the own
 * policy's expiry. hello() offers the own ticket and nonce. receive() accepts one peer hello,
 * which verifies the peer ticket, narrows the lease and returns a signed proof, and one peer
 * proof, which is checked against the same transcript. Every failure raised in hello, receive or
 * markProofSent invalidates the object for good. authenticated() turns true only once the own
 * proof is marked sent and the peer proof is verified, while the lease and both tickets still
 * hold.
 */
#include "mesh/peer_authenticator.h"

#include "core/base64.h"
#include "core/errors.h"

#include <utility>

namespace lumaret {

namespace {

// Heads every transcript, so both sides must use the same label for their signatures to verify.
constexpr const char* kTranscriptLabel = "lumaret-peer-proof-v2";

// Ticket policies this build can speak with.
bool acceptablePolicy(const ClientPolicy& policy) {
    // The policy may ask for at most this build, and must name exactly this build's protocol
    // version and privacy epoch. For example, minClientBuild 40 passes on build 42, and 43 fails.
    return policy.minClientBuild <= kClientBuild && policy.protocolVersion == kProtocolVersion &&
           policy.privacyEpoch == kPrivacyEpoch;
}

} // namespace

PeerAuthenticator::PeerAuthenticator(CryptoService crypto, Group group,
                                     std::shared_ptr<const Identity> identity, PolicyObserver onPeerPolicy,
                                     ParticipationTicket ownTicket, std::string peerId,
                                     std::string peerPublicKey, PeerAuthenticatorOptions options)
    : _crypto(std::move(crypto)), _identity(std::move(identity)), _group(std::move(group)),
      _ownTicket(std::move(ownTicket)), _peerId(std::move(peerId)), _peerPublicKey(std::move(peerPublicKey)),
      _onPeerPolicy(std::move(onPeerPolicy)),
      _clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      _policyKey(std::move(options.policyKey)) {
    // The lease is counted on the monotonic clock from here, so changes to the wall clock cannot
    // stretch it.
    _startedAt = _clock->monotonicMs();
    // The peer must send a different nonce; _receiveHello refuses an echo of this one.
    _nonce = b64(_crypto.randomBytes(32));

    const ClientPolicy& policy = _ownTicket.policy;
    // A peer id equal to the own device id is refused. The ticket must match the own identity and
    // the group's current key epoch, and both the ticket's build and its policy must meet the
    // group minimum.
    const bool fit =
        _peerId != _identity->deviceId && _group.keyEpoch > 0 && _ownTicket.deviceId == _identity->deviceId &&
        _ownTicket.publicKey == _identity->publicKey && _ownTicket.groupId == _group.groupId &&
        _ownTicket.keyEpoch == _group.keyEpoch && _group.protocolVersion == kProtocolVersion &&
        _group.privacyEpoch == kPrivacyEpoch && _ownTicket.clientBuild >= _group.minClientBuild &&
        policy.minClientBuild >= _group.minClientBuild && acceptablePolicy(policy) &&
        _ownTicket.isFreshAt(_now());
    if (!fit) {
        throw FormatError(kOwnTicketUnusable);
    }
    // This is the wall time left until the own policy expires, spent as monotonic elapsed time. A
    // policy that has already expired gives a budget of zero or less, so isLive is false from the
    // start.
    _leaseBudget = policy.expiresAt - _now();
}

bool PeerAuthenticator::isLive() const {
    const std::int64_t now = _now();
    return !_invalidated && _elapsed() < _leaseBudget && _ownTicket.isFreshAt(now) &&
           (!_peerTicket || _peerTicket->isFreshAt(now));
}

bool PeerAuthenticator::authenticated() const {
    return !_invalidated && _proofSent && _peerProofVerified && isLive();
}

void PeerAuthenticator::invalidate() {
    _invalidated = true;
    _proofSent = false;
    _peerProofVerified = false;
}

// Running out of time counts as a failure, so the object is invalidated before the error is
// raised.
void PeerAuthenticator::_requireLive() {
    if (!isLive()) {
        invalidate();
        throw FormatError(kHandshakeExpired);
    }
}

Json PeerAuthenticator::hello() {
    _requireLive();
    return Json{{"type", "hello"}, {"ticket", _ownTicket.toJson()}, {"nonce", _nonce}};
}

QCoro::Task<std::optional<Json>> PeerAuthenticator::receive(Json message) {
    std::optional<Json> reply;
    // Any exception is captured, including ones from the decoder or the verifier, so invalidate
    // runs once for all of them and the caller still gets the original error.
    std::exception_ptr failure;
    try {
        _requireLive();
        // A non-object message, or one without a text type, ends in kLegacyMessageRefused.
        const std::string* type = message.is_object() ? textMember(message, "type") : nullptr;
        if (type != nullptr && *type == "hello") {
            reply = _receiveHello(message);
        } else if (type != nullptr && *type == "proof") {
            _receiveProof(message);
        } else {
            throw FormatError(kLegacyMessageRefused);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        invalidate();
        std::rethrow_exception(failure);
    }
    co_return reply;
}

std::optional<Json> PeerAuthenticator::_receiveHello(const Json& message) {
    const auto ticket = message.find("ticket");
    const std::string* nonce = textMember(message, "nonce");
    // A hello has exactly three members: type, ticket and nonce. A second hello is refused even
    // when it is well formed.
    if (message.size() != 3 || ticket == message.end() || !ticket->is_object() || nonce == nullptr ||
        _helloReceived) {
        throw FormatError(kHandshakeDuplicate);
    }
    // This is set before the nonce and ticket checks, so a hello that fails still uses up the only
    // one allowed.
    _helloReceived = true;

    const Bytes decoded = unb64(*nonce); // not Base64 at all: the decoder's own error
    // The nonce must be exactly 32 bytes and re-encode to the same text, which rejects
    // non-canonical Base64. It must also differ from the own nonce.
    if (decoded.size() != 32 || b64(decoded) != *nonce || *nonce == _nonce) {
        throw FormatError(kHandshakeNonceInvalid);
    }

    TicketVerifyOptions verifyOptions;
    verifyOptions.now = _now();
    verifyOptions.policyKey = _policyKey;
    // The ticket must verify against the expected peer id, group, key epoch and public key; verify
    // raises otherwise.
    ParticipationTicket peerTicket = ParticipationTicket::verify(
        *ticket, _crypto, _peerId, _group.groupId, _group.keyEpoch, _peerPublicKey, verifyOptions);

    // Liveness is checked again around the observer, because it runs outside code and time passes
    // during verification.
    _requireLive();
    if (_onPeerPolicy) {
        _onPeerPolicy(peerTicket.policy);
    }
    _requireLive();

    const ClientPolicy& own = _ownTicket.policy;
    const ClientPolicy& peer = peerTicket.policy;
    // The peer's policy must be usable here and have the same revision. Its minimum build must be
    // no lower than ours, and its build must meet our minimum.
    if (!acceptablePolicy(peer) || peer.policyRevision != own.policyRevision ||
        peer.minClientBuild < own.minClientBuild || peerTicket.clientBuild < own.minClientBuild) {
        throw FormatError(kPeerPolicyOutdated);
    }

    const std::int64_t peerBudget = peer.expiresAt - _now();
    _peerTicket = std::move(peerTicket);
    _peerNonce = *nonce;
    // The lease shrinks to the earlier of the two expiries. For example, with 3,000 ms elapsed, an
    // own budget of 60,000 and a peer budget of 20,000, the lease becomes 23,000.
    if (_elapsed() + peerBudget < _leaseBudget) {
        _leaseBudget = _elapsed() + peerBudget;
    }

    // The proof is only returned here. The caller sends it and then calls markProofSent.
    const std::string signature = _crypto.sign(*_identity, _transcript());
    _requireLive();
    return Json{{"type", "proof"}, {"signature", signature}};
}

void PeerAuthenticator::_receiveProof(const Json& message) {
    const std::string* signature = textMember(message, "signature");
    // A proof is taken only after an accepted hello, and only once. It must have exactly two
    // members and a canonical 64-byte signature.
    if (!_peerTicket || _proofReceived || message.size() != 2 || signature == nullptr ||
        !canonicalBytes(*signature, 64)) {
        throw FormatError(kHandshakeProofFailed);
    }
    // This is marked before verification, so a bad proof cannot be retried.
    _proofReceived = true;
    if (!_crypto.verify(_peerPublicKey, _transcript(), *signature)) {
        throw FormatError(kHandshakeProofFailed);
    }
    _requireLive();
    _peerProofVerified = true;
}

void PeerAuthenticator::markProofSent() {
    _requireLive();
    if (!_peerTicket) {
        invalidate();
        throw FormatError(kHandshakeOrderInvalid);
    }
    _proofSent = true;
}

std::string PeerAuthenticator::_transcript() const {
    if (!_peerNonce || !_peerTicket) {
        throw FormatError(kHandshakeIncomplete);
    }
    // Ordering by device id gives both sides byte-identical text. With ids "a" and "b", both put
    // a's line first.
    const bool ownFirst = _identity->deviceId < _peerId;
    const std::string own = _identity->deviceId + "\n" + _nonce + "\n" + _ownTicket.payload;
    const std::string peer = _peerId + "\n" + *_peerNonce + "\n" + _peerTicket->payload;
    // Appended line by line: a chain of temporaries here trips a false array-bounds warning of GCC 12.
    std::string transcript(kTranscriptLabel);
    for (const std::string& line :
         {_group.groupId, std::to_string(_group.keyEpoch), ownFirst ? own : peer, ownFirst ? peer : own}) {
        transcript += '\n';
        transcript += line;
    }
    return transcript;
}

} // namespace lumaret
