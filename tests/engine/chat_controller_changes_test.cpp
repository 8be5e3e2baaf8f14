#include "engine/chat_group_fixture.h"

#include "core/reaction_emoji.h"

#include <functional>
#include <string>
#include <vector>

namespace lumaret::test {
namespace {

using Change = ChatController::Change;
using Changes = ChatController::Changes;

// An open group whose peer session is a stand-in keeping the controller's callbacks, so a test can
// speak as the session; every notification's kinds are recorded.
class ChatChangesTest : public ChatGroupFixture {
protected:
    ChatChangesTest() {
        peerSessionFactory = [this](std::shared_ptr<ApiClient>, Group, RtcSessionCallbacks callbacks) {
            sessions.push_back(std::move(callbacks));
            return PeerSession{nullptr, []() -> QCoro::Task<> { co_return; }};
        };
    }

    ~ChatChangesTest() override { controller.reset(); }

    void openWithSession() {
        openGroup();
        ASSERT_FALSE(HasFatalFailure());
        takeListedMembers();
        run(ChatControllerProbe::connectRtc(*controller, group));
        ASSERT_EQ(sessions.size(), 1u);
        QObject::connect(controller.get(), &ChatController::changed, &listening,
                         [this](Changes kinds) { heard.push_back(kinds); });
    }

    Envelope peerText(const std::string& text) {
        return crypto.encrypt(group.groupId, key.view(), other, group.keyEpoch, crypto.uuidV4(),
                              "临时·ABCDEF", text);
    }

    Envelope peerReaction(const std::string& target) {
        Json payload{{"type", "reaction"}, {"targetMessageId", target}};
        const Json fields = ReactionEmoji::payloadFields("👍");
        for (const auto& [name, value] : fields.items()) {
            payload[name] = value;
        }
        payload["counter"] = 1;
        payload["createdAt"] = clock->wallMs();
        return crypto.encryptPayload(group.groupId, key.view(), other, group.keyEpoch, crypto.uuidV4(),
                                     payload);
    }

    // An envelope as the relay lists it.
    Json relayed(const Envelope& envelope, std::int64_t seq) {
        Json entry = envelope.toJson();
        entry["seq"] = seq;
        entry["storedAt"] = clock->wallMs();
        return entry;
    }

    // The relay's next two pages: `entries` (kept as the relay's own, so later posts are numbered
    // after them), then a reply that is no page, so the sync that stored the first fails on the
    // second.
    void pageThenMalformedPage(std::vector<Json> entries, std::int64_t nextCursor) {
        relay.stored.insert(relay.stored.end(), entries.begin(), entries.end());
        relay.pages.push_back(
            Json{{"messages", std::move(entries)}, {"nextCursor", nextCursor}, {"hasMore", true}});
        relay.pages.push_back(Json{{"messages", "不是列表"}});
    }

    std::vector<RtcSessionCallbacks> sessions;
    QObject listening;
    std::vector<Changes> heard;
};

// Each engine event notifies once, with the kinds of what it changed and no others: a listener
// that shows other kinds is not woken.
TEST_F(ChatChangesTest, EachEventNotifiesOnceWithTheKindsItChanged) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const Envelope first = peerText("第一条");
    struct Case {
        const char* name;
        std::function<void()> event;
        Changes kinds;
    };
    const Case cases[] = {
        {"message arrives from a peer", [&] { run(sessions[0].onEnvelope(first)); }, Change::Messages},
        {"reaction arrives from a peer", [&] { run(sessions[0].onEnvelope(peerReaction(first.messageId))); },
         Change::Messages},
        {"peers report",
         [&] {
             ConnectionReport report = ConnectionReport::initial();
             report.signalingConnected = true;
             sessions[0].onReport(report);
         },
         Change::Peers},
        {"alias rotation limit changes", [&] { run(controller->setAliasRotationLimit(10)); },
         Change::Identity | Change::ActiveGroup},
        {"one-entry sync page arrives",
         [&] {
             relay.stored.push_back(relayEntry(other, "云端的一条", 1));
             run(controller->syncActive());
         },
         Change::Connection | Change::Notice | Change::Messages},
        {"notice cleared", [&] { controller->clearError(); }, Change::Notice},
        {"connection drops and its notice is set", [&] { sessions[0].onConnectionLost(); },
         Change::Connection | Change::Notice | Change::Peers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        c.event();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], c.kinds);
    }
    EXPECT_EQ(controller->messages.size(), 2u);
    EXPECT_EQ(controller->notice, std::optional<std::string>(kStatusRetrying));
}

// What a list shows of each message, to compare two lists.
std::vector<std::string> shown(const std::vector<ChatMessage>& list) {
    return DisplayWitness::lines(list);
}

// A message arriving from a peer into the open chat shows as a reload of every row would show it,
// whether it is added to the end of the list or the list is read again; a plain text after a
// completed load is added without reading the rows again.
TEST_F(ChatChangesTest, AMessageFromAPeerShowsAsAReloadWouldShowIt) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    run(sessions[0].onEnvelope(peerText("开头")));
    const Envelope laterTarget = peerText("后到的原消息");
    const Envelope reactedLater = peerText("原消息");
    Group atNewEpoch = group;
    atNewEpoch.keyEpoch = 2;
    const SecretBytes newKey = crypto.randomKey();
    const Identity newcomer = crypto.identity();
    // The loads started before the event proper; a case that sets the scene first moves it on.
    std::int64_t loadsBeforeEvent = 0;
    struct Case {
        const char* name;
        std::function<void()> event;
        bool withoutReload;
    };
    const Case cases[] = {
        {"a text", [&] { run(sessions[0].onEnvelope(peerText("你好"))); }, true},
        {"a reaction to a shown message",
         [&] { run(sessions[0].onEnvelope(peerReaction(controller->messages.front().envelope.messageId))); },
         false},
        {"a reaction to a message not yet here",
         [&] { run(sessions[0].onEnvelope(peerReaction(laterTarget.messageId))); }, false},
        {"the message that reaction points at", [&] { run(sessions[0].onEnvelope(laterTarget)); }, false},
        {"a text while a load is still reading the rows",
         [&] {
             ChatControllerProbe::setLoadSlice(*controller, std::chrono::nanoseconds(0));
             QCoro::Task<> loading = ChatControllerProbe::loadMessages(*controller, group);
             run(sessions[0].onEnvelope(peerText("加载中到达")));
             run(std::move(loading));
             ChatControllerProbe::setLoadSlice(*controller, FrameBudget::kSlice);
         },
         false},
        {"a text after that load", [&] { run(sessions[0].onEnvelope(peerText("之后"))); }, true},
        {"a text the relay brought first",
         [&] {
             const Json relayed = relayEntry(other, "云端先到", 1);
             relay.stored.push_back(relayed);
             run(controller->syncActive());
             run(sessions[0].onEnvelope(Envelope::fromJson(relayed)));
         },
         false},
        {"a sync that stored a page and then failed",
         [&] {
             pageThenMalformedPage(
                 {relayed(peerText("只经云端的一条"), 2), relayed(peerReaction(reactedLater.messageId), 3)},
                 3);
             EXPECT_ANY_THROW(run(controller->syncActive()));
             run(sessions[0].onEnvelope(reactedLater));
         },
         false},
        {"a flush that marked rows",
         [&] {
             // Two sends wait in the outbox; then the first is posted and marked stored, and the
             // second's post fails, and so does the flush.
             relay.refuse = true;
             ASSERT_TRUE(sendUntilShown(controller->send("发出的一条"), controller->messages.size() + 1));
             ASSERT_TRUE(sendUntilShown(controller->send("没发出的一条"), controller->messages.size() + 1));
             relay.refuse = false;
             const std::vector<Envelope> waiting = controller->store->outbox(group);
             ASSERT_EQ(waiting.size(), 2u);
             relay.unanswered.insert(waiting[1].messageId);
             run(controller->flushOutbox(group));
             ASSERT_EQ(rowsById().at(waiting[0].messageId).state, message_state::kStored)
                 << controller->notice.value_or("-");
             run(sessions[0].onEnvelope(peerText("标记之后")));
         },
         false},
        {"a text after the member listing named the sender of a stored row",
         [&] {
             // The newcomer's row was stored before the listing named them, so the list, built
             // since, leaves it out; once they are listed a reload shows it.
             controller->store->saveP2p(group,
                                        crypto.encrypt(group.groupId, key.view(), newcomer, group.keyEpoch,
                                                       crypto.uuidV4(), "临时·GHIJKL", "新成员的一条"));
             run(ChatControllerProbe::loadMessages(*controller, group));
             Member joined;
             joined.deviceId = newcomer.deviceId;
             joined.publicKey = newcomer.publicKey;
             joined.displayName = "临时·GHIJKL";
             joined.grantedKeyEpoch = group.keyEpoch;
             listedMembers.push_back(joined);
             loadsBeforeEvent = ChatControllerProbe::loadsStarted(*controller);
             run(ChatControllerProbe::refreshMembers(*controller, group));
             run(sessions[0].onEnvelope(peerText("名单之后")));
         },
         false},
        {"a text after the key of a stored row came",
         [&] {
             // A text of the next epoch waits locked in the store until its key is stored.
             const auto seq = std::int64_t(relay.stored.size()) + 1;
             relay.stored.push_back(relayEntry(other, "先到的新密钥消息", seq, std::nullopt, 2, &newKey));
             run(controller->syncActive());
             loadsBeforeEvent = ChatControllerProbe::loadsStarted(*controller);
             run(controller->store->saveKey(atNewEpoch, newKey.clone()));
             run(sessions[0].onEnvelope(peerText("密钥之后")));
         },
         false},
        {"the key epoch changed",
         [&] {
             // A text of the next epoch, stored before its key came, which the list cannot show yet.
             const auto seq = std::int64_t(relay.stored.size()) + 1;
             relay.stored.push_back(relayEntry(other, "新密钥的一条", seq, std::nullopt, 2, &newKey));
             run(controller->syncActive());
             run(controller->store->saveKey(atNewEpoch, newKey.clone()));
             group = atNewEpoch;
             for (Member& member : listedMembers) {
                 member.grantedKeyEpoch = 2;
             }
             run(ChatControllerProbe::refreshMembers(*controller, atNewEpoch));
             ASSERT_EQ(controller->activeGroup->keyEpoch, 2);
             run(ChatControllerProbe::connectRtc(*controller, atNewEpoch));
             run(sessions.back().onEnvelope(crypto.encrypt(group.groupId, newKey.view(), other, 2,
                                                           crypto.uuidV4(), "临时·ABCDEF", "换钥之后")));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = controller->messages.size();
        loadsBeforeEvent = ChatControllerProbe::loadsStarted(*controller);
        c.event();
        const std::vector<std::string> afterArrival = shown(controller->messages);
        EXPECT_EQ(ChatControllerProbe::loadsStarted(*controller) == loadsBeforeEvent, c.withoutReload);
        run(ChatControllerProbe::loadMessages(*controller, group));
        EXPECT_EQ(afterArrival, shown(controller->messages));
        EXPECT_GE(controller->messages.size(), before);
    }
    // The reaction that came before its message is shown on it.
    ASSERT_FALSE(controller->messages.empty());
    const auto target =
        std::find_if(controller->messages.begin(), controller->messages.end(),
                     [&](const ChatMessage& m) { return m.envelope.messageId == laterTarget.messageId; });
    ASSERT_NE(target, controller->messages.end());
    EXPECT_EQ(target->reactions.size(), 1u);
}

// A sync, a flush or a peer's copy that writes none of the open group's rows reads none of them
// again and announces no new list; one that writes rows does both. Either way the connection is
// online afterwards.
TEST_F(ChatChangesTest, OnlyAStepThatWroteTheOpenGroupsRowsReloadsAndAnnouncesTheList) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    run(sessions[0].onEnvelope(peerText("开头")));
    const Json fromRelay = relayEntry(other, "云端的一条", 1);
    const Envelope fromPeer = peerText("点对点的一条");
    struct Case {
        const char* name;
        std::function<void()> event;
        bool wroteRows;
    };
    const Case cases[] = {
        {"a sync that brings nothing", [&] { run(controller->syncActive()); }, false},
        {"a flush of an empty outbox", [&] { run(controller->flushOutbox(group)); }, false},
        {"a sync that brings a page",
         [&] {
             relay.stored.push_back(fromRelay);
             run(controller->syncActive());
         },
         true},
        {"a peer's copy of the row that page brought",
         [&] { run(sessions[0].onEnvelope(Envelope::fromJson(fromRelay))); }, false},
        {"a peer's text", [&] { run(sessions[0].onEnvelope(fromPeer)); }, true},
        {"a flush that sends a queued text",
         [&] {
             controller->store->queue(group, crypto.encrypt(group.groupId, key.view(), *controller->identity,
                                                            group.keyEpoch, crypto.uuidV4(),
                                                            controller->displayName, "待发的一条"));
             run(controller->flushOutbox(group));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        const std::int64_t loads = ChatControllerProbe::loadsStarted(*controller);
        c.event();
        const bool announced = std::any_of(heard.begin(), heard.end(),
                                           [](Changes kinds) { return kinds.testFlag(Change::Messages); });
        EXPECT_EQ(announced, c.wroteRows);
        // A peer's text goes onto the end of the list without a load.
        if (std::string(c.name) != "a peer's text") {
            EXPECT_EQ(ChatControllerProbe::loadsStarted(*controller) != loads, c.wroteRows);
        }
        EXPECT_TRUE(controller->online);
    }
    const std::vector<std::string> afterAll = shown(controller->messages);
    run(ChatControllerProbe::loadMessages(*controller, group));
    EXPECT_EQ(afterAll, shown(controller->messages));
    EXPECT_EQ(controller->messages.size(), 4u);
}

// The relay's copies of texts peers sent show those rows as stored. Where the copies only confirm
// rows the list shows (a sequence number for each, in the order the list already has them), the
// rows are updated where they stand without reading the others again; a copy that replaces a
// row's envelope, confirms a reaction, moves a row or comes with a new row makes the list read
// again. Every list is the one a full reload gives, and every change is announced.
TEST_F(ChatChangesTest, RelayCopiesThatOnlyConfirmShownRowsUpdateThemWhereTheyStand) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    std::int64_t seq = 0;
    // The relay lists `envelope` as its next entry; `gap` numbers are left free before it.
    const auto relayCopy = [&](const Envelope& envelope, std::int64_t gap = 0) {
        seq += gap + 1;
        relay.stored.push_back(relayed(envelope, seq));
    };
    const auto fromPeer = [&](const std::string& text) {
        const Envelope envelope = peerText(text);
        run(sessions[0].onEnvelope(envelope));
        return envelope;
    };
    const Envelope first = fromPeer("第一条");
    relayCopy(first);
    run(controller->syncActive());
    Envelope earlier;
    Envelope later;
    Envelope movedBack;
    struct Case {
        const char* name;
        std::function<void()> event;
        bool readsNoRows; // else a load may or may not run: the list must equal a reload either way
    };
    const Case cases[] = {
        {"the copy of the newest text",
         [&] {
             const Envelope text = fromPeer("最新的一条");
             relayCopy(text);
             run(controller->syncActive());
         },
         true},
        {"the copies of two texts in the order they are shown",
         [&] {
             const Envelope one = fromPeer("两条之一");
             const Envelope two = fromPeer("两条之二");
             relayCopy(one);
             relayCopy(two, 1); // leaves a number free for a later case
             run(controller->syncActive());
         },
         true},
        {"the copy of the later of two texts, which moves it above the earlier",
         [&] {
             earlier = fromPeer("先到的一条");
             later = fromPeer("后到的一条");
             relayCopy(later);
             run(controller->syncActive());
         },
         false},
        {"then the copy of the earlier text, below the later one",
         [&] {
             relayCopy(earlier);
             run(controller->syncActive());
         },
         true},
        {"a copy whose number puts it above rows the list shows",
         [&] {
             movedBack = fromPeer("编号靠前的一条");
             const std::int64_t freeNumber = seq - 3;
             relay.pages.push_back(Json{{"messages", Json::array({relayed(movedBack, freeNumber)})},
                                        {"nextCursor", seq},
                                        {"hasMore", false}});
             run(controller->syncActive());
             ASSERT_EQ(rowsById().at(movedBack.messageId).seq, std::optional<std::int64_t>(freeNumber));
         },
         false},
        {"a copy that carries another sender's envelope under the same ID",
         [&] {
             const Envelope peers = fromPeer("点对点的原文");
             seq += 1;
             relay.stored.push_back(relayEntry(*controller->identity, "云端的另一封", seq, peers.messageId));
             run(controller->syncActive());
             EXPECT_EQ(controller->messages.back().text, "云端的另一封");
         },
         false},
        {"the copy of a reaction",
         [&] {
             const Envelope reaction = peerReaction(first.messageId);
             run(sessions[0].onEnvelope(reaction));
             relayCopy(reaction);
             run(controller->syncActive());
         },
         false},
        {"a copy that comes with a new text",
         [&] {
             const Envelope text = fromPeer("有伴的一条");
             relayCopy(text);
             seq += 1;
             relay.stored.push_back(relayEntry(other, "只经云端的新一条", seq));
             run(controller->syncActive());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        const std::int64_t loads = ChatControllerProbe::loadsStarted(*controller);
        c.event();
        if (HasFatalFailure()) {
            return;
        }
        const std::vector<std::string> afterSync = shown(controller->messages);
        if (c.readsNoRows) {
            EXPECT_EQ(ChatControllerProbe::loadsStarted(*controller), loads);
        }
        EXPECT_TRUE(std::any_of(heard.begin(), heard.end(),
                                [](Changes kinds) { return kinds.testFlag(Change::Messages); }));
        run(ChatControllerProbe::loadMessages(*controller, group));
        EXPECT_EQ(afterSync, shown(controller->messages));
    }
}

// The sync a push hint starts reloads nothing when it fails after storing a page; the texts peers
// send afterwards show the stored page with them rather than a list that leaves it out for good.
TEST_F(ChatChangesTest, PeerTextsAfterAFailedHintSyncShowTheRowsItStored) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    run(sessions[0].onEnvelope(peerText("开头")));
    pageThenMalformedPage({relayed(peerText("只经云端的一条"), 1)}, 1);
    EXPECT_ANY_THROW(run(controller->handlePushHint(group.groupId, true)));
    for (int minute = 1; minute <= 10; ++minute) {
        run(sessions[0].onEnvelope(peerText("第 " + std::to_string(minute) + " 分钟")));
        advance(60000);
    }
    const std::vector<std::string> afterTenMinutes = shown(controller->messages);
    run(ChatControllerProbe::loadMessages(*controller, group));
    EXPECT_EQ(afterTenMinutes, shown(controller->messages));
    ASSERT_EQ(controller->messages.size(), 12u);
    EXPECT_EQ(controller->messages.front().text, "只经云端的一条");
    EXPECT_EQ(controller->messages.back().text, "第 10 分钟");
}

// An opening's first sync that stored a page and then failed still ends the wait with that page
// shown: the page waits for the history, so what arrived of it is there when the wait ends.
TEST_F(ChatChangesTest, AFirstSyncThatFailsAfterStoringAPageEndsTheWaitWithThePageShown) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    run(controller->closeGroup());
    pageThenMalformedPage({relayed(peerText("首次同步的一条"), 1)}, 1);
    run(controller->openGroup(group));
    ASSERT_TRUE(waitUntil([&] { return !controller->awaitingFirstSync; }, 10000));
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"首次同步的一条"});
    EXPECT_TRUE(controller->notice.has_value());
}

// Every change of the controller's fields is announced by a notification naming its kind, also
// when the step that made it ends without the reload or the open group it usually ends with.
TEST_F(ChatChangesTest, EveryChangeIsAnnouncedWhenItsStepEnds) {
    const auto ownText = [&](const std::string& text) {
        return crypto.encrypt(group.groupId, key.view(), *controller->identity, 1, crypto.uuidV4(),
                              controller->displayName, text);
    };
    struct Case {
        const char* name;
        std::shared_ptr<KeychainWithTroubledReads> keychain; // the installation's, when it matters
        std::function<void()> event;
    };
    const auto troubled = std::make_shared<KeychainWithTroubledReads>();
    const Case cases[] = {
        {"a flush of a group no longer open that a refusal ended", nullptr,
         [&] {
             run(controller->closeGroup());
             controller->store->queue(group, ownText("被拒的一条"));
             relay.conflictPosts = 2; // the post and its one resend under a new ID
             run(controller->flushOutbox(group));
             EXPECT_TRUE(controller->notice.has_value());
         }},
        {"a sync of a group closed while it ran", nullptr,
         [&] {
             // The connection is down after a failed flush, then a sync finds the relay again.
             relay.refuse = true;
             controller->store->queue(group, ownText("等着的一条"));
             run(controller->flushOutbox(group));
             ASSERT_FALSE(controller->online);
             relay.refuse = false;
             relay.stored.push_back(relayEntry(other, "关群时到的", 1));
             PendingResult<void> syncing = start(controller->syncActive());
             run(controller->closeGroup());
             ASSERT_TRUE(waitUntil([&] { return syncing.isDone(); }, 10000));
             EXPECT_TRUE(controller->online);
         }},
        {"a notification's group taken for opening", nullptr,
         [&] {
             run(controller->closeGroup());
             run(controller->handlePushHint(group.groupId, true));
             ASSERT_EQ(controller->pendingNotificationGroupId, group.groupId);
             controller->consumeNotification(group.groupId);
         }},
        {"a member refresh of a group no longer open", nullptr,
         [&] {
             run(controller->closeGroup());
             group.name = "改过名的小组";
             // The group's key is then asked for, and the relay has none to give.
             keychain->entries.erase(LocalStore::_keyName(group));
             EXPECT_ANY_THROW(run(ChatControllerProbe::refreshMembers(*controller, group)));
             EXPECT_EQ(controller->groups.front().name, "改过名的小组");
         }},
        {"an opening whose list cannot be read while participation is blocked", troubled,
         [&] {
             run(controller->closeGroup());
             hangRoute("/client-policy"); // the refresh the block starts never lifts it
             ChatControllerProbe::observePeerPolicy(
                 *controller, ClientPolicy{7, 2, 2, 4, clock->wallMs(), clock->wallMs() + 600000});
             ASSERT_FALSE(controller->participationAllowed());
             controller->store->saveP2p(group, peerText("要读密钥的一条"));
             troubled->trouble = KeychainWithTroubledReads::Trouble::Fail;
             troubled->troubledName = LocalStore::_keyName(group);
             troubled->goodReadsLeft = 1; // the opening's own read; its load's read fails
             troubled->troubledReads = 1;
             EXPECT_ANY_THROW(run(controller->openGroup(group)));
             EXPECT_TRUE(controller->activeGroup.has_value());
         }},
        {"a push hint of the open group whose sync fails", nullptr,
         [&] {
             relay.refuse = true;
             EXPECT_ANY_THROW(run(controller->handlePushHint(group.groupId, true)));
         }},
    };
    const Route policyRoute = routes.at("/client-policy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes["/client-policy"] = policyRoute;
        reopenFresh(c.keychain);
        ASSERT_FALSE(HasFatalFailure());
        takeListedMembers();
        c.event();
        witnesses.back()->expectAllAnnounced();
    }
}

} // namespace
} // namespace lumaret::test
