/*
 * Runs the controller's peer-to-peer path end to end: a message the controller sends reaches the
 * other device over the fake WebRTC network, and that device's broadcast is shown as a p2p row.
 * The fixture swaps in a `peerSessionFactory`. That factory gives the controller's session tickets
 * from the test issuer and the same network, relay, clock and timers as the other side, and keeps
 * the session in `ownSession`. `connectBoth` must run first: it opens the group, starts the other
 * device's session with callbacks that know only the two devices, connects the controller, and
 * waits for mutual authentication. `noIceServers` and `nothingToDo` are ready-made coroutines for
 * callbacks that must return a task.
 */
#include "engine/chat_group_fixture.h"
#include "mesh/fake_rtc.h"
#include "mesh/fake_signal_relay.h"
#include "mesh/mesh_fixtures.h"

namespace lumaret::test {
namespace {

// No ICE servers and no TURN relay: the fake network connects within the process.
QCoro::Task<Json> noIceServers() {
    co_return Json{{"iceServers", Json::array()}, {"relayConfigured", false}};
}

QCoro::Task<> nothingToDo() {
    co_return;
}

// The controller's own session is a real RtcSession on the in-process WebRTC fake and a local
// signalling relay, facing one more session that speaks for `other`. Tickets come from a test
// issuer (this fixture's relay serves none), which both sides' sessions trust.
class ChatPeersMeshTest : public ChatGroupFixture {
protected:
    // Captures the controller's own identity, so every ticket the session fetches names this
    // device.
    ChatPeersMeshTest() {
        peerSessionFactory = [this](std::shared_ptr<ApiClient> client, Group g,
                                    RtcSessionCallbacks callbacks) {
            const std::shared_ptr<const Identity> own = client->identity();
            callbacks.fetchTicket = [this, own]() { return ticketFor(own); };
            PeerSession built =
                makePeerSession(client, std::move(g), std::move(callbacks), options(own->deviceId));
            ownSession = built.session;
            return built;
        };
    }

    // Both sessions are stopped before the fake network and relay members are destroyed after this
    // body.
    ~ChatPeersMeshTest() override {
        if (peer) {
            peer->stop();
        }
        controller.reset();
        drainEvents();
    }

    // Both sides share the network factory, clock, timers and the issuer's key; only the socket
    // opener is per device.
    RtcSessionOptions options(const std::string& deviceId) {
        RtcSessionOptions o;
        o.peerConnectionFactory = network.factory();
        o.clock = clock;
        o.timers = timers;
        o.openSocket = signals.opener(deviceId);
        o.iceConfiguration = []() { return noIceServers(); };
        o.policyKey = issuer.policyKey();
        return o;
    }

    QCoro::Task<ParticipationTicket> ticketFor(std::shared_ptr<const Identity> device) {
        const TicketTerms terms{group.groupId,          group.keyEpoch,          3, 7, 7,
                                clock->wallMs() - 1000, clock->wallMs() + 600000};
        co_return issuer.ticket(*device, terms, clock->wallMs());
    }

    // Opens the group, starts the controller's session and `other`'s, and waits until each has
    // authenticated the other.
    void connectBoth() {
        openGroup();
        ASSERT_FALSE(HasFatalFailure());
        takeListedMembers();
        const std::string ownId = controller->identity->deviceId;
        const std::string ownKey = controller->identity->publicKey;
        // The second session speaks as the fixture's `other` member, with a clone of its seed.
        auto otherIdentity =
            std::make_shared<const Identity>(Identity{other.seed.clone(), other.publicKey, other.deviceId});
        auto client = std::make_shared<ApiClient>(group.server, otherIdentity, crypto);
        RtcSessionCallbacks cb;
        cb.mayParticipate = []() { return true; };
        cb.fetchTicket = [this, otherIdentity]() { return ticketFor(otherIdentity); };
        // The other side sees a group of exactly these two devices.
        cb.memberIds = [ownId, this]() { return std::set<std::string>{ownId, other.deviceId}; };
        // It knows only the controller's key, so it can authenticate no one else.
        cb.publicKeyOf = [ownId, ownKey](const std::string& id) -> std::optional<std::string> {
            return id == ownId ? std::optional<std::string>(ownKey) : std::nullopt;
        };
        cb.onReport = [](const ConnectionReport&) {};
        cb.onConnectionLost = []() {};
        cb.onSyncRequested = []() { return nothingToDo(); };
        // Keeps everything the other side receives, so the test can check what arrived over the
        // peer link.
        cb.onEnvelope = [this](Envelope envelope) {
            peerReceived.push_back(std::move(envelope));
            return nothingToDo();
        };
        cb.reloadMembers = []() { return nothingToDo(); };
        cb.onPeerPolicy = [](const ClientPolicy&) {};
        peer = RtcSession::create(client, group, std::move(cb), options(other.deviceId));
        // The other side starts first; the controller's session then connects through the probe.
        run(peer->start());
        run(ChatControllerProbe::connectRtc(*controller, group));
        ASSERT_TRUE(ownSession);
        // Allows up to 20000 ms for both sides to authenticate each other.
        ASSERT_TRUE(waitUntil(
            [&] { return ownSession->peerAuthenticated(other.deviceId) && peer->peerAuthenticated(ownId); },
            20000));
    }

    TicketIssuer issuer;
    FakeRtcNetwork network;
    FakeSignalRelay signals;
    std::shared_ptr<RtcSession> ownSession;
    std::shared_ptr<RtcSession> peer;
    std::vector<Envelope> peerReceived;
};

TEST_F(ChatPeersMeshTest, SentTextReachesTheAuthenticatedPeerAndThePeersTextIsShownAsP2p) {
    connectBoth();
    ASSERT_FALSE(HasFatalFailure());

    run(controller->send("经由点对点"));
    // Exactly one envelope reaches the other device, carrying the row's ID and the controller's
    // device ID.
    ASSERT_TRUE(waitUntil([&] { return peerReceived.size() == 1; }));
    const auto rows = rowsById();
    ASSERT_EQ(rows.size(), 1u);
    const std::string sentId = rows.begin()->first;
    EXPECT_EQ(peerReceived[0].messageId, sentId);
    EXPECT_EQ(peerReceived[0].senderId, controller->identity->deviceId);
    // The relay copy goes out as well: only the relay makes a message durable.
    ASSERT_TRUE(waitUntil([&] { return relay.posts.size() == 1; }));
    EXPECT_EQ(relay.posts[0], sentId);

    const Envelope incoming = crypto.encrypt(group.groupId, key.view(), other, group.keyEpoch,
                                             crypto.uuidV4(), "临时·ABCDEF", "对面回话");
    // The reply travels only over the peer link, so the controller stores it in the "p2p" state.
    run(peer->broadcast(incoming));
    ASSERT_TRUE(waitUntil([&] { return rowsById().contains(incoming.messageId); }));
    EXPECT_EQ(rowsById()[incoming.messageId].state, "p2p");
    ASSERT_TRUE(waitUntil([&] { return shownTexts().size() == 2; }));
    EXPECT_EQ(shownTexts()[1], "对面回话");
}

} // namespace
} // namespace lumaret::test
