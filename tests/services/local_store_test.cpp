/*
 * Tests LocalStore's database operations through the StoreTest fixture, which supplies an open
 * store, its secure store, a group and row readers. The covered areas are the open and close
 * lifecycle, group upserts that never lower security fields, member listings with the own row
 * anonymised, and message rows whose state moves only as each call allows. Further tests cover
 * relay pages ingested in one transaction with a forward-only cursor, a per-group revision counter
 * that moves on real writes, a compare-and-swap of the alias state, state values with the policy
 * floor, and invitations.
 */
#include "store_fixture.h"

#include "core/errors.h"

#include <functional>

namespace lumaret {
namespace {

using test::makeEnvelope;
using test::makeGroup;
using test::relayCopy;
using test::StoreTest;

// Message IDs in row order, so order checks compare plain string lists.
std::vector<std::string> ids(const std::vector<MessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        out.push_back(r.messageId);
    }
    return out;
}

// publicKey is derived from deviceId, so two calls with the same arguments make equal rows; the
// revision test relies on this for its unchanged listing.
Member namedMember(const std::string& deviceId, const std::string& displayName) {
    Member m;
    m.deviceId = deviceId;
    m.publicKey = "pk-" + deviceId;
    m.displayName = displayName;
    return m;
}

// Every database call throws StateError before open, and none of them creates the file. open is
// idempotent, and after close the calls fail again.
TEST(LocalStoreLifecycle, DatabaseCallsBeforeOpenFailAtOnce) {
    QTemporaryDir folder;
    LocalStore store(std::make_shared<test::MemorySecureStore>(), folder.path().toStdString());
    const Group group = makeGroup("g");
    const std::function<void()> calls[] = {
        [&] { store.saveGroup(group); },       [&] { (void)store.groups(group.server); },
        [&] { (void)store.hasChatData(); },    [&] { store.queue(group, makeEnvelope(group, "m")); },
        [&] { (void)store.readAliasState(); }, [&] { (void)store.mergePolicyFloor(Json::object()); },
    };
    for (const auto& call : calls) {
        EXPECT_THROW(call(), StateError);
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(store.databasePath())));

    store.open();
    // A second call does nothing.
    store.open(); // a second call does nothing
    EXPECT_FALSE(store.hasChatData());
    store.close();
    EXPECT_THROW((void)store.hasChatData(), StateError);
}

// --- groups ----------------------------------------------------------------------------------

TEST_F(StoreTest, SaveGroupKeepsTheHigherSecurityFieldsAndTheCursor) {
    group.lastSeq = 40;
    group.keyEpoch = 3;
    group.protocolVersion = 2;
    group.privacyEpoch = 2;
    group.minClientBuild = 7;
    store->saveGroup(group);
    EXPECT_EQ(store->cursor(group), 0);
    // An empty page with cursor 25 moves the cursor, so the next save can be shown to leave it
    // alone.
    store->ingestPage(group, {}, 25, {}, {});

    // Name, owner and lastSeq are taken from the new save even though lastSeq drops from 40 to 10,
    // createdAt keeps the first saved value, and keyEpoch, protocolVersion, privacyEpoch and
    // minClientBuild keep the higher stored values.
    Group lower = group;
    lower.name = "新名字";
    lower.ownerId = "new-owner";
    lower.lastSeq = 10;
    lower.createdAt = 99;
    lower.keyEpoch = 1;
    lower.protocolVersion = 1;
    lower.privacyEpoch = 1;
    lower.minClientBuild = 0;
    store->saveGroup(lower);

    const auto stored = store->groups(group.server);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "新名字");
    EXPECT_EQ(stored[0].ownerId, "new-owner");
    EXPECT_EQ(stored[0].lastSeq, 10);
    EXPECT_EQ(stored[0].createdAt, 1000);
    EXPECT_EQ(stored[0].keyEpoch, 3);
    EXPECT_EQ(stored[0].protocolVersion, 2);
    EXPECT_EQ(stored[0].privacyEpoch, 2);
    EXPECT_EQ(stored[0].minClientBuild, 7);
    EXPECT_EQ(store->cursor(group), 25);

    // Higher values do replace the stored ones: keyEpoch 3 becomes 4 and minClientBuild 7 becomes
    // 9.
    Group higher = group;
    higher.keyEpoch = 4;
    higher.minClientBuild = 9;
    store->saveGroup(higher);
    EXPECT_EQ(store->groups(group.server)[0].keyEpoch, 4);
    EXPECT_EQ(store->groups(group.server)[0].minClientBuild, 9);
}

// Groups are filtered by server and sorted by createdAt, descending, so 20 comes before 10.
TEST_F(StoreTest, GroupsOfOneServerNewestFirst) {
    Group older = makeGroup("older");
    older.createdAt = 10;
    Group newer = makeGroup("newer");
    newer.createdAt = 20;
    const Group elsewhere = makeGroup("elsewhere", "https://other.example.com");
    store->saveGroup(older);
    store->saveGroup(newer);
    store->saveGroup(elsewhere);

    const auto groups = store->groups(older.server);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], newer);
    EXPECT_EQ(groups[1], older);
    EXPECT_EQ(store->groups("https://other.example.com").size(), 1u);
}

TEST_F(StoreTest, CursorOfAnUnknownGroupFails) {
    // An unsaved group has no cursor, and reading one throws instead of returning 0.
    EXPECT_THROW((void)store->cursor(group), StateError);
}

TEST_F(StoreTest, HasChatDataWithAGroupOrAMessageAlone) {
    EXPECT_FALSE(store->hasChatData());
    // A queued message counts even though its group was never saved.
    store->queue(group, makeEnvelope(group, "m"));
    EXPECT_TRUE(store->hasChatData());

    QTemporaryDir otherFolder;
    // A second store in its own folder shares the secure store, so only its empty database makes
    // it differ.
    LocalStore other(secure, otherFolder.path().toStdString());
    other.open();
    EXPECT_FALSE(other.hasChatData());
    other.saveGroup(group);
    EXPECT_TRUE(other.hasChatData());
}

// --- members ---------------------------------------------------------------------------------

TEST_F(StoreTest, MembersAreReplacedAndTheOwnRowIsAnonymous) {
    const std::string own = "own-device";
    // Fields in column order: deviceId, publicKey, displayName, encryptionPublicKey, clientBuild,
    // protocolVersion, privacyEpoch, grantedKeyEpoch.
    Member ownMember{own, "pk-own", "临时·AAAAAA", std::nullopt, 7, 2, 2, 1};
    Member peer{"peer", "pk-peer", "临时·BBBBBB", std::string("enc-peer"), 7, 2, 2, 3};
    Member leaver{"leaver", "pk-leaver", "临时·CCCCCC", std::nullopt, 5, 1, 1, 0};
    store->saveMembers(group, {ownMember, peer, leaver}, own);

    peer.displayName = "临时·DDDDDD";
    peer.encryptionPublicKey.reset();
    // The second listing leaves out the leaver: rows are upserted, never deleted. The peer's new
    // name and its cleared encryption key replace the old values.
    store->saveMembers(group, {ownMember, peer}, own);

    const auto members = store->members(group);
    ASSERT_EQ(members.size(), 3u); // the leaver's row stays
    std::map<std::string, Member> byId;
    for (const auto& m : members) {
        byId[m.deviceId] = m;
    }
    // The own device's row gets a fixed anonymous name instead of its listed name, and its other
    // fields such as grantedKeyEpoch are kept.
    EXPECT_EQ(byId[own].displayName, "匿名成员");
    EXPECT_EQ(byId[own].grantedKeyEpoch, 1);
    EXPECT_EQ(byId["peer"], peer);
    EXPECT_EQ(byId["leaver"], leaver);

    // The own device in another group, listed before it was known as own.
    const Group second = makeGroup("g-2");
    // Another device is named as own here, so this row keeps its listed name until
    // anonymizeOwnMemberNames renames the own device's rows.
    store->saveMembers(second, {ownMember}, "someone-else");
    EXPECT_EQ(store->members(second)[0].displayName, "临时·AAAAAA");
    store->anonymizeOwnMemberNames(own);
    EXPECT_EQ(store->members(second)[0].displayName, "匿名成员");
}

// --- messages --------------------------------------------------------------------------------

TEST_F(StoreTest, InsertsNeverOverwriteAnExistingMessage) {
    // Each case inserts a message ID twice with different envelopes; the row keeps the first
    // insert's state and text whichever call comes second.
    const struct {
        const char* name;
        std::function<void(LocalStore&, const Envelope&)> first;
        std::string firstState;
        std::function<void(LocalStore&, const Envelope&)> second;
    } cases[] = {
        {"queue after queue", [&](LocalStore& s, const Envelope& e) { s.queue(group, e); }, "pending",
         [&](LocalStore& s, const Envelope& e) { s.queue(group, e); }},
        {"peer copy after queue", [&](LocalStore& s, const Envelope& e) { s.queue(group, e); }, "pending",
         [&](LocalStore& s, const Envelope& e) { s.saveP2p(group, e); }},
        {"queue after peer copy", [&](LocalStore& s, const Envelope& e) { s.saveP2p(group, e); }, "p2p",
         [&](LocalStore& s, const Envelope& e) { s.queue(group, e); }},
        {"peer copy after stored",
         [&](LocalStore& s, const Envelope& e) { s.ingestPage(group, {relayCopy(e, 1)}, 1, {}, {}); },
         "stored", [&](LocalStore& s, const Envelope& e) { s.saveP2p(group, e); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A distinct ID per case keeps the cases from colliding.
        const std::string id = "m" + std::to_string(++n);
        const Envelope original = makeEnvelope(group, id, 1);
        c.first(*store, original);
        c.second(*store, makeEnvelope(group, id, 2));
        const auto r = row(id);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->state, c.firstState) << c.name;
        EXPECT_EQ(r->envelope, test::envelopeText(original)) << c.name;
    }
}

TEST_F(StoreTest, MessagesListSequencedRowsFirstThenInsertionOrder) {
    store->saveGroup(group);
    store->queue(group, makeEnvelope(group, "pending-1"));
    store->saveP2p(group, makeEnvelope(group, "peer-1"));
    store->queue(group, makeEnvelope(group, "pending-2"));
    // The two ID lists passed to ingestPage give the rows stored as invalid ("bad") and as locked
    // ("s30").
    store->ingestPage(group,
                      {relayCopy(makeEnvelope(group, "s30"), 30), relayCopy(makeEnvelope(group, "s10"), 10),
                       relayCopy(makeEnvelope(group, "bad"), 20)},
                      30, {"bad"}, {"s30"});
    store->quarantine(group, "peer-1");
    // Rows of another group never show.
    const Group other = makeGroup("g-2");
    store->queue(other, makeEnvelope(other, "foreign"));

    // Sequenced rows come first by seq (10 before 30, not arrival order), then unsequenced rows in
    // insertion order. The invalid "bad" and the quarantined "peer-1" are left out, while the
    // locked "s30" is still listed.
    EXPECT_EQ(ids(store->messages(group)),
              (std::vector<std::string>{"s10", "s30", "pending-1", "pending-2"}));
    // Read in parts of any size, the rows come in the same order, each once.
    for (const std::size_t part : {1u, 2u, 3u, 4u, 10u}) {
        MessageReadPosition position;
        std::vector<std::string> read;
        int parts = 0;
        // visitMessagePart returns true while rows remain, and position carries the place between
        // calls; the bound of 10 stops a loop that never advances.
        while (store->visitMessagePart(
            group, position, part, [&](const MessageRowView& row) { read.emplace_back(row.messageId); })) {
            ASSERT_LT(++parts, 10) << part;
        }
        EXPECT_EQ(read, (std::vector<std::string>{"s10", "s30", "pending-1", "pending-2"})) << part;
    }
    // "bad" and "peer-1" are the two quarantined rows; the other group has none.
    EXPECT_EQ(store->quarantinedCount(group), 2);
    EXPECT_EQ(store->quarantinedCount(other), 0);

    std::vector<std::string> outbox;
    // The outbox holds pending rows only, in insertion order, and gives back the queued envelope
    // unchanged.
    for (const auto& e : store->outbox(group)) {
        outbox.push_back(e.messageId);
    }
    EXPECT_EQ(outbox, (std::vector<std::string>{"pending-1", "pending-2"}));
    EXPECT_EQ(store->outbox(group)[0], makeEnvelope(group, "pending-1"));
}

TEST_F(StoreTest, MarkStoredAndItsSequenceCollision) {
    store->queue(group, makeEnvelope(group, "a"));
    store->saveP2p(group, makeEnvelope(group, "b"));
    store->markStored(group, "a", 7, 1234);
    const auto a = row("a");
    EXPECT_EQ(a->state, "stored");
    EXPECT_EQ(a->seq, 7);
    EXPECT_EQ(a->storedAt, 1234);

    try {
        // Sequence 7 is already held by "a" in this group, so the unique index turns the update
        // into a constraint error.
        store->markStored(group, "b", 7, 99);
        ADD_FAILURE() << "sequence number 7 taken twice";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.isConstraint());
    }
    // The failed update leaves "b" as it was: still a peer row with no sequence number.
    EXPECT_EQ(row("b")->state, "p2p");
    EXPECT_EQ(row("b")->seq, std::nullopt);

    // The same sequence number in another group is fine.
    const Group other = makeGroup("g-2");
    store->queue(other, makeEnvelope(other, "b"));
    // The index covers (storageId, seq), so seq 7 is free in another group.
    store->markStored(other, "b", 7, 99);
}

// markRetired and markRefused change pending rows only; called on any other state they leave the
// row as it is without throwing, and afterwards the outbox is empty.
TEST_F(StoreTest, MarkRetiredOrRefusedOnlyFromPending) {
    const std::pair<const char*, void (LocalStore::*)(const Group&, const std::string&)> marks[] = {
        {"retired", &LocalStore::markRetired}, {"refused", &LocalStore::markRefused}};
    for (const auto& [state, mark] : marks) {
        SCOPED_TRACE(state);
        const Group g = makeGroup(state);
        store->queue(g, makeEnvelope(g, "pending"));
        store->saveP2p(g, makeEnvelope(g, "p2p"));
        store->ingestPage(g,
                          {relayCopy(makeEnvelope(g, "stored"), 1), relayCopy(makeEnvelope(g, "locked"), 2),
                           relayCopy(makeEnvelope(g, "invalid"), 3)},
                          3, {"invalid"}, {"locked"});
        // Pairs of message ID and the state expected after the mark: only "pending" takes the
        // marked state.
        const std::pair<const char*, const char*> cases[] = {{"pending", state},
                                                             {"p2p", "p2p"},
                                                             {"stored", "stored"},
                                                             {"locked", "locked"},
                                                             {"invalid", "invalid"}};
        for (const auto& [id, expected] : cases) {
            ((*store).*mark)(g, id);
            std::string now;
            for (const MessageRow& r : allRows(g)) {
                // Takes the state of the row whose ID matches.
                now = r.messageId == id ? r.state : now;
            }
            EXPECT_EQ(now, expected) << id;
        }
        EXPECT_TRUE(store->outbox(g).empty());
    }
}

// A refused pending row gives way to its resend in one step; only rows still pending are replaced,
// and a resend is known as one for as long as it waits.
TEST_F(StoreTest, AResendReplacesOnlyAPendingRowAndIsKnownWhileItWaits) {
    store->queue(group, makeEnvelope(group, "first"));
    store->queue(group, makeEnvelope(group, "later"));
    store->saveP2p(group, makeEnvelope(group, "peer"));
    const auto ids = [&] {
        std::vector<std::string> found;
        for (const MessageRow& r : allRows(group)) {
            found.push_back(r.messageId + ":" + r.state);
        }
        return found;
    };

    // A peer row or an unknown ID cannot be resent: the call returns false and changes nothing.
    EXPECT_FALSE(store->resendUnderNewId(group, "peer", makeEnvelope(group, "not-taken")));
    EXPECT_FALSE(store->resendUnderNewId(group, "unknown", makeEnvelope(group, "not-taken")));
    EXPECT_EQ(ids(), (std::vector<std::string>{"first:pending", "later:pending", "peer:p2p"}));

    ASSERT_TRUE(store->resendUnderNewId(group, "first", makeEnvelope(group, "first-again")));
    // The pending row is removed and the new row is appended last, keeping insertion order.
    EXPECT_EQ(ids(), (std::vector<std::string>{"later:pending", "peer:p2p", "first-again:pending"}));
    EXPECT_TRUE(store->isResend(group, "first-again"));
    EXPECT_FALSE(store->isResend(group, "later"));
    // The resend mark belongs to the group, so the same ID in another group is not a resend.
    EXPECT_FALSE(store->isResend(makeGroup("g-2"), "first-again"));

    // Once stored it no longer counts; the next resend drops its mark.
    store->markStored(group, "first-again", 1, 10);
    ASSERT_TRUE(store->resendUnderNewId(group, "later", makeEnvelope(group, "later-again")));
    EXPECT_FALSE(store->isResend(group, "first-again"));
    EXPECT_TRUE(store->isResend(group, "later-again"));
}

// Whoever shows a group's rows compares this count to tell that they may have changed: every write
// of the group's rows moves it, a read or another group's write does not.
TEST_F(StoreTest, EveryWriteOfAGroupsRowsMovesItsRevisionOnly) {
    store->saveGroup(group);
    const Group otherGroup = makeGroup("g-2");
    store->queue(group, makeEnvelope(group, "pending"));
    store->queue(group, makeEnvelope(group, "to-resend"));
    store->queue(group, makeEnvelope(group, "to-retire"));
    store->queue(group, makeEnvelope(group, "to-refuse"));
    store->saveP2p(group, makeEnvelope(group, "peer"));
    struct Case {
        const char* name;
        std::function<void()> write;
        bool moves;
    };
    const Case cases[] = {
        {"queue", [&] { store->queue(group, makeEnvelope(group, "queued")); }, true},
        {"queue with the alias state",
         [&] { store->queueWithAliasState(group, makeEnvelope(group, "sealed"), std::nullopt, "s1", "me"); },
         true},
        {"a new peer row", [&] { EXPECT_TRUE(store->saveP2p(group, makeEnvelope(group, "peer-2"))); }, true},
        {"a peer row already held", [&] { EXPECT_FALSE(store->saveP2p(group, makeEnvelope(group, "peer"))); },
         false},
        {"mark stored", [&] { store->markStored(group, "pending", 1, 10); }, true},
        {"mark retired", [&] { store->markRetired(group, "to-retire"); }, true},
        {"mark refused", [&] { store->markRefused(group, "to-refuse"); }, true},
        {"resend under a new ID",
         [&] { EXPECT_TRUE(store->resendUnderNewId(group, "to-resend", makeEnvelope(group, "resent"))); },
         true},
        {"quarantine", [&] { store->quarantine(group, "peer"); }, true},
        {"a relay page",
         [&] { store->ingestPage(group, {relayCopy(makeEnvelope(group, "relayed"), 2)}, 2, {}, {}); }, true},
        {"the same relay page again",
         [&] { store->ingestPage(group, {relayCopy(makeEnvelope(group, "relayed"), 2)}, 2, {}, {}); }, false},
        {"an empty relay page", [&] { store->ingestPage(group, {}, 3, {}, {}); }, false},
        {"the relay's copy of a peer row",
         [&] { store->ingestPage(group, {relayCopy(makeEnvelope(group, "peer-2"), 3)}, 3, {}, {}); }, true},
        {"a member listing", [&] { store->saveMembers(group, {namedMember("m-1", "临时·AAAAAA")}, "me"); },
         true},
        {"the same member listing again",
         [&] { store->saveMembers(group, {namedMember("m-1", "临时·AAAAAA")}, "me"); }, false},
        {"a member's new name", [&] { store->saveMembers(group, {namedMember("m-1", "临时·BBBBBB")}, "me"); },
         true},
        {"reads",
         [&] {
             (void)store->messages(group);
             (void)store->outbox(group);
             (void)store->quarantinedCount(group);
         },
         false},
        {"another group's row", [&] { store->queue(otherGroup, makeEnvelope(otherGroup, "elsewhere")); },
         false},
    };
    // The cases run in order on one store, and some depend on earlier ones: the repeated relay
    // page, the relay's copy of "peer-2" and the repeated member listing all build on rows that
    // earlier cases wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = store->rowRevision(group);
        c.write();
        // The count moves for the new peer row and for the relay's copy that turns it stored. It
        // stays put when a peer row already exists, when an identical page is ingested again, and
        // for an empty page, which moves only the cursor.
        EXPECT_EQ(store->rowRevision(group) != before, c.moves);
    }
}

TEST_F(StoreTest, MessagesByIdsReadsTheNamedRowsOnly) {
    store->queue(group, makeEnvelope(group, "pending"));
    store->saveP2p(group, makeEnvelope(group, "p2p"));
    store->ingestPage(
        group, {relayCopy(makeEnvelope(group, "stored"), 1), relayCopy(makeEnvelope(group, "invalid"), 2)}, 2,
        {"invalid"}, {});
    const Group other = makeGroup("g-2");
    store->queue(other, makeEnvelope(other, "foreign"));

    // Request order with duplicates dropped. Unknown IDs, invalid rows and other groups' rows are
    // skipped, so the result is p2p, stored, pending rather than seq or insertion order.
    const std::vector<MessageRow> rows =
        store->messagesByIds(group, {"p2p", "missing", "stored", "invalid", "foreign", "p2p", "pending"});
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"p2p", "stored", "pending"}));
    EXPECT_EQ(rows[0], *row("p2p"));
    EXPECT_EQ(rows[1], *row("stored"));
    EXPECT_TRUE(store->messagesByIds(group, {}).empty());
}

// --- page ingestion --------------------------------------------------------------------------

TEST_F(StoreTest, IngestPageStoresEachStateAndTheRelaysCopyWins) {
    store->saveGroup(group);
    const Envelope pendingSame = makeEnvelope(group, "pending-same", 1);
    const Envelope peerOther = makeEnvelope(group, "peer-other", 1);
    store->queue(group, pendingSame);
    store->saveP2p(group, peerOther);

    // The fourth argument makes this envelope differ from one built with the defaults.
    const Envelope fresh = makeEnvelope(group, "fresh", 4, 2);
    const Envelope peerRelay = makeEnvelope(group, "peer-other", 9);
    Json rejected = relayCopy(makeEnvelope(group, "rejected"), 4);
    rejected["extra"] = "kept";
    const std::vector<Json> page = {relayCopy(pendingSame, 1), relayCopy(peerRelay, 2), relayCopy(fresh, 3),
                                    rejected};
    // "rejected" is stored as invalid and "fresh" as locked.
    const int changed = store->ingestPage(group, page, 4, {"rejected"}, {"fresh"});

    // The pending row's relay copy matched its text, so only its state changed; new rows are not
    // counted.
    EXPECT_EQ(changed, 1); // only the peer copy's text differed
    const auto same = row("pending-same");
    EXPECT_EQ(same->state, "stored");
    EXPECT_EQ(same->seq, 1);
    // The row's storedAt is the value from the relay copy, 5000 in this case.
    EXPECT_EQ(same->storedAt, 5000);
    EXPECT_EQ(same->envelope, test::envelopeText(pendingSame)); // no seq or storedAt inside
    EXPECT_EQ(row("peer-other")->envelope, test::envelopeText(peerRelay));
    EXPECT_EQ(row("peer-other")->state, "stored");
    EXPECT_EQ(row("fresh")->state, "locked");
    EXPECT_EQ(row("rejected")->state, "invalid");
    // An invalid row keeps the JSON as received, including the extra key.
    EXPECT_EQ(row("rejected")->envelope, compactJson(rejected)); // as received
    EXPECT_EQ(store->cursor(group), 4);

    // The same page again changes no text.
    EXPECT_EQ(store->ingestPage(group, page, 4, {"rejected"}, {"fresh"}), 0);
    // A quarantined row that later arrives valid is rewritten by the relay's copy.
    EXPECT_EQ(store->ingestPage(group, {relayCopy(makeEnvelope(group, "rejected"), 4)}, 4, {}, {}), 1);
    EXPECT_EQ(row("rejected")->state, "stored");
}

TEST_F(StoreTest, IngestPageCursorOnlyMovesForward) {
    store->saveGroup(group);
    store->ingestPage(group, {}, 50, {}, {});
    // The page's cursor sets the group's cursor even when the page has no rows.
    EXPECT_EQ(store->cursor(group), 50); // an empty page still advances it

    store->ingestPage(group, {relayCopy(makeEnvelope(group, "late"), 12)}, 12, {}, {});
    // A page with a lower cursor (12) still stores its rows but leaves the cursor at 50.
    EXPECT_EQ(store->cursor(group), 50);
    EXPECT_EQ(row("late")->state, "stored");
    store->ingestPage(group, {}, 50, {}, {});
    EXPECT_EQ(store->cursor(group), 50);
}

// Replaces one field of a relay copy to test how ingestPage reads its numbers.
Json withNumber(Json message, const char* key, Json value) {
    message[key] = std::move(value);
    return message;
}

TEST_F(StoreTest, IngestPageReadsIntegralRealsAsTheirIntegers) {
    store->saveGroup(group);
    // 40.0 is read as seq 40, 6000.0 as storedAt 6000, and a null seq stores the row unsequenced.
    store->ingestPage(group,
                      {withNumber(relayCopy(makeEnvelope(group, "s40"), 40, 7000), "seq", 40.0),
                       withNumber(relayCopy(makeEnvelope(group, "s20"), 20), "storedAt", 6000.0),
                       withNumber(relayCopy(makeEnvelope(group, "unnumbered"), 0), "seq", nullptr)},
                      40, {}, {});
    const auto rows = allRows(group);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].seq, 40);
    EXPECT_EQ(rows[0].storedAt, 7000);
    EXPECT_EQ(rows[1].storedAt, 6000);
    EXPECT_EQ(rows[2].seq, std::nullopt);
    // Listing order is seq 20 before 40, then the unsequenced row, whatever the arrival order.
    EXPECT_EQ(ids(store->messages(group)), (std::vector<std::string>{"s20", "s40", "unnumbered"}));
    // 40.0 holds its place in the unique index like 40.
    EXPECT_THROW(store->ingestPage(group, {relayCopy(makeEnvelope(group, "again"), 40)}, 40, {}, {}), Error);
}

// Any failing entry aborts the whole page: none of its rows remain and the cursor keeps 5 instead
// of taking 9.
TEST_F(StoreTest, AFailingEntryRollsBackThePageAndItsCursor) {
    store->saveGroup(group);
    store->ingestPage(group, {relayCopy(makeEnvelope(group, "old"), 5)}, 5, {}, {});
    store->queue(group, makeEnvelope(group, "mine"));

    // A nonce of the wrong form makes the envelope fail to parse.
    Json malformed = relayCopy(makeEnvelope(group, "broken"), 9);
    malformed["nonce"] = "short";
    const struct {
        const char* name;
        std::vector<Json> page;
    } cases[] = {
        {"sequence number of a stored row",
         {relayCopy(makeEnvelope(group, "new-1"), 6), relayCopy(makeEnvelope(group, "new-2"), 5)}},
        {"one sequence number twice in the page",
         {relayCopy(makeEnvelope(group, "new-1"), 6), relayCopy(makeEnvelope(group, "mine"), 6)}},
        {"an envelope that does not parse", {relayCopy(makeEnvelope(group, "new-1"), 6), malformed}},
        {"a sequence number with a fraction",
         {withNumber(relayCopy(makeEnvelope(group, "new-1"), 6), "seq", 6.5)}},
        {"a sequence number beyond exact reals",
         {withNumber(relayCopy(makeEnvelope(group, "new-1"), 6), "seq", 1e300)}},
        {"a sequence number as text", {withNumber(relayCopy(makeEnvelope(group, "new-1"), 6), "seq", "6")}},
        {"a storage time with a fraction",
         {withNumber(relayCopy(makeEnvelope(group, "new-1"), 6), "storedAt", 5000.25)}},
    };
    // Snapshot taken before the failures, compared after each case.
    const auto before = allRows(group);
    for (const auto& c : cases) {
        EXPECT_THROW(store->ingestPage(group, c.page, 9, {}, {}), Error) << c.name;
        EXPECT_EQ(store->cursor(group), 5) << c.name;
        EXPECT_EQ(allRows(group), before) << c.name;
    }
}

// --- temporary-ID compare-and-swap -----------------------------------------------------------

TEST_F(StoreTest, AliasStateSwapStartsOnlyFromNone) {
    const std::string own = "own";
    // With nullopt as the expected value, the swap succeeds only when no state exists yet.
    store->updateAliasState(std::nullopt, "sealed-1", own);
    EXPECT_EQ(store->readAliasState(), "sealed-1");
    try {
        store->updateAliasState(std::nullopt, "sealed-x", own);
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "临时ID状态已变化，请重试发送");
    }
    // With the current text as the expected value, the state moves on.
    store->updateAliasState("sealed-1", "sealed-2", own);
    EXPECT_EQ(store->readAliasState(), "sealed-2");
}

TEST_F(StoreTest, AliasStateMismatchRollsBackEverything) {
    const std::string own = "own";
    store->saveMembers(group, {namedMember(own, "临时·AAAAAA")}, "not-yet-own");
    // "nobody" as the own ID leaves the member's name untouched while setting the first state.
    store->updateAliasState(std::nullopt, "sealed-1", "nobody");

    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"queue with a stale state",
         [&] { store->queueWithAliasState(group, makeEnvelope(group, "m1"), "sealed-0", "sealed-2", own); }},
        {"queue with none while a state exists",
         [&] {
             store->queueWithAliasState(group, makeEnvelope(group, "m1"), std::nullopt, "sealed-2", own);
         }},
        {"update with a stale state", [&] { store->updateAliasState("sealed-0", "sealed-2", own); }},
        {"expected text differs only in case",
         [&] { store->queueWithAliasState(group, makeEnvelope(group, "m1"), "SEALED-1", "sealed-2", own); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "临时ID状态已变化，请重试发送") << c.name;
        }
        // After every mismatch the state, the message rows and the member's name are all as
        // before, so the row insert and the own-name anonymisation happen in the same transaction
        // as the swap.
        EXPECT_EQ(store->readAliasState(), "sealed-1") << c.name;
        EXPECT_TRUE(allRows(group).empty()) << c.name;
        EXPECT_EQ(store->members(group)[0].displayName, "临时·AAAAAA") << c.name;
    }
}

TEST_F(StoreTest, QueueWithAliasStateIsOneTransaction) {
    const std::string own = "own";
    store->saveMembers(group, {namedMember(own, "临时·AAAAAA")}, "not-yet-own");
    const Envelope first = makeEnvelope(group, "m1");
    store->queueWithAliasState(group, first, std::nullopt, "sealed-1", own);
    EXPECT_EQ(store->readAliasState(), "sealed-1");
    EXPECT_EQ(row("m1")->state, "pending");
    // The successful swap also anonymises the own device's member row in the same call.
    EXPECT_EQ(store->members(group)[0].displayName, "匿名成员");

    // A message ID already present fails the insert, and the swap with it.
    try {
        // "m1" already exists, so the insert breaks the primary key and the swap is rolled back
        // with it.
        store->queueWithAliasState(group, makeEnvelope(group, "m1", 2), "sealed-1", "sealed-2", own);
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.isConstraint());
    }
    EXPECT_EQ(store->readAliasState(), "sealed-1");
    EXPECT_EQ(row("m1")->envelope, test::envelopeText(first));
}

// --- state values ----------------------------------------------------------------------------

TEST_F(StoreTest, StateValues) {
    // State rows are keyed by name; a pending rekey entry is one such name.
    const std::string name = pendingRekeyName(group.storageId());
    EXPECT_EQ(store->readState(name), std::nullopt);
    store->writeState(name, Json{{"keyEpoch", 3}});
    // Writing a name again replaces its value.
    store->writeState(name, Json{{"keyEpoch", 4}});
    EXPECT_EQ(store->readState(name), (Json{{"keyEpoch", 4}}));
    store->deleteState(name);
    EXPECT_EQ(store->readState(name), std::nullopt);

    store->writeState(name, Json::array({1}));
    // A stored value that is not an object is refused when read, not when written.
    EXPECT_THROW((void)store->readState(name), FormatError);
}

TEST_F(StoreTest, PolicyFloorKeepsTheMaximumOfEachKey) {
    const Json first{{"v", 1},
                     {"type", "policy"},
                     {"minClientBuild", 7},
                     {"protocolVersion", 2},
                     {"privacyEpoch", 2},
                     {"policyRevision", 5},
                     {"issuedAt", 10},
                     {"expiresAt", 20}};
    // Only the four floor keys are kept from the policy; v, type and the timestamps are dropped.
    EXPECT_EQ(
        store->mergePolicyFloor(first),
        (Json{{"policyRevision", 5}, {"minClientBuild", 7}, {"protocolVersion", 2}, {"privacyEpoch", 2}}));

    // Adds a key that mergePolicyFloor does not know, to show that merges keep it.
    Json stored = *store->readState(kPolicyFloorState);
    stored["note"] = "kept";
    store->writeState(kPolicyFloorState, stored);

    const Json second{
        {"minClientBuild", 6}, {"protocolVersion", 3}, {"privacyEpoch", 1}, {"policyRevision", 9}};
    const Json merged = store->mergePolicyFloor(second);
    // For each key the higher value wins: policyRevision 9 over 5, minClientBuild stays 7 over 6,
    // protocolVersion 3 over 2, privacyEpoch stays 2 over 1. The note survives, and the result is
    // also written back.
    EXPECT_EQ(merged, (Json{{"policyRevision", 9},
                            {"minClientBuild", 7},
                            {"protocolVersion", 3},
                            {"privacyEpoch", 2},
                            {"note", "kept"}}));
    EXPECT_EQ(store->readState(kPolicyFloorState), merged);
}

TEST_F(StoreTest, PolicyFloorRefusesBadInputBeforeWriting) {
    const Json good{
        {"minClientBuild", 6}, {"protocolVersion", 3}, {"privacyEpoch", 1}, {"policyRevision", 9}};
    store->mergePolicyFloor(good);
    for (const char* key : {"minClientBuild", "policyRevision", "privacyEpoch"}) {
        Json missing = good;
        missing.erase(key);
        // protocolVersion 8 would raise the stored 3, so an input that is refused but still
        // written would show there.
        missing["protocolVersion"] = 8;
        EXPECT_THROW(store->mergePolicyFloor(missing), FormatError) << key;
        Json text = good;
        text[key] = "10";
        EXPECT_THROW(store->mergePolicyFloor(text), FormatError) << key;
    }
    // No refused input reached the stored floor.
    EXPECT_EQ(store->readState(kPolicyFloorState)->at("protocolVersion"), 3);

    store->writeState(kPolicyFloorState, Json::array());
    // A stored floor that is not an object makes the merge fail even with good input.
    EXPECT_THROW(store->mergePolicyFloor(good), FormatError);
}

// --- invitations -----------------------------------------------------------------------------

TEST_F(StoreTest, Invitations) {
    // Invitations belong to a group, a repeated invite ID within it breaks the primary key, and
    // the list is ordered by expiresAt, descending.
    store->addInvite(group, "early", 100);
    store->addInvite(group, "late", 300);
    store->addInvite(group, "middle", 200);
    store->addInvite(makeGroup("g-2"), "foreign", 400);
    try {
        store->addInvite(group, "late", 999);
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.isConstraint());
    }
    store->deleteInvite(group, "middle");
    const auto rows = store->invitations(group);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (InvitationRow{group.storageId(), "late", 300}));
    EXPECT_EQ(rows[1], (InvitationRow{group.storageId(), "early", 100}));
}

} // namespace
} // namespace lumaret
