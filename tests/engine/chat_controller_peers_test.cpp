#include "engine/chat_group_fixture.h"

namespace lumaret::test {
namespace {

// Sessions are stand-ins that only keep the callbacks the controller handed them, so a test can
// speak as the session (a peer's envelope, a report) and see what the controller does with it.
class ChatPeersTest : public ChatGroupFixture {
protected:
    ChatPeersTest() {
        peerSessionFactory = [this](std::shared_ptr<ApiClient>, Group, RtcSessionCallbacks callbacks) {
            sessions.push_back(std::move(callbacks));
            return PeerSession{nullptr, [this]() { return countStop(this); }};
        };
    }

    // The controller stops its session when it goes; that must happen while `stops` still exists.
    ~ChatPeersTest() override { controller.reset(); }

    static QCoro::Task<> countStop(ChatPeersTest* test) {
        ++test->stops;
        if (std::optional<PendingResult<void>> gate = std::exchange(test->stopGate, std::nullopt)) {
            co_await *gate;
        }
    }

    void openWithSession() {
        openGroup();
        ASSERT_FALSE(HasFatalFailure());
        takeListedMembers();
        run(ChatControllerProbe::connectRtc(*controller, group));
        ASSERT_EQ(sessions.size(), 1u);
    }

    Envelope peerEnvelope(const std::string& text, std::optional<std::string> messageId = std::nullopt) {
        return crypto.encrypt(group.groupId, key.view(), other, group.keyEpoch,
                              messageId.value_or(crypto.uuidV4()), "临时·ABCDEF", text);
    }

    void deliver(RtcSessionCallbacks& session, Envelope envelope) {
        run(session.onEnvelope(std::move(envelope)));
    }

    std::vector<RtcSessionCallbacks> sessions;
    int stops = 0;
    std::optional<PendingResult<void>> stopGate; // holds the next stop until resolved
};

TEST_F(ChatPeersTest, PeerEnvelopeIsStoredAsP2pOnceAndTheRelayCopyMakesItStored) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const Envelope envelope = peerEnvelope("点对点先到");
    deliver(sessions[0], envelope);
    EXPECT_EQ(rowsById()[envelope.messageId].state, "p2p");
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"点对点先到"});

    // A second copy from another neighbour is dropped before decryption: a tampered one would
    // otherwise fail and cost that neighbour its channel.
    Envelope again = envelope;
    again.signature = peerEnvelope("别的").signature;
    EXPECT_NO_THROW(deliver(sessions[0], again));
    EXPECT_EQ(rowsById().size(), 1u);

    relay.stored.push_back(relayEntry(other, "点对点先到", 1, envelope.messageId));
    run(controller->syncActive());
    EXPECT_EQ(rowsById().size(), 1u);
    EXPECT_EQ(rowsById()[envelope.messageId].state, "stored");
    EXPECT_EQ(rowsById()[envelope.messageId].seq, 1);
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"点对点先到"});
}

TEST_F(ChatPeersTest, EnvelopesThatAreNotThisGroupsCurrentAndSignedAreNeverStored) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const Identity stranger = crypto.identity();
    struct Case {
        const char* name;
        Envelope envelope;
        bool fails; // the failure goes back to the session, which drops the peer
    };
    Envelope badSignature = peerEnvelope("改过的");
    badSignature.signature = peerEnvelope("别的").signature;
    const Case cases[] = {
        {"older key epoch",
         crypto.encrypt(group.groupId, key.view(), other, group.keyEpoch + 1, crypto.uuidV4(), "临时·ABCDEF",
                        "x"),
         false},
        {"another group",
         crypto.encrypt(crypto.uuidV4(), key.view(), other, group.keyEpoch, crypto.uuidV4(), "临时·ABCDEF",
                        "x"),
         true},
        {"sender not a member",
         crypto.encrypt(group.groupId, key.view(), stranger, group.keyEpoch, crypto.uuidV4(), "临时·ABCDEF",
                        "x"),
         false},
        {"bad signature", badSignature, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            EXPECT_ANY_THROW(deliver(sessions[0], c.envelope));
        } else {
            EXPECT_NO_THROW(deliver(sessions[0], c.envelope));
        }
        EXPECT_TRUE(rowsById().empty());
        EXPECT_TRUE(controller->messages.empty());
    }
    // None of them was remembered: the genuine envelope under a refused one's ID still gets in.
    deliver(sessions[0], peerEnvelope("真的", badSignature.messageId));
    EXPECT_EQ(rowsById()[badSignature.messageId].state, "p2p");
}

TEST_F(ChatPeersTest, ReplacedSessionFallsSilentAndOnlyTheCurrentOneSpeaks) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    run(ChatControllerProbe::connectRtc(*controller, group));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));

    RtcSessionCallbacks& stale = sessions[0];
    RtcSessionCallbacks& live = sessions[1];
    ConnectionReport report;
    report.signalingConnected = true;
    const ConnectionReport before = controller->connectionReport;
    stale.onReport(report);
    EXPECT_EQ(controller->connectionReport.signalingConnected, before.signalingConnected);
    EXPECT_TRUE(stale.memberIds().empty());
    EXPECT_FALSE(stale.mayParticipate());
    deliver(stale, peerEnvelope("迟到的"));
    EXPECT_TRUE(rowsById().empty());

    EXPECT_EQ(live.memberIds(), (std::set<std::string>{controller->identity->deviceId, other.deviceId}));
    EXPECT_TRUE(live.mayParticipate());
    EXPECT_EQ(live.publicKeyOf(other.deviceId), other.publicKey);
    live.onReport(report);
    EXPECT_TRUE(controller->connectionReport.signalingConnected);
    EXPECT_EQ(ChatControllerProbe::backoffSeconds(*controller), 2);

    // Closing the group silences the live one too.
    controller->activeGroup.reset();
    EXPECT_TRUE(live.memberIds().empty());
    deliver(live, peerEnvelope("关群之后"));
    EXPECT_TRUE(rowsById().empty());
}

TEST_F(ChatPeersTest, NoSessionStartsForAGroupWhoseKeyThisRunHasNotAccepted) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    Group unaccepted = group;
    unaccepted.keyEpoch = group.keyEpoch + 1;
    run(ChatControllerProbe::connectRtc(*controller, unaccepted));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
}

TEST_F(ChatPeersTest, LostSignallingInvalidatesTheNetworkAndReconnectsAfterTheBackoff) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const int registrations = requestsTo("/v1/devices");
    sessions[0].onConnectionLost();
    EXPECT_EQ(controller->notice, std::optional<std::string>(kStatusRetrying));
    EXPECT_FALSE(controller->online);
    EXPECT_FALSE(ChatControllerProbe::hasPeerSession(*controller));
    EXPECT_EQ(controller->connectionReport.summary, ConnectionReport::recovering().summary);
    EXPECT_TRUE(ChatControllerProbe::retryPending(*controller));
    drainEvents();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(requestsTo("/v1/devices"), registrations) << "nothing before the backoff";

    // 2 s plus at most 999 ms of jitter; the pass ends by starting a new session.
    advanceInSteps(3000);
    ASSERT_TRUE(waitUntil([&] { return controller->online && sessions.size() == 2; }, 10000));
    EXPECT_GT(requestsTo("/v1/devices"), registrations);
    EXPECT_FALSE(controller->notice.has_value());
}

TEST_F(ChatPeersTest, LostSignallingChangesNothingWhenDisposedInTheBackgroundOrBlocked) {
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"disposed", [this]() { controller->dispose(); }},
        {"in the background", [this]() { controller->lifecycleChanged(LifecycleState::Paused); }},
        {"participation blocked",
         [this]() {
             hangRoute("/client-policy"); // the refresh the block starts never lifts it
             const ClientPolicy newer{7, 2, 2, 4, clock->wallMs(), clock->wallMs() + 600000};
             ChatControllerProbe::observePeerPolicy(*controller, newer);
             ASSERT_FALSE(controller->participationAllowed());
         }},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            // A new installation and relay, as reopenFresh gives, before openWithSession opens.
            controller.reset();
            sessions.clear();
            resetInstallation();
            relay = Relay();
            group = Group();
            routes.erase("/client-policy");
            routes["/client-policy"] = [this](const RecordedRequest&, const TestResponder& r) {
                r.json(200, currentPolicy());
            };
        }
        first = false;
        openWithSession();
        ASSERT_FALSE(HasFatalFailure());
        c.setup();
        ASSERT_FALSE(HasFatalFailure());
        drainEvents();
        const std::optional<std::string> notice = controller->notice;
        const std::int64_t generation = ChatControllerProbe::connectionGeneration(*controller);
        sessions.back().onConnectionLost();
        EXPECT_EQ(controller->notice, notice);
        EXPECT_NE(controller->notice, std::optional<std::string>(kStatusRetrying));
        EXPECT_EQ(ChatControllerProbe::connectionGeneration(*controller), generation);
        EXPECT_FALSE(ChatControllerProbe::retryPending(*controller));
    }
}

TEST_F(ChatPeersTest, RememberedPeerIdsStopAtTwoThousandAndTheOldestGoesFirst) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const Envelope oldest = peerEnvelope("最早的");
    deliver(sessions[0], oldest);
    // 1,999 more remembered after it (delivering them all would only repeat the same steps).
    std::vector<std::string>& remembered = ChatControllerProbe::recentPeerMessageIds(*controller);
    ASSERT_EQ(remembered, std::vector<std::string>{oldest.messageId});
    for (int i = 1; i < 2000; ++i) {
        remembered.push_back("remembered-" + std::to_string(i));
    }
    // A tampered copy of a remembered ID is dropped before decryption, so it cannot fail.
    const auto tampered = [&](Envelope envelope) {
        envelope.signature = peerEnvelope("别的").signature;
        return envelope;
    };
    EXPECT_NO_THROW(deliver(sessions[0], tampered(oldest)));

    const Envelope newest = peerEnvelope("最新的");
    deliver(sessions[0], newest);
    ASSERT_EQ(remembered.size(), 2000u);
    EXPECT_EQ(remembered.front(), "remembered-1");
    EXPECT_EQ(remembered.back(), newest.messageId);
    // The oldest is forgotten: its tampered copy is now decrypted and refused; the newest is not.
    EXPECT_ANY_THROW(deliver(sessions[0], tampered(oldest)));
    EXPECT_NO_THROW(deliver(sessions[0], tampered(newest)));
    EXPECT_EQ(rowsById().size(), 2u);
}

TEST_F(ChatPeersTest, OverlappingStartsLeaveOnlyTheLastSessionRunning) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    // The running session takes its time to stop, so a second start comes while the first waits.
    PendingResult<void> gate;
    stopGate = gate;
    QCoro::Task<> first = ChatControllerProbe::connectRtc(*controller, group);
    QCoro::Task<> second = ChatControllerProbe::connectRtc(*controller, group);
    drainEvents();
    EXPECT_EQ(sessions.size(), 1u) << "a new session while the old one was still stopping";
    EXPECT_FALSE(ChatControllerProbe::hasPeerSession(*controller));
    EXPECT_TRUE(sessions[0].memberIds().empty()) << "the stopping session still speaks";
    gate.resolve();
    run(std::move(first));
    run(std::move(second));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(sessions[0].memberIds().empty());
    EXPECT_FALSE(sessions[1].memberIds().empty());
}

TEST_F(ChatPeersTest, TheSessionOfANewKeyEpochWaitsForTheOldOnesStop) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    PendingResult<void> gate;
    stopGate = gate;
    // The service lists the next epoch, whose key this device holds: the old epoch's session stops.
    group.keyEpoch = 2;
    run(controller->store->saveKey(group, crypto.randomKey()));
    run(ChatControllerProbe::refreshMembers(*controller, group));
    ASSERT_TRUE(controller->activeGroup);
    ASSERT_EQ(controller->activeGroup->keyEpoch, 2);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(ChatControllerProbe::hasPeerSession(*controller));

    QCoro::Task<> connecting = ChatControllerProbe::connectRtc(*controller, *controller->activeGroup);
    drainEvents();
    EXPECT_EQ(sessions.size(), 1u) << "a new session while the old one was still stopping";
    gate.resolve();
    run(std::move(connecting));
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
}
} // namespace
} // namespace lumaret::test
