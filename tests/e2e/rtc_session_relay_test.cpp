// Signalling sessions of real devices at the development relay, over real webrtcbin peers that
// gather on 127.0.0.1 only.

#include "dev_relay.h"
#include "mesh_relay_client.h"

#include "core/participation_ticket.h"
#include "mesh/gst_webrtc_peer_connection.h"
#include "mesh/rtc_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumaret::test {
namespace {

// Every node seals and opens peer envelopes with this one fixed key, so no node has to fetch a
// group key from the relay before the exchange.
const Bytes kGroupKey(32, 0x5a);

// A task that finishes at once: onSyncRequested must return a task, and these nodes keep no store
// to sync.
QCoro::Task<> noSync() {
    co_return;
}

// The device's client with a transport selection as well: the signalling socket always goes
// through a selected transport.
void enableSocket(const RelayRuntime& relay, RelayDevice& device, std::chrono::milliseconds pingInterval) {
    // Replaces the device's client with one whose options carry a transport selector;
    // `pingInterval` becomes the signalling socket's keep-alive, which the half-open test
    // shortens.
    device.client = std::make_shared<ApiClient>(
        device.server, device.identity, device.crypto,
        meshRelayClientOptions(relay, std::make_shared<FakeResolver>(), pingInterval));
}

// One member device with its session, wired the way the chat controller wires it: the member
// list and the ticket come from the relay.
struct RelayMeshNode {
    // The steps run in order. The client with a socket comes first because reloadMembers uses it.
    // The members load before the session exists, so memberIds and publicKeyOf already answer when
    // the session starts.
    RelayMeshNode(const RelayRuntime& relay, Group group, std::unique_ptr<RelayDevice> device,
                  std::chrono::milliseconds pingInterval)
        : device(std::move(device)), group(std::move(group)) {
        enableSocket(relay, *this->device, pingInterval);
        // run blocks until the member map is filled.
        run(reloadMembers());
        RtcSessionCallbacks cb;
        cb.mayParticipate = [] { return true; };
        // The callbacks capture `this`. Nodes live behind unique_ptr in `nodes`, so their address
        // stays fixed while the session holds these lambdas.
        cb.fetchTicket = [this] { return fetchTicket(); };
        cb.memberIds = [this] {
            std::set<std::string> ids;
            // Only the device IDs are needed; the public key is ignored.
            for (const auto& [id, key] : members) {
                (void)key;
                ids.insert(id);
            }
            return ids;
        };
        cb.publicKeyOf = [this](const std::string& id) -> std::optional<std::string> {
            const auto it = members.find(id);
            return it == members.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // Every report the session emits is kept; the dropped-signal test expects at least one.
        cb.onReport = [this](const ConnectionReport& report) { reports.push_back(report); };
        cb.onConnectionLost = [this] { ++lost; };
        cb.onSyncRequested = [] { return noSync(); };
        cb.onEnvelope = [this](Envelope envelope) { return receive(std::move(envelope)); };
        cb.reloadMembers = [this] { return reloadMembers(); };
        cb.onPeerPolicy = [](const ClientPolicy&) {};
        RtcSessionOptions options;
        GstWebRtcOptions loopback;
        loopback.loopbackOnly = true;
        options.peerConnectionFactory = GstWebRtcPeerConnection::factory(loopback);
        // The session is only created here; each test calls start() itself.
        session = RtcSession::create(this->device->client, this->group, std::move(cb), std::move(options));
    }

    QCoro::Task<> reloadMembers() {
        const Json reply = co_await device->client->request("GET", "/v1/groups/" + group.groupId);
        // The reply is parsed into a fresh map that replaces `members` only after the loop. A
        // member entry missing a field throws from at() and leaves the old list in place.
        std::map<std::string, std::string> fresh;
        for (const Json& member : reply.at("members")) {
            fresh[member.at("deviceId").get<std::string>()] = member.at("publicKey").get<std::string>();
        }
        members = fresh;
    }

    QCoro::Task<ParticipationTicket> fetchTicket() {
        const Json wire =
            co_await device->client->request("GET", "/v1/groups/" + group.groupId + "/participation");
        // Verification binds the ticket to this device, this group, its key epoch and the device's
        // identity key.
        co_return ParticipationTicket::verify(wire, device->crypto, device->deviceId(), group.groupId,
                                              group.keyEpoch, device->identity->publicKey);
    }

    // What the controller does with a peer envelope: open it with the group key and the sender's
    // key from the member list.
    QCoro::Task<> receive(Envelope envelope) {
        // members.at throws std::out_of_range for a sender missing from the member list, so such
        // an envelope adds no text.
        const Json payload =
            device->crypto.decrypt(envelope, kGroupKey, members.at(envelope.senderId), group.groupId);
        // A payload without "text" records an empty string.
        texts.push_back(payload.value("text", ""));
        co_return;
    }

    std::unique_ptr<RelayDevice> device;
    Group group;
    std::shared_ptr<RtcSession> session;
    std::map<std::string, std::string> members;
    std::vector<ConnectionReport> reports;
    std::vector<std::string> texts;
    int lost = 0;
};

class RtcSessionRelayTest : public DevRelayTest {
protected:
    // An owner and `joiners` members of one new group, all registered.
    void makeGroup(int joiners) {
        auto owner = std::make_unique<RelayDevice>(relay);
        owner->registerDevice();
        // The owner creates the group and then invites each joiner. Every joiner keeps the Group
        // view its invite returned.
        const Group group = owner->createGroup("点对点");
        std::vector<std::pair<std::unique_ptr<RelayDevice>, Group>> devices;
        for (int i = 0; i < joiners; ++i) {
            auto joiner = std::make_unique<RelayDevice>(relay);
            joiner->registerDevice();
            const Group view = owner->invite(*joiner, group);
            devices.emplace_back(std::move(joiner), view);
        }
        // The owner goes to the front, so nodes[0] is always the owner. With 2 joiners there are 3
        // nodes, and each node expects 2 peers.
        devices.emplace(devices.begin(), std::move(owner), group);
        for (auto& [device, view] : devices) {
            nodes.push_back(std::make_unique<RelayMeshNode>(relay, view, std::move(device), pingInterval));
        }
    }

    void TearDown() override {
        for (auto& node : nodes) {
            // Each session stop is waited on for up to 10 s, so no webrtcbin peer outlives the
            // test.
            run(node->session->stop().wait(), 10000);
        }
    }

    // This holds when every node lists exactly `peers` peers and every one of them is
    // authenticated.
    bool meshFormed(std::size_t peers) const {
        return std::all_of(nodes.begin(), nodes.end(), [&](const auto& node) {
            const auto ids = node->session->peerIds();
            return ids.size() == peers && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                       return node->session->peerAuthenticated(id);
                   });
        });
    }

    std::vector<std::unique_ptr<RelayMeshNode>> nodes;
    std::chrono::milliseconds pingInterval{20000};
};

TEST_F(RtcSessionRelayTest, ThreeMembersAuthenticateThroughTheRelayAndExchangeAnEnvelope) {
    makeGroup(2);
    // A new group starts at key epoch 1; the ticket check compares against this epoch.
    ASSERT_EQ(nodes[0]->group.keyEpoch, 1);
    for (auto& node : nodes) {
        run(node->session->start(), 30000);
        ASSERT_TRUE(node->session->signallingOpen()) << node->session->status();
    }
    ASSERT_TRUE(waitUntil([&] { return meshFormed(2); }, 60000)) << nodes[0]->session->status();
    // Both of the owner's links must be direct, not relayed.
    ASSERT_TRUE(waitUntil([&] { return nodes[0]->session->report().direct == 2; }, 20000));

    RelayMeshNode& sender = *nodes[1];
    const Envelope envelope = sender.device->crypto.encrypt(
        sender.group.groupId, kGroupKey, *sender.device->identity, sender.group.keyEpoch,
        sender.device->crypto.uuidV4(), "乙", "点对点你好");
    // nodes[1] broadcasts, so the owner and nodes[2] should each receive one text and the sender
    // none.
    run(sender.session->broadcast(envelope));
    ASSERT_TRUE(waitUntil([&] { return nodes[0]->texts.size() == 1 && nodes[2]->texts.size() == 1; }, 20000));
    EXPECT_EQ(nodes[0]->texts[0], "点对点你好");
    EXPECT_TRUE(sender.texts.empty());
    for (auto& node : nodes) {
        EXPECT_EQ(node->lost, 0);
    }
}

TEST_F(RtcSessionRelayTest, ARelayThatDropsSignalsLeavesTheSessionsConnectingWithoutAMesh) {
    makeGroup(1);
    // The relay drops every signal for this group, so offers and answers never arrive.
    installFault(relay, Json{{"route", "signal"}, {"groupId", nodes[0]->group.groupId}, {"drop", true}});
    for (auto& node : nodes) {
        run(node->session->start(), 30000);
    }
    // The lower device offers into the void: its peer stays connecting, the other side never
    // hears of it.
    RelayMeshNode& lower =
        nodes[0]->device->deviceId() < nodes[1]->device->deviceId() ? *nodes[0] : *nodes[1];
    RelayMeshNode& higher = &lower == nodes[0].get() ? *nodes[1] : *nodes[0];
    ASSERT_TRUE(waitUntil([&] { return lower.session->report().connecting == 1; }, 20000));
    // The predicate never holds, so this just lets 2 s pass.
    waitUntil([] { return false; }, 2000); // let more signals go unanswered
    const ConnectionReport report = lower.session->report();
    EXPECT_TRUE(report.signalingConnected);
    EXPECT_EQ(report.direct + report.relay, 0);
    EXPECT_TRUE(higher.session->peerIds().empty());
    EXPECT_EQ(lower.lost + higher.lost, 0);
    EXPECT_FALSE(lower.reports.empty());
}

TEST_F(RtcSessionRelayTest, ASocketWhosePingGoesUnansweredIsReportedLost) {
    // This must be set before makeGroup, because the node's client takes the interval when it is
    // built.
    pingInterval = std::chrono::milliseconds(300); // the keep-alive of the socket, shortened
    // No joiners: the owner's node is the only one, and it needs only its socket.
    makeGroup(0);
    RelayMeshNode& node = *nodes[0];
    run(node.session->start(), 30000);
    ASSERT_TRUE(node.session->signallingOpen()) << node.session->status();
    // The relay keeps the socket open but stops answering, so only the 300 ms pings can notice the
    // loss.
    relayControl(relay, "POST", "/sockets/half-open",
                 Json{{"groupId", node.group.groupId}, {"deviceId", node.device->deviceId()}});
    ASSERT_TRUE(waitUntil([&] { return node.lost == 1; }, 30000));
    EXPECT_FALSE(node.session->signallingOpen());
    EXPECT_EQ(node.session->status(), kStatusSignallingLost);
    // When signalling is lost, the session drops its participation ticket as well.
    EXPECT_FALSE(node.session->hasTicket());
}

} // namespace
} // namespace lumaret::test
