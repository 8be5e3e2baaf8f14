/*
 * Exercises the mesh session against a simulated world whose relay, peer-connection network,
 * timers, ICE answer and member keys are fakes that each test configures and drives. A test builds
 * a MeshWorld, adds nodes, starts their sessions, and then injects relay frames, signals or
 * data-channel texts. It observes the results through the session's peerIds, status and report,
 * through the MeshNode counters (tickets, reloads, syncs, lost, envelopes), and through the frames
 * the relay received. The helpers at the top read those recorded frames and created connections,
 * and Pair sets up two started, mutually authenticated members. Deadlines are checked by advancing
 * the world's timers to one millisecond short of the expected value and then by the final
 * millisecond.
 */
#include "mesh/rtc_session.h"

#include "mesh_world.h"
#include "support/task_helpers.h"

#include <build_settings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace lumaret::test {
namespace {

// True only when the session lists exactly `peers` IDs and every listed one is authenticated. An
// extra or missing peer fails even if all listed peers are authenticated, and with `peers` 0 an
// empty list passes.
bool allAuthenticated(const MeshNode& node, std::size_t peers) {
    const auto ids = node.session->peerIds();
    return ids.size() == peers && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
               return node.session->peerAuthenticated(id);
           });
}

// Gathers the `to` field of every offer signal that `from` sent through the relay, across all
// frames recorded so far. Because it is a set, repeated offers to the same member show up once, so
// it tells whom a member offered to rather than how often.
std::set<std::string> offersSentBy(const MeshWorld& world, const std::string& from) {
    std::set<std::string> to;
    for (const auto& [sender, frame] : world.relay.received) {
        if (sender == from && frame.value("type", "") == "signal" &&
            frame["signal"].value("kind", "") == "offer") {
            to.insert(frame.value("to", ""));
        }
    }
    return to;
}

// A signal from `from` to `to` as the relay passes it on.
void relaySignal(MeshWorld& world, const std::string& to, const std::string& from, const Json& signal) {
    // Bypasses any session on the sending side, so the receiver sees a signal that no real member
    // produced.
    world.relay.emitFrame(to, Json{{"type", "signal"}, {"from", from}, {"signal", signal}});
}

// A connection made straight on the fake network, outside any session, to play the remote offerer.
// Tests put its id into an SDP of the form "fake-offer <id>" so the answering connection can later
// be matched to it.
std::shared_ptr<FakePeerConnection> fakeOfferer(MeshWorld& world) {
    return std::static_pointer_cast<FakePeerConnection>(run(world.network.create(Json::object())));
}

// Counts every answer signal sent by `from`, adding each match as 0 or 1. Unlike offersSentBy it
// counts repeats, so a test can check that exactly one new answer went out.
int answersSentBy(const MeshWorld& world, const std::string& from) {
    int answers = 0;
    for (const auto& [sender, frame] : world.relay.received) {
        answers += sender == from && frame.value("type", "") == "signal" &&
                   frame["signal"].value("kind", "") == "answer";
    }
    return answers;
}

// The last connection made that has answered an offer, if any.
std::shared_ptr<FakePeerConnection> lastAnswerer(const MeshWorld& world) {
    std::shared_ptr<FakePeerConnection> found;
    // Goes in creation order and overwrites on each match, so the latest answering connection
    // wins. Connections already destroyed fail lock() and are skipped; null comes back when none
    // has answered.
    for (const auto& weak : world.network.created) {
        auto c = weak.lock();
        if (c && c->localDescription && c->localDescription->type == "answer") {
            found = c;
        }
    }
    return found;
}

void startAll(MeshWorld& world) {
    for (auto& node : world.nodes) {
        // Each start runs to completion before the next node starts, so earlier nodes are already
        // signalling when later ones join.
        run(node->session->start());
    }
}

// Three members in sorted ID order; each must end with both others authenticated before the
// traffic checks.
TEST(RtcSession, ThreeMembersAuthenticateEachOtherAndCarryEnvelopes) {
    MeshWorld world;
    for (int i = 0; i < 3; ++i) {
        world.add();
    }
    startAll(world);
    const auto ring = world.sorted();
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(ring.begin(), ring.end(), [](MeshNode* n) { return allAuthenticated(*n, 2); });
        },
        10000));

    // The lowest ID offers to both others, the middle one to the highest; nobody offers twice.
    EXPECT_EQ(offersSentBy(world, ring[0]->id()), (std::set<std::string>{ring[1]->id(), ring[2]->id()}));
    // The middle member offers only upward, and it does not offer to the lowest, which already
    // offered to it.
    EXPECT_EQ(offersSentBy(world, ring[1]->id()), (std::set<std::string>{ring[2]->id()}));
    EXPECT_TRUE(offersSentBy(world, ring[2]->id()).empty());

    // direct counts the lowest member's links; with two peers it reaches 2 once both report a
    // direct connection.
    ASSERT_TRUE(waitUntil([&] { return ring[0]->session->report().direct == 2; }, 5000));
    const ConnectionReport report = ring[0]->session->report();
    EXPECT_TRUE(report.signalingConnected);
    EXPECT_EQ(report.connecting, 0);
    EXPECT_TRUE(report.lastConnectMs.has_value());
    // The world's ICE answer has no relayConfigured here, so the summary stays kStatusNoRelay even
    // with every link direct.
    EXPECT_EQ(report.summary, kStatusNoRelay);
    EXPECT_GE(ring[0]->syncs, 1);
    EXPECT_EQ(ring[0]->policies.size(), 2u); // every peer's ticket policy went to the observer

    // An envelope authored by the middle member must arrive once at each of the other two,
    // unchanged.
    const Envelope envelope = world.envelopeFrom(*ring[1]);
    run(ring[1]->session->broadcast(envelope));
    ASSERT_TRUE(waitUntil([&] { return ring[0]->envelopes.size() == 1 && ring[2]->envelopes.size() == 1; }));
    EXPECT_EQ(ring[0]->envelopes[0], envelope);

    // Envelopes of another epoch or another sender are not broadcast.
    Envelope otherEpoch = envelope;
    // 3 only needs to differ from the world's key epoch; the "ticket of another epoch" case below
    // uses the same value.
    otherEpoch.keyEpoch = 3;
    run(ring[1]->session->broadcast(otherEpoch));
    // Authored by the lowest member but broadcast by the middle one, so the sender does not match
    // the author.
    run(ring[1]->session->broadcast(world.envelopeFrom(*ring[0])));
    // Lets any delivery that would have happened run before the counts are checked to still be 1.
    drainEvents();
    EXPECT_EQ(ring[0]->envelopes.size(), 1u);
    EXPECT_EQ(ring[2]->envelopes.size(), 1u);
}

// With ten members each keeps four neighbours on each side of the sorted ring, eight peers in all.
TEST(RtcSession, TenMembersKeepToTheRingAndTheConnectionCap) {
    MeshWorld world;
    for (int i = 0; i < 10; ++i) {
        world.add();
    }
    world.relay.announcing = false; // one announcement of all ten: every member sees the full ring
    startAll(world);
    // A single announcement after every session has started, so no member chooses neighbours from
    // a partial list.
    world.relay.announce();
    const auto ring = world.sorted();
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(ring.begin(), ring.end(), [](MeshNode* n) { return allAuthenticated(*n, 8); });
        },
        20000));
    // Neighbours wrap modulo 10. For i = 0, j = 1..4 gives members 1, 2, 3, 4 and (10 − j) % 10
    // gives 9, 8, 7, 6, leaving 5 as the only member it is not linked to.
    for (std::size_t i = 0; i < ring.size(); ++i) {
        std::set<std::string> expected;
        for (std::size_t j = 1; j <= 4; ++j) {
            expected.insert(ring[(i + j) % 10]->id());
            expected.insert(ring[(i + 10 - j) % 10]->id());
        }
        const auto ids = ring[i]->session->peerIds();
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected) << "member " << i;
    }

    // A ninth connection is refused: an offer from a lower member that is not a neighbour.
    MeshNode& top = *ring[9];
    // For member 9 the neighbours are 0..3 and 5..8, so member 4 is the one lower member outside
    // its eight.
    const MeshNode& opposite = *ring[4];
    const int before = static_cast<int>(world.network.created.size());
    // The test's own connection stands in for member 4's offerer; its id goes into the SDP.
    auto extra = run(world.network.create(Json::object()));
    world.relay.emitFrame(
        top.id(), Json{{"type", "signal"},
                       {"from", opposite.id()},
                       {"signal",
                        {{"kind", "offer"},
                         {"sdp", "fake-offer " + std::static_pointer_cast<FakePeerConnection>(extra)->id}}}});
    // The refused offer surfaces as kStatusSignalFailed, and the eight existing peers stay.
    ASSERT_TRUE(waitUntil([&] { return top.session->status() == kStatusSignalFailed; }));
    EXPECT_EQ(top.session->peerIds().size(), 8u);
    EXPECT_EQ(static_cast<int>(world.network.created.size()), before + 1); // only the test's own
}

// The node is placed sixth of twelve: five IDs sort below it and six above, so it offers only to
// the four nearest higher ones.
TEST(RtcSession, TwelveAnnouncedMembersGiveTheSixthItsFourHigherNeighbours) {
    MeshWorld world;
    MeshNode& node = world.add();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back("!" + std::to_string(i)); // sorts below every Base64 character
    }
    for (int i = 0; i < 6; ++i) {
        ids.push_back("~" + std::to_string(i)); // sorts above
    }
    for (const auto& id : ids) {
        world.members.insert(id);
    }
    // Signals are recorded but not delivered, so the invented IDs never answer and only the node's
    // own offers are counted.
    world.relay.relaySignals = false;
    run(node.session->start());
    // The list carries the node's own ID, which it must not treat as a peer.
    Json peers = Json::array({node.id()});
    for (const auto& id : ids) {
        peers.push_back(id);
    }
    peers.push_back(42);         // not a text: skipped
    peers.push_back("stranger"); // not a member: never connected
    world.relay.emitFrame(node.id(), Json{{"type", "peers"}, {"peers", peers}});
    ASSERT_TRUE(waitUntil([&] { return offersSentBy(world, node.id()).size() == 4; }));
    EXPECT_EQ(offersSentBy(world, node.id()), (std::set<std::string>{"~0", "~1", "~2", "~3"}));
    // Only the four offers make peers; the lower neighbours would have to offer first.
    EXPECT_EQ(node.session->peerIds().size(), 4u);
    EXPECT_GE(node.reloads, 1); // the unknown ID asked for a member reload
}

// The table's values fit renewing at the lesser of 300 s and 240 s before the ICE expiry, with 60
// s when that point is already past. For example, 30 min gives 300000, 250000.5 ms is cut to
// 250000 and gives 10000, and 100 s gives 60000. Values beyond the 64-bit range count as far
// future, and values below it as long past.
TEST(RtcSession, RenewalsComeAtThreeHundredSecondsAndBeforeTheIceExpiry) {
    struct Case {
        const char* name;
        Json expiresAt; // null: none
        std::int64_t renewsAtMs;
    };
    // Expiries in the table are set relative to this wall time.
    const std::int64_t now = FakeClock().wallMs();
    const std::vector<Case> cases = {
        {"no ICE expiry", nullptr, 300000},
        {"ICE expiring in 100 s", now + 100000, 60000},
        {"ICE expiring in 30 min", now + 1800000, 300000},
        {"ICE expiring in 5 min", now + 300000, 60000},
        {"ICE expiry as a real, cut to whole milliseconds", static_cast<double>(now) + 250000.5, 10000},
        {"ICE expired at the lowest 64-bit value", std::numeric_limits<std::int64_t>::min(), 60000},
        {"ICE expiry beyond the 64-bit range", 1e19, 300000},
        {"ICE expiry of 1e300", 1e300, 300000},
        {"ICE expiry of -1e300", -1e300, 60000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MeshWorld world;
        MeshNode& node = world.add();
        // Only cases with an expiry put one in the world's ICE answer; the others leave the key
        // absent.
        if (!test.expiresAt.is_null()) {
            world.ice["expiresAt"] = test.expiresAt;
        }
        run(node.session->start());
        ASSERT_TRUE(node.session->signallingOpen());
        // One millisecond before the expected renewal, nothing has renewed yet: still the first
        // ticket.
        world.time.timers.advance(test.renewsAtMs - 1);
        drainEvents();
        EXPECT_EQ(node.tickets, 1);
        // The last millisecond brings the renewal: a second ticket and a second socket open, with
        // no loss reported to the owner.
        world.time.timers.advance(1);
        ASSERT_TRUE(waitUntil([&] { return node.tickets == 2 && node.session->signallingOpen(); }));
        EXPECT_EQ(world.relay.opens[node.id()], 2);
        EXPECT_EQ(node.lost, 0);
    }
}

// A lease of 5 s ends while start is stuck on the ICE request; the renewal must wait for that
// start and then bring the session up.
TEST(RtcSession, ALeaseEndingDuringAStartRestartsOnceThatStartEnds) {
    MeshWorld world;
    MeshNode& node = world.add();
    TicketTerms shortLease = world.terms();
    shortLease.expiresAt = world.time.clock.wallMs() + 5000;
    node.ticketTerms = shortLease;
    // A pending gate makes the world hold its ICE request until the test resolves it.
    world.iceGate = PendingResult<Json>();
    // start() rather than run(), so the test keeps control while the start is in flight.
    auto starting = start(node.session->start());
    ASSERT_TRUE(waitUntil([&] { return node.tickets == 1; }));

    world.time.timers.advance(5000); // the lease runs out while the ICE request hangs
    drainEvents();
    // The next ticket uses the default terms, so the renewal does not get another short lease.
    node.ticketTerms.reset();
    // The gate is copied and the world's gate cleared before resolving, so the renewal's own ICE
    // request is answered at once instead of hanging too.
    PendingResult<Json> gate = *world.iceGate;
    world.iceGate.reset();
    gate.resolve(world.ice);
    ASSERT_TRUE(waitUntil([&] { return starting.isDone(); }));
    ASSERT_TRUE(waitUntil([&] { return node.session->signallingOpen(); }))
        << "the renewal left a dead session";
    // Exactly one renewal: the first ticket plus one more.
    EXPECT_EQ(node.tickets, 2);
    EXPECT_TRUE(node.session->hasTicket());
}

// Each case breaks one step of start; `lost` is how many times the owner was told the session was
// lost.
TEST(RtcSession, StartFailuresReportAndAskTheOwnerOnce) {
    struct Case {
        const char* name;
        std::function<void(MeshWorld&, MeshNode&)> setUp;
        std::string status;
        int lost;
    };
    const std::vector<Case> cases = {
        {"ticket of another epoch",
         [](MeshWorld& w, MeshNode& n) {
             TicketTerms other = w.terms();
             other.keyEpoch = 3;
             n.ticketTerms = other;
         },
         kStatusRetrying, 1},
        {"socket refused", [](MeshWorld& w, MeshNode&) { w.relay.refuseOpen = true; }, kStatusRetrying, 1},
        {"group not migrated", [](MeshWorld&, MeshNode& n) { n.allowed = false; }, kStatusGroupNotReady, 0},
        {"ICE failing while admitted", [](MeshWorld& w, MeshNode&) { w.iceFails = true; }, kStatusNoRelay, 0},
        {"relay fallback configured", [](MeshWorld& w, MeshNode&) { w.ice["relayConfigured"] = true; },
         kStatusRelayFallback, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MeshWorld world;
        MeshNode& node = world.add();
        test.setUp(world, node);
        run(node.session->start());
        // Every failing start must leave at least one report, whose last summary names the
        // failure.
        ASSERT_FALSE(node.reports.empty());
        EXPECT_EQ(node.reports.back().summary, test.status);
        EXPECT_EQ(node.lost, test.lost);
    }
}

TEST(RtcSession, TheFallbackStunServerIsUsedWhenTheIceRequestFails) {
    MeshWorld world;
    world.iceFails = true;
    MeshNode& low = world.add();
    MeshNode& high = world.add();
    startAll(world);
    ASSERT_TRUE(waitUntil([&] { return allAuthenticated(low, 1) && allAuthenticated(high, 1); }));
    // The first connection created is the lower member's offering one.
    auto connection = world.network.created.front().lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->configuration["iceServers"][0]["urls"], settings::kFallbackStunServer);
    EXPECT_EQ(connection->configuration["sdpSemantics"], "unified-plan");
}

// Each case sends one text frame. It is followed by a binary members_changed and a
// message_available marker, and only the text frame may cause a member reload.
TEST(RtcSession, UntrustedFramesAreDropped) {
    struct Case {
        const char* name;
        QString text;
        int reloads;
    };
    // Builds a frame of exactly `size` characters by inserting x's inside the pad string, before
    // the closing quote and brace. Inserting size − L characters into the L-character base gives
    // size.
    const auto peersFrame = [](int size) {
        QString frame = QStringLiteral("{\"type\":\"peers\",\"peers\":[\"unknown\"],\"pad\":\"\"}");
        frame.insert(frame.size() - 2, QString(size - frame.size(), QLatin1Char('x')));
        return frame;
    };
    const std::vector<Case> cases = {
        {"peers at the limit", peersFrame(65536), 1},
        {"peers over the limit", peersFrame(65537), 0},
        {"not an object", QStringLiteral("[\"peers\"]"), 0},
        {"not JSON", QStringLiteral("{peers"), 0},
        {"unknown type", QStringLiteral("{\"type\":\"hello\",\"peers\":[\"unknown\"]}"), 0},
        {"type as a number", QStringLiteral("{\"type\":5}"), 0},
        {"peers not a list", QStringLiteral("{\"type\":\"peers\",\"peers\":\"unknown\"}"), 0},
        {"members changed", QStringLiteral("{\"type\":\"members_changed\"}"), 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MeshWorld world;
        MeshNode& node = world.add();
        run(node.session->start());
        const int before = node.reloads;
        world.relay.emitText(node.id(), test.text);
        // This binary members_changed must never reload, since only the text case for
        // members_changed expects 1.
        world.relay.emitBinary(node.id(), QByteArray("{\"type\":\"members_changed\"}"));
        world.relay.emitFrame(node.id(), Json{{"type", "message_available"}}); // a marker behind it
        const int syncs = node.syncs;
        // The marker's sync shows every frame before it has been handled, so the reload count is
        // final.
        ASSERT_TRUE(waitUntil([&] { return node.syncs == syncs + 1; }));
        drainEvents();
        EXPECT_EQ(node.reloads - before, test.reloads);
        // Dropping a frame must not close the signalling socket.
        EXPECT_TRUE(node.session->signallingOpen());
    }
}

// Signals that cannot be used must create no peer, except where the sender is a known member.
TEST(RtcSession, BadSignalsAreDroppedWithoutAPeer) {
    MeshWorld world;
    MeshNode& node = world.add();
    MeshNode& other = world.add();
    // Nothing the node sends is delivered, so no other session reacts.
    world.relay.relaySignals = false;
    run(node.session->start());
    // From oneself: ignored without any member reload or peer.
    world.relay.emitFrame(
        node.id(),
        Json{{"type", "signal"}, {"from", node.id()}, {"signal", {{"kind", "answer"}, {"sdp", "x"}}}});
    // From a device that stays unknown: one member reload, then dropped without a status.
    world.relay.emitFrame(
        node.id(),
        Json{{"type", "signal"}, {"from", "stranger"}, {"signal", {{"kind", "answer"}, {"sdp", "x"}}}});
    // A number where the SDP belongs: that signal fails, the sender's next one still runs.
    world.relay.emitFrame(node.id(), Json{{"type", "signal"},
                                          {"from", other.id()},
                                          {"signal", {{"kind", "candidate"}, {"candidate", 5}}}});
    // A well-formed candidate from a known member arrives before any offer; it creates the one
    // peer the test expects.
    world.relay.emitFrame(node.id(), Json{{"type", "signal"},
                                          {"from", other.id()},
                                          {"signal",
                                           {{"kind", "candidate"},
                                            {"candidate", "candidate:early"},
                                            {"sdpMid", "0"},
                                            {"sdpMLineIndex", 0}}}});
    // The failed numeric candidate sets kStatusSignalFailed, and the valid one that follows still
    // creates the peer.
    ASSERT_TRUE(waitUntil([&] {
        return node.session->status() == kStatusSignalFailed && node.session->peerIds().size() == 1;
    }));
    drainEvents();
    // Only the unknown sender reloaded members; the frame from the node itself did not.
    EXPECT_EQ(node.reloads, 1);
    EXPECT_EQ(node.session->peerIds(), std::vector<std::string>{other.id()});
}

TEST(RtcSession, EarlyCandidatesWaitForTheDescriptionAndOnly128AreKept) {
    MeshWorld world;
    world.add();
    world.add();
    MeshNode& lower = *world.sorted()[0];
    MeshNode& node = *world.sorted()[1]; // answers offers from the lower ID
    world.relay.relaySignals = false;
    run(node.session->start());
    // 130 candidates arrive before the offer; c128 and c129 are past the limit and are dropped,
    // not the oldest ones.
    for (int i = 0; i < 130; ++i) {
        world.relay.emitFrame(node.id(), Json{{"type", "signal"},
                                              {"from", lower.id()},
                                              {"signal",
                                               {{"kind", "candidate"},
                                                {"candidate", "c" + std::to_string(i)},
                                                {"sdpMid", nullptr},
                                                {"sdpMLineIndex", 0}}}});
    }
    // The test's own offerer, named in the offer's SDP below.
    auto offerer = std::static_pointer_cast<FakePeerConnection>(run(world.network.create(Json::object())));
    world.relay.emitFrame(node.id(),
                          Json{{"type", "signal"},
                               {"from", lower.id()},
                               {"signal", {{"kind", "offer"}, {"sdp", "fake-offer " + offerer->id}}}});
    std::shared_ptr<FakePeerConnection> answerer;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& weak : world.network.created) {
            auto c = weak.lock();
            // The answerer is whichever connection other than the test's offerer has a local
            // description.
            if (c && c != offerer && c->localDescription) {
                answerer = c;
            }
        }
        return answerer != nullptr;
    }));
    // The buffered candidates are added in arrival order once the description is set: c0 first,
    // c127 last.
    ASSERT_EQ(answerer->addedCandidates.size(), 128u);
    EXPECT_EQ(answerer->addedCandidates.front().candidate, "c0");
    EXPECT_EQ(answerer->addedCandidates.back().candidate, "c127");
}

// Two members connected and authenticated; `low` offered, `high` answered.
struct Pair {
    MeshWorld world;
    MeshNode* low = nullptr;
    MeshNode* high = nullptr;

    // Uses EXPECT rather than ASSERT for the wait, so tests call HasFailure() right after making a
    // Pair.
    Pair() {
        world.add();
        world.add();
        // In sorted order the lower member makes the offer, as the three-member test checks.
        low = world.sorted()[0];
        high = world.sorted()[1];
        startAll(world);
        EXPECT_TRUE(waitUntil([&] { return allAuthenticated(*low, 1) && allAuthenticated(*high, 1); }));
    }

    // The channel end at `low` through which texts reach `high` unchecked by the session.
    std::shared_ptr<FakeDataChannel> lowChannel() {
        // Returns the first open offer-side connection's first channel, which is the lower
        // member's end; null when there is none.
        for (auto& weak : world.network.created) {
            auto connection = weak.lock();
            if (connection && !connection->closed && connection->localDescription &&
                connection->localDescription->type == "offer" && !connection->channels.empty()) {
                return connection->channels.front();
            }
        }
        return nullptr;
    }
};

// Each case sends one text on low's channel and then a valid envelope as a marker. A rule break
// drops the peer before the marker arrives, while an accepted or ignored text lets it through.
TEST(RtcSession, PeerMessagesThatBreakTheRulesDropThePeer) {
    struct Case {
        const char* name;
        std::function<std::string(Pair&)> text;
        bool dropped;
        // The valid-envelope case expects 2: its own envelope plus the marker.
        std::size_t delivered = 1; // the marker envelope, when the peer stays
    };
    const auto message = [](const Envelope& envelope) {
        return Json{{"type", "message"}, {"envelope", envelope.toJson()}};
    };
    const std::vector<Case> cases = {
        {"a valid envelope", [&](Pair& p) { return compactJson(message(p.world.envelopeFrom(*p.low))); },
         false, 2},
        {"a third key",
         [&](Pair& p) {
             Json m = message(p.world.envelopeFrom(*p.low));
             m["extra"] = 1;
             return compactJson(m);
         },
         true},
        {"another member's envelope passed on",
         [&](Pair& p) {
             // A third member joins after the pair is set up; its envelope is sent on low's
             // channel as if low had passed it on.
             MeshNode& third = p.world.add();
             return compactJson(message(p.world.envelopeFrom(third)));
         },
         true},
        {"an envelope of another group",
         [&](Pair& p) {
             Envelope e = p.world.envelopeFrom(*p.low);
             e.groupId = "00000000-0000-4000-8000-000000000000";
             return compactJson(message(e));
         },
         true},
        {"not JSON", [](Pair&) { return std::string("{\"type\":"); }, true},
        {"a JSON list", [](Pair&) { return std::string("[1,2]"); }, true},
        {"another type", [](Pair&) { return std::string("{\"type\":\"ping\"}"); }, true},
        {"a second hello",
         [](Pair&) { return std::string("{\"type\":\"hello\",\"ticket\":{},\"nonce\":\"x\"}"); }, true},
        {"over 16,384 characters (ignored)",
         [](Pair&) { return std::string("{\"type\":\"ping\",\"pad\":\"") + std::string(16384, 'x') + "\"}"; },
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Pair pair;
        // Catches a failed wait in the Pair constructor.
        ASSERT_FALSE(HasFailure());
        auto channel = pair.lowChannel();
        ASSERT_TRUE(channel);
        run(channel->send(test.text(pair)));
        // A valid envelope behind it shows the queue has moved on.
        run(channel->send(compactJson(
            Json{{"type", "message"}, {"envelope", pair.world.envelopeFrom(*pair.low).toJson()}})));
        if (test.dropped) {
            // A dropped peer is gone before the marker, so nothing is delivered and the status
            // names the refusal.
            ASSERT_TRUE(waitUntil([&] { return pair.high->session->peerIds().empty(); }));
            EXPECT_EQ(pair.high->session->status(), kStatusPeerRefused);
            EXPECT_TRUE(pair.high->envelopes.empty());
        } else {
            ASSERT_TRUE(waitUntil([&] { return pair.high->envelopes.size() == test.delivered; }));
            EXPECT_TRUE(allAuthenticated(*pair.high, 1));
        }
    }
}

TEST(RtcSession, AnEnvelopeTheOwnerCannotOpenDropsThePeer) {
    Pair pair;
    // The owner's check throws on every envelope, which the session treats as a reason to drop the
    // sender.
    pair.high->envelopeCheck = [](const Envelope&) { throw FormatError("消息签名无效"); };
    run(pair.low->session->broadcast(pair.world.envelopeFrom(*pair.low)));
    ASSERT_TRUE(waitUntil([&] { return pair.high->session->peerIds().empty(); }));
    EXPECT_EQ(pair.high->session->status(), kStatusPeerRefused);
}

// Runs once with the transport reporting connected and once without; in both, a peer that never
// authenticates is closed at 12 s and no new offer follows.
TEST(RtcSession, APeerNotAuthenticatedWithinTwelveSecondsIsOnlyRemoved) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected, handshake stalled" : "never reported connected");
        MeshWorld world;
        world.network.reportConnected = connected;
        world.add();
        world.add();
        MeshNode& low = *world.sorted()[0];
        MeshNode& high = *world.sorted()[1];
        world.keys.erase(low.id()); // high cannot check low's ticket: it closes the channel ...
        startAll(world);
        ASSERT_TRUE(waitUntil(
            [&] { return low.session->peerIds().size() == 1 && high.session->peerIds().size() == 1; }));
        drainEvents();
        EXPECT_FALSE(low.session->peerAuthenticated(high.id())); // ... so low never hears a proof
        // The front connection is low's offering connection to high.
        const auto first = world.network.created.front().lock();
        ASSERT_TRUE(first);
        // At 11999 ms the handshake deadline has not passed, so the connection is still open.
        world.time.timers.advance(11999);
        drainEvents();
        EXPECT_EQ(first->closeCalls, 0);

        const std::size_t framesBefore = world.relay.received.size();
        const std::size_t connectionsBefore = world.network.created.size();
        // The last millisecond reaches the 12 s deadline and closes the connection.
        world.time.timers.advance(1);
        ASSERT_TRUE(waitUntil([&] { return first->closeCalls > 0; }));
        // A peer that never proves itself gets no new connection every 12 s: nothing more is
        // offered until the next neighbour choice.
        world.time.runUntil([] { return false; }, 60000);
        drainEvents();
        int offers = 0;
        // Only offers made after the close are counted.
        for (std::size_t i = framesBefore; i < world.relay.received.size(); ++i) {
            const auto& [sender, frame] = world.relay.received[i];
            offers += sender == low.id() && frame.value("type", "") == "signal" &&
                      frame["signal"].value("kind", "") == "offer";
        }
        EXPECT_EQ(offers, 0);
        EXPECT_EQ(world.network.created.size(), connectionsBefore);
        EXPECT_TRUE(low.session->peerIds().empty());
    }
}

// A peer whose connection never comes up is kept until 30 s pass, and after that neither side
// offers again.
TEST(RtcSession, APeerThatNeverConnectsIsOnlyRemovedAfterThirtySeconds) {
    struct Case {
        const char* name;
        bool connectAutomatically;
        bool offererKnowsTheKey;
        bool offererWaits; // else the answerer: the side that only the connect deadline clears
    };
    const std::vector<Case> cases = {
        // The answering side binds no channel before the connection is up (the offering side's
        // handshake deadline clears its own peer after 12 s).
        {"the transport never comes up", false, true, false},
        // The offering side has no key for the other member yet: it closes its own channel, and
        // the connection (reported as never connected) goes nowhere.
        {"the offerer cannot bind its channel", true, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MeshWorld world;
        world.network.connectAutomatically = test.connectAutomatically;
        world.network.reportConnected = false;
        world.add();
        world.add();
        MeshNode& low = *world.sorted()[0];
        MeshNode& high = *world.sorted()[1];
        if (!test.offererKnowsTheKey) {
            // Without high's key the lower member cannot bind its channel and closes it.
            world.keys.erase(high.id());
        }
        startAll(world);
        std::shared_ptr<FakePeerConnection> answering;
        ASSERT_TRUE(waitUntil([&] { return (answering = lastAnswerer(world)) != nullptr; }));
        const auto offering = world.network.created.front().lock();
        ASSERT_TRUE(offering);
        // Picks the side whose peer only the 30 s connect deadline removes.
        const auto waiting = test.offererWaits ? offering : answering;
        MeshNode& waiter = test.offererWaits ? low : high;
        drainEvents();
        // At 29999 ms the waiting side keeps its peer and its connection open.
        world.time.timers.advance(29999);
        drainEvents();
        EXPECT_EQ(waiting->closeCalls, 0);
        EXPECT_EQ(waiter.session->peerIds().size(), 1u);

        const std::size_t framesBefore = world.relay.received.size();
        const std::size_t connectionsBefore = world.network.created.size();
        // At 30 s both connections close and both sides drop the peer.
        world.time.timers.advance(1);
        ASSERT_TRUE(waitUntil([&] {
            return offering->closeCalls > 0 && low.session->peerIds().empty() && answering->closeCalls > 0 &&
                   high.session->peerIds().empty();
        }));
        // Offering again would fail the same way every 30 s: nothing more is offered until the
        // next neighbour choice.
        world.time.runUntil([] { return false; }, 240000);
        drainEvents();
        int offers = 0;
        for (std::size_t i = framesBefore; i < world.relay.received.size(); ++i) {
            const auto& [sender, frame] = world.relay.received[i];
            // Offers from either side are counted here, not only from low.
            offers += frame.value("type", "") == "signal" && frame["signal"].value("kind", "") == "offer";
        }
        EXPECT_EQ(offers, 0);
        EXPECT_EQ(world.network.created.size(), connectionsBefore);
        EXPECT_TRUE(low.session->peerIds().empty());
        EXPECT_TRUE(high.session->peerIds().empty());
    }
}

TEST(RtcSession, FailedConnectionsRetryWithGrowingDelays) {
    Pair pair;
    MeshNode& low = *pair.low;
    // Scans from the newest connection back, so it finds low's current open offering connection.
    const auto connectionTo = [&]() -> std::shared_ptr<FakePeerConnection> {
        for (auto it = pair.world.network.created.rbegin(); it != pair.world.network.created.rend(); ++it) {
            auto c = it->lock();
            if (c && !c->closed && c->localDescription && c->localDescription->type == "offer") {
                return c;
            }
        }
        return nullptr;
    };
    // Recovered connections authenticate but never report connected, so the factor keeps growing.
    pair.world.network.reportConnected = false;
    struct Step {
        RtcPeerConnectionState state;
        std::int64_t delayMs;
    };
    // The delay doubles from 2 s on each failure and stops at 32 s. A Disconnected state is
    // treated the same as Failed.
    const std::vector<Step> steps = {
        {RtcPeerConnectionState::Failed, 2000},       {RtcPeerConnectionState::Failed, 4000},
        {RtcPeerConnectionState::Disconnected, 8000}, {RtcPeerConnectionState::Failed, 16000},
        {RtcPeerConnectionState::Failed, 32000},      {RtcPeerConnectionState::Failed, 32000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.delayMs);
        auto connection = connectionTo();
        ASSERT_TRUE(connection);
        // The status changes at once, but the connection is only closed and replaced after the
        // delay.
        connection->emitState(step.state);
        EXPECT_EQ(low.session->status(), kStatusPeerChanged);
        // One millisecond before the delay the old connection must still be open.
        pair.world.time.timers.advance(step.delayMs - 1);
        drainEvents();
        EXPECT_FALSE(connection->closed);
        // At the delay the old connection closes, a new offering one appears, and it authenticates
        // again.
        pair.world.time.timers.advance(1);
        ASSERT_TRUE(
            waitUntil([&] { return connection->closed && connectionTo() && allAuthenticated(low, 1); }));
    }
    // A connection that comes up and drops again within a minute leaves the factor as it is ...
    auto connection = connectionTo();
    // Up for kSteadyConnectionMs − 1 only: the delay stays at 32 s, shown by the check at 31999
    // and then 32000.
    connection->emitState(RtcPeerConnectionState::Connected);
    pair.world.time.timers.advance(kSteadyConnectionMs - 1);
    connection->emitState(RtcPeerConnectionState::Failed);
    pair.world.time.timers.advance(31999);
    drainEvents();
    EXPECT_FALSE(connection->closed);
    pair.world.time.timers.advance(1);
    ASSERT_TRUE(waitUntil([&] { return connection->closed && connectionTo() && allAuthenticated(low, 1); }));
    // ... one that stays up for a minute resets it.
    connection = connectionTo();
    // Up for the full kSteadyConnectionMs: the delay returns to 2 s, so the connection closes
    // after 2000.
    connection->emitState(RtcPeerConnectionState::Connected);
    pair.world.time.timers.advance(kSteadyConnectionMs);
    connection->emitState(RtcPeerConnectionState::Failed);
    pair.world.time.timers.advance(2000);
    ASSERT_TRUE(waitUntil([&] { return connection->closed; }));
}

TEST(RtcSession, ASecondOfferReplacesThePeerThatAlreadyHasOne) {
    Pair pair;
    auto old = pair.world.network.created.front().lock();
    const std::shared_ptr<FakePeerConnection> answererOld = lastAnswerer(pair.world);
    ASSERT_TRUE(answererOld);
    auto restarted =
        std::static_pointer_cast<FakePeerConnection>(run(pair.world.network.create(Json::object())));
    // The label matches what the real offerer opens, so the channel can bind.
    run(restarted->createDataChannel("lumaret-v2"));
    pair.world.time.timers.advance(kRetryBaseMs); // the member's retry delay since the peer was made
    pair.world.relay.emitFrame(pair.high->id(),
                               Json{{"type", "signal"},
                                    {"from", pair.low->id()},
                                    {"signal", {{"kind", "offer"}, {"sdp", "fake-offer " + restarted->id}}}});
    // The new offer closes the answering connection that served low before.
    ASSERT_TRUE(waitUntil([&] { return answererOld->closed; }));
    ASSERT_TRUE(waitUntil([&] { return pair.high->session->peerIds().size() == 1; }));
    std::shared_ptr<FakePeerConnection> answererNew;
    // The new answerer is the connection whose remote SDP names the restarted offerer.
    for (auto& weak : pair.world.network.created) {
        auto c = weak.lock();
        if (c && c != answererOld && c->remoteDescription &&
            c->remoteDescription->sdp == "fake-offer " + restarted->id) {
            answererNew = c;
        }
    }
    ASSERT_TRUE(answererNew);
    ASSERT_TRUE(waitUntil([&] { return answererNew->localDescription.has_value(); }));

    // The new channel opens; a peer message before any handshake drops the peer again.
    run(restarted->setRemoteDescription(*answererNew->localDescription));
    ASSERT_TRUE(waitUntil([&] { return restarted->channels[0]->state() == RtcDataChannelState::Open; }));
    // A message sent before any hello breaks the handshake order, so the peer is dropped and
    // nothing is delivered.
    run(restarted->channels[0]->send(
        compactJson(Json{{"type", "message"}, {"envelope", pair.world.envelopeFrom(*pair.low).toJson()}})));
    ASSERT_TRUE(waitUntil([&] { return pair.high->session->peerIds().empty(); }));
    EXPECT_EQ(pair.high->session->status(), kStatusPeerRefused);
    EXPECT_TRUE(pair.high->envelopes.empty());
}

// The gate holds the first envelope in the owner's check, so each later message waits in the
// peer's queue.
TEST(RtcSession, APeerWithSixtyFourTasksWaitingIsDropped) {
    Pair pair;
    PendingResult<void> gate;
    pair.high->envelopeGate = gate; // the first envelope holds the queue
    auto channel = pair.lowChannel();
    ASSERT_TRUE(channel);
    const std::string text =
        compactJson(Json{{"type", "message"}, {"envelope", pair.world.envelopeFrom(*pair.low).toJson()}});
    for (int i = 0; i < 64; ++i) {
        run(channel->send(text));
    }
    drainEvents();
    // After 64 sends the peer is kept; the 65th send below drops it.
    EXPECT_EQ(pair.high->session->peerIds().size(), 1u) << "64 tasks still fit";
    run(channel->send(text));
    ASSERT_TRUE(waitUntil([&] { return pair.high->session->peerIds().empty(); }));
    // Releases the held envelope so its task finishes before the pair is destroyed.
    gate.resolve();
    drainEvents();
}

TEST(RtcSession, ServiceFramesVoidTheTicketOrStopTheSession) {
    // keys_changed and participation_expired both void the ticket, clear the peers, close
    // signalling and report one loss, without stopping the session.
    for (const char* type : {"keys_changed", "participation_expired"}) {
        SCOPED_TRACE(type);
        Pair pair;
        pair.world.relay.emitFrame(pair.high->id(), Json{{"type", type}});
        ASSERT_TRUE(waitUntil([&] { return pair.high->lost == 1; }));
        EXPECT_FALSE(pair.high->session->hasTicket());
        EXPECT_TRUE(pair.high->session->peerIds().empty());
        EXPECT_FALSE(pair.high->session->signallingOpen());
        EXPECT_EQ(pair.high->session->status(), kStatusSignallingLost);
        EXPECT_FALSE(pair.high->session->stopped());
    }
    {
        Pair pair;
        int upgrades = 0;
        // An upgrade frame stops the session for good. It calls the callback once with a
        // non-retryable error and sets a participation block, but reports no loss.
        pair.high->api->setUpgradeCallback([&](const UpgradeRequiredException& e) {
            ++upgrades;
            EXPECT_EQ(e.message(), kUpgradeRequiredMessage);
            EXPECT_FALSE(e.retryable());
        });
        pair.world.relay.emitFrame(pair.high->id(), Json{{"type", "client_upgrade_required"}});
        ASSERT_TRUE(waitUntil([&] { return pair.high->session->stopped(); }));
        EXPECT_EQ(upgrades, 1);
        ASSERT_TRUE(pair.high->api->participationBlock().has_value());
        EXPECT_EQ(pair.high->api->participationBlock()->code(), "client_upgrade_required");
        EXPECT_EQ(pair.high->lost, 0);
    }
    {
        Pair pair;
        // A socket closed by the relay counts as one loss and clears the lower member's peers.
        pair.world.relay.closeSocket(pair.low->id());
        ASSERT_TRUE(waitUntil([&] { return pair.low->lost == 1; }));
        EXPECT_EQ(pair.low->session->status(), kStatusSignallingLost);
        EXPECT_TRUE(pair.low->session->peerIds().empty());
    }
}

// Each step waits a while, then has low send a new offer. It checks whether that offer replaced
// the connection serving low or was ignored.
TEST(RtcSession, ReplacingOffersWaitForTheMembersGrowingRetryDelay) {
    struct Step {
        std::int64_t waitMs;
        bool replaces;
    };
    struct Case {
        const char* name;
        bool connects; // each new connection reports connected at once
        std::vector<Step> steps;
    };
    // Per delay: an offer a millisecond before it is ignored, the one at it replaces.
    const auto replacedAfter = [](std::initializer_list<std::int64_t> delays) {
        std::vector<Step> steps;
        for (const std::int64_t delay : delays) {
            steps.push_back({delay - 1, false});
            steps.push_back({1, true});
        }
        return steps;
    };
    const auto joined = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> steps;
        for (const auto& part : parts) {
            steps.insert(steps.end(), part.begin(), part.end());
        }
        return steps;
    };
    // Offers that come sooner than the delay since the peer was made are ignored; each
    // replacement doubles the delay. A replacement that connects does not bring the delay back
    // to its start: only a connection that stays up for a minute does.
    const std::vector<Case> cases = {
        {"replacements that never connect", false, replacedAfter({2000, 4000, 8000, 16000})},
        {"replacements that connect", true,
         joined({replacedAfter({2000, 4000, 8000, 16000, 32000, 32000}),
                 // Up for a minute: the delay went back to 2 s, so this replacement doubles it to
                 // 4 s instead of leaving it at 32 s.
                 {{kSteadyConnectionMs, true}},
                 replacedAfter({4000})})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Pair pair;
        ASSERT_FALSE(HasFailure());
        pair.world.relay.relaySignals = false; // from here the test speaks for the lower member
        MeshNode& high = *pair.high;
        const std::string low = pair.low->id();
        std::vector<std::shared_ptr<FakePeerConnection>> offerers;
        // A new offer from `low`, then a candidate that lands on the connection now serving `low`.
        const auto offer = [&]() -> std::shared_ptr<FakePeerConnection> {
            offerers.push_back(fakeOfferer(pair.world));
            const std::string marker = "candidate:marker " + std::to_string(offerers.size());
            relaySignal(pair.world, high.id(), low,
                        Json{{"kind", "offer"}, {"sdp", "fake-offer " + offerers.back()->id}});
            relaySignal(
                pair.world, high.id(), low,
                Json{{"kind", "candidate"}, {"candidate", marker}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
            std::shared_ptr<FakePeerConnection> serving;
            EXPECT_TRUE(waitUntil([&] {
                for (auto& weak : pair.world.network.created) {
                    auto c = weak.lock();
                    for (const RtcIceCandidate& added :
                         c ? c->addedCandidates : std::vector<RtcIceCandidate>()) {
                        if (added.candidate == marker) {
                            serving = c;
                        }
                    }
                }
                return serving != nullptr;
            }));
            return serving;
        };

        std::shared_ptr<FakePeerConnection> serving = offer(); // at once: ignored
        ASSERT_TRUE(serving);
        EXPECT_FALSE(serving->closed);
        for (const Step& step : test.steps) {
            // Traces the monotonic time at which this step's offer is sent.
            SCOPED_TRACE(pair.world.time.clock.monotonicMs() + step.waitMs);
            pair.world.time.timers.advance(step.waitMs);
            const int answers = answersSentBy(pair.world, high.id());
            std::shared_ptr<FakePeerConnection> now = offer();
            ASSERT_TRUE(now);
            // A replacement closes the old connection and sends exactly one new answer.
            if (step.replaces) {
                EXPECT_NE(now->id, serving->id);
                EXPECT_TRUE(serving->closed);
                ASSERT_TRUE(waitUntil([&] { return answersSentBy(pair.world, high.id()) == answers + 1; }));
                if (test.connects) {
                    // In the connecting case the new connection reports connected, which alone
                    // does not reset the delay.
                    now->emitState(RtcPeerConnectionState::Connected);
                    drainEvents();
                }
            } else {
                EXPECT_EQ(now->id, serving->id);
                EXPECT_FALSE(serving->closed);
                EXPECT_EQ(answersSentBy(pair.world, high.id()), answers);
            }
            // Whether replaced or not, low stays the only peer.
            EXPECT_EQ(high.session->peerIds(), std::vector<std::string>{low});
            serving = now;
        }
    }
}

// The lower member must not answer an offer from a higher ID, though the signal still creates a
// peer for it.
TEST(RtcSession, AnOfferFromAHigherIdIsNotAnswered) {
    MeshWorld world;
    world.add();
    world.add();
    MeshNode& low = *world.sorted()[0];
    const MeshNode& high = *world.sorted()[1];
    world.relay.announcing = false;
    world.relay.relaySignals = false;
    run(low.session->start());
    const auto offerer = fakeOfferer(world);
    relaySignal(world, low.id(), high.id(), Json{{"kind", "offer"}, {"sdp", "fake-offer " + offerer->id}});
    relaySignal(world, low.id(), high.id(), Json{{"kind", "candidate"}, {"candidate", 5}}); // a marker
    ASSERT_TRUE(waitUntil([&] { return low.session->status() == kStatusSignalFailed; }));
    EXPECT_EQ(answersSentBy(world, low.id()), 0);
    ASSERT_EQ(low.session->peerIds(), std::vector<std::string>{high.id()}); // made by the signal
    // No connection but the test's own has a description, so no answer was even started.
    for (auto& weak : world.network.created) {
        const auto connection = weak.lock();
        ASSERT_TRUE(connection);
        if (connection != offerer) {
            EXPECT_FALSE(connection->remoteDescription.has_value());
            EXPECT_FALSE(connection->localDescription.has_value());
        }
    }
}

// A channel that cannot be bound is closed, while the peer stays in the connecting count.
TEST(RtcSession, AChannelThatCannotBeBoundIsClosedAndThePeerStaysConnecting) {
    struct Case {
        const char* name;
        std::vector<std::string> labels; // channels the lower member opens, in order
        bool keyKnown;
        std::vector<bool> closed;
    };
    const std::vector<Case> cases = {
        {"another label", {"lumaret-v1"}, true, {true}},
        {"a member whose key is not listed", {"lumaret-v2"}, false, {true}},
        {"a second channel", {"lumaret-v2", "lumaret-v2"}, true, {false, true}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        MeshWorld world;
        world.add();
        world.add();
        const MeshNode& low = *world.sorted()[0];
        MeshNode& high = *world.sorted()[1];
        if (!test.keyKnown) {
            world.keys.erase(low.id());
        }
        world.relay.announcing = false;
        world.relay.relaySignals = false;
        run(high.session->start());
        const auto offerer = fakeOfferer(world);
        for (const std::string& label : test.labels) {
            run(offerer->createDataChannel(label));
        }
        relaySignal(world, high.id(), low.id(),
                    Json{{"kind", "offer"}, {"sdp", "fake-offer " + offerer->id}});
        std::shared_ptr<FakePeerConnection> answerer;
        ASSERT_TRUE(waitUntil([&] { return (answerer = lastAnswerer(world)) != nullptr; }));
        // The test completes the handshake so the channels open on both sides.
        run(offerer->setRemoteDescription(*answerer->localDescription));
        // The answerer sees every channel the test opened before any is closed.
        ASSERT_TRUE(waitUntil([&] { return answerer->channels.size() == test.labels.size(); }));
        for (std::size_t i = 0; i < test.closed.size(); ++i) {
            SCOPED_TRACE(i);
            auto channel = offerer->channels[i];
            if (test.closed[i]) {
                ASSERT_TRUE(waitUntil([&] { return channel->state() == RtcDataChannelState::Closed; }));
            } else {
                drainEvents();
                EXPECT_EQ(channel->state(), RtcDataChannelState::Open);
                EXPECT_EQ(answerer->channels[i]->sent.size(), 1u) << "the own hello";
            }
        }
        EXPECT_EQ(high.session->peerIds(), std::vector<std::string>{low.id()});
        // The peer still counts as connecting, since no channel carried a completed handshake.
        EXPECT_EQ(high.session->report().connecting, 1);
    }
}

// While the owner denies participation, every frame and peer message is checked and dropped, with
// no side effect.
TEST(RtcSession, NothingIsTakenWhileNotAdmitted) {
    Pair pair;
    ASSERT_FALSE(HasFailure());
    MeshNode& high = *pair.high;
    pair.world.relay.relaySignals = false;
    auto channel = pair.lowChannel();
    ASSERT_TRUE(channel);
    const int reloads = high.reloads;
    const int syncs = high.syncs;
    const std::size_t connections = pair.world.network.created.size();
    const std::size_t frames = pair.world.relay.received.size();
    const std::size_t reports = high.reports.size();

    // Made before admission is withdrawn, so it is counted in connections + 1 below.
    const auto offerer = fakeOfferer(pair.world);
    high.allowed = false;
    const int checks = high.participationChecks;
    const std::vector<Json> sent = {
        Json{{"type", "peers"}, {"peers", Json::array({high.id(), "stranger"})}},
        Json{{"type", "members_changed"}},
        Json{{"type", "message_available"}},
        Json{{"type", "keys_changed"}},
        Json{{"type", "signal"},
             {"from", pair.low->id()},
             {"signal", {{"kind", "offer"}, {"sdp", "fake-offer " + offerer->id}}}},
    };
    for (const Json& frame : sent) {
        pair.world.relay.emitFrame(high.id(), frame);
    }
    run(channel->send(
        compactJson(Json{{"type", "message"}, {"envelope", pair.world.envelopeFrom(*pair.low).toJson()}})));
    // Each frame and the channel message asks the owner once, and is dropped (or shows at once
    // that it was not).
    ASSERT_TRUE(waitUntil([&] {
        return high.participationChecks >= checks + static_cast<int>(sent.size()) + 1 ||
               high.reloads != reloads || high.syncs != syncs || high.lost != 0 || high.envelopeCalls != 0;
    }));
    drainEvents();
    EXPECT_EQ(high.reloads, reloads);
    EXPECT_EQ(high.syncs, syncs);
    EXPECT_EQ(high.envelopeCalls, 0);
    EXPECT_EQ(high.lost, 0);
    EXPECT_EQ(pair.world.network.created.size(), connections + 1); // only the test's own
    // No signal or other frame was sent while not admitted.
    EXPECT_EQ(pair.world.relay.received.size(), frames);
    EXPECT_EQ(high.reports.size(), reports);
    EXPECT_TRUE(high.session->signallingOpen());
    // Existing state is kept: signalling stays open and low remains a peer.
    EXPECT_EQ(high.session->peerIds(), std::vector<std::string>{pair.low->id()});
}

// A check that fails after its peer was removed must not set kStatusPeerRefused or add a report.
TEST(RtcSession, ATaskFailingAfterItsPeerWasRemovedLeavesTheStatusAlone) {
    Pair pair;
    ASSERT_FALSE(HasFailure());
    MeshNode& high = *pair.high;
    PendingResult<void> gate;
    high.envelopeGate = gate;
    high.envelopeCheck = [](const Envelope&) { throw FormatError("消息签名无效"); };
    run(pair.low->session->broadcast(pair.world.envelopeFrom(*pair.low)));
    // The envelope's check has started and is held by the gate.
    ASSERT_TRUE(waitUntil([&] { return high.envelopeCalls == 1; }));
    // The lower member leaves while its envelope is still being opened.
    pair.world.relay.emitFrame(high.id(), Json{{"type", "peers"}, {"peers", Json::array({high.id()})}});
    ASSERT_TRUE(waitUntil([&] { return high.session->peerIds().empty(); }));
    drainEvents();
    const std::string status = high.session->status();
    const std::size_t reports = high.reports.size();
    // Releasing the gate lets the held check throw, now that its peer is already gone.
    gate.resolve();
    drainEvents();
    EXPECT_EQ(high.session->status(), status);
    EXPECT_NE(high.session->status(), kStatusPeerRefused);
    EXPECT_EQ(high.reports.size(), reports);
}

TEST(RtcSession, StopIsFinalAndAlwaysTheSameOutcome) {
    Pair pair;
    Shared<void> first = pair.low->session->stop();
    // A second stop returns the same shared outcome as the first.
    EXPECT_TRUE(first == pair.low->session->stop());
    run(first.wait());
    EXPECT_TRUE(pair.low->session->peerIds().empty());
    EXPECT_FALSE(pair.low->session->signallingOpen());
    const auto reports = pair.low->reports.size();
    pair.world.time.timers.advance(300000); // a renewal after stop does nothing
    // A start after stop does nothing: no new ticket and no new report.
    run(pair.low->session->start());
    drainEvents();
    EXPECT_EQ(pair.low->tickets, 1);
    EXPECT_EQ(pair.low->reports.size(), reports);
}

} // namespace
} // namespace lumaret::test
