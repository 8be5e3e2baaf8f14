#pragma once

// Sessions of one group on the fake WebRTC stack and a loopback signalling relay, with time on
// fake timers and the owner's callbacks recorded.

#include "fake_rtc.h"
#include "fake_signal_relay.h"
#include "mesh/rtc_session.h"
#include "mesh_fixtures.h"
#include "services/api_client.h"
#include "support/fake_time.h"

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumaret::test {

inline QCoro::Task<> doneTask() {
    co_return;
}

struct MeshWorld;

struct MeshNode {
    MeshNode(MeshWorld& world, std::shared_ptr<Identity> identity);
    MeshNode(const MeshNode&) = delete;

    const std::string& id() const { return identity->deviceId; }
    QCoro::Task<ParticipationTicket> fetchTicket();
    QCoro::Task<> receiveEnvelope(Envelope envelope);

    MeshWorld& world;
    std::shared_ptr<Identity> identity;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<RtcSession> session;

    bool allowed = true;
    int participationChecks = 0; // every question the session asked its owner
    std::optional<TicketTerms> ticketTerms;
    std::optional<PendingResult<void>> ticketGate;
    std::function<void(const Envelope&)> envelopeCheck; // may throw, as a failed decryption does
    std::optional<PendingResult<void>> envelopeGate;    // holds every envelope until resolved
    std::vector<ConnectionReport> reports;
    std::vector<Envelope> envelopes;
    std::vector<ClientPolicy> policies;
    int tickets = 0;
    int envelopeCalls = 0; // envelopes handed over, counted before the gate
    int lost = 0;
    int syncs = 0;
    int reloads = 0;
};

struct MeshWorld {
    FakeTime time;
    std::shared_ptr<const Clock> clock{&time.clock, [](const Clock*) {}};
    std::shared_ptr<TimerFactory> timers{&time.timers, [](TimerFactory*) {}};
    TicketIssuer issuer;
    CryptoService crypto;
    FakeRtcNetwork network;
    FakeSignalRelay relay;
    Group group = meshGroup("5d2c8b1a-7e6f-4a3b-9c8d-1e2f3a4b5c6d");
    std::set<std::string> members;
    std::map<std::string, std::string> keys;
    Json ice = Json{{"iceServers", Json::array()}, {"relayConfigured", false}};
    std::optional<PendingResult<Json>> iceGate;
    bool iceFails = false;
    std::vector<std::unique_ptr<MeshNode>> nodes;

    TicketTerms terms() const {
        return TicketTerms{
            group.groupId, group.keyEpoch, 3, 7, 7, time.clock.wallMs() - 1000, time.clock.wallMs() + 600000};
    }

    QCoro::Task<Json> iceConfiguration() {
        if (iceGate) {
            PendingResult<Json> gate = *iceGate;
            co_return co_await gate;
        }
        if (iceFails) {
            throw ApiException("服务暂时不可用", "busy", 503);
        }
        Json copy = ice;
        co_return copy;
    }

    // A member device with its session (not started).
    MeshNode& add(bool member = true) {
        auto identity = std::make_shared<Identity>(crypto.identity(crypto.randomBytes(32)));
        if (member) {
            members.insert(identity->deviceId);
            keys[identity->deviceId] = identity->publicKey;
        }
        nodes.push_back(std::make_unique<MeshNode>(*this, identity));
        return *nodes.back();
    }

    // Nodes sorted by device ID (the ring order).
    std::vector<MeshNode*> sorted() const {
        std::vector<MeshNode*> out;
        for (const auto& node : nodes) {
            out.push_back(node.get());
        }
        std::sort(out.begin(), out.end(), [](MeshNode* a, MeshNode* b) { return a->id() < b->id(); });
        return out;
    }

    Envelope envelopeFrom(const MeshNode& node, const std::string& text = "你好") const {
        const Bytes key(32, 7);
        return crypto.encrypt(group.groupId, key, *node.identity, group.keyEpoch, crypto.uuidV4(), "甲",
                              text);
    }

    ~MeshWorld() {
        for (auto& node : nodes) {
            node->session->stop();
        }
        drainEvents();
    }
};

inline MeshNode::MeshNode(MeshWorld& world, std::shared_ptr<Identity> identity)
    : world(world), identity(std::move(identity)) {
    api = std::make_shared<ApiClient>(world.group.server, this->identity, world.crypto);
    RtcSessionCallbacks cb;
    cb.mayParticipate = [this]() {
        ++participationChecks;
        return allowed;
    };
    cb.fetchTicket = [this]() { return fetchTicket(); };
    cb.memberIds = [&world]() { return world.members; };
    cb.publicKeyOf = [&world](const std::string& id) -> std::optional<std::string> {
        const auto it = world.keys.find(id);
        return it == world.keys.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    cb.onReport = [this](const ConnectionReport& report) { reports.push_back(report); };
    cb.onConnectionLost = [this]() { ++lost; };
    cb.onSyncRequested = [this]() {
        ++syncs;
        return doneTask();
    };
    cb.onEnvelope = [this](Envelope envelope) { return receiveEnvelope(std::move(envelope)); };
    cb.reloadMembers = [this]() {
        ++reloads;
        return doneTask();
    };
    cb.onPeerPolicy = [this](const ClientPolicy& policy) { policies.push_back(policy); };
    RtcSessionOptions options;
    options.peerConnectionFactory = world.network.factory();
    options.clock = world.clock;
    options.timers = world.timers;
    options.openSocket = world.relay.opener(this->identity->deviceId);
    options.iceConfiguration = [&world]() { return world.iceConfiguration(); };
    options.policyKey = world.issuer.policyKey();
    session = RtcSession::create(api, world.group, std::move(cb), std::move(options));
}

inline QCoro::Task<ParticipationTicket> MeshNode::fetchTicket() {
    ++tickets;
    if (ticketGate) {
        PendingResult<void> gate = *ticketGate;
        co_await gate;
    }
    co_return world.issuer.ticket(*identity, ticketTerms.value_or(world.terms()), world.time.clock.wallMs());
}

inline QCoro::Task<> MeshNode::receiveEnvelope(Envelope envelope) {
    ++envelopeCalls;
    if (envelopeGate) {
        PendingResult<void> gate = *envelopeGate;
        co_await gate;
    }
    if (envelopeCheck) {
        envelopeCheck(envelope);
    }
    envelopes.push_back(std::move(envelope));
    co_return;
}

} // namespace lumaret::test
