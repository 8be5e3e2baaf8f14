#include "engine/chat_group_fixture.h"

#include "voice/voice_dsp.h"

#include <algorithm>

namespace lumaret::test {
namespace {

class ChatSyncTest : public ChatGroupFixture {};

TEST_F(ChatSyncTest, SentTextIsShownPendingThenStoredWithItsSequenceNumber) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    relay.stored.push_back(relayEntry(other, "先到的一条", 1));

    // The list read the row before the flush could post it.
    ASSERT_TRUE(sendUntilShown(controller->send("  你好  "), 1));
    EXPECT_EQ(controller->messages[0].text, "你好");
    EXPECT_EQ(controller->messages[0].state, "pending");
    const std::string id = controller->messages[0].envelope.messageId;

    ASSERT_TRUE(waitUntil([&] { return rowsById()[id].state == "stored"; }, 10000));
    EXPECT_EQ(rowsById()[id].seq, 2);
    EXPECT_EQ(relay.posts, std::vector<std::string>{id});

    run(controller->syncActive());
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"先到的一条", "你好"}));
    EXPECT_EQ(controller->store->cursor(group), 2);
    EXPECT_EQ(relay.acks, std::vector<std::int64_t>{2});
    EXPECT_TRUE(controller->online);
}

TEST_F(ChatSyncTest, SyncRequestsWithinTheDebounceRunOneSyncAndAFailureBecomesANotice) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    const auto gets = [&] {
        int count = 0;
        for (const auto& request : service.requests()) {
            count += request.method == "GET" && request.target.contains("/messages?after=") ? 1 : 0;
        }
        return count;
    };
    relay.stored.push_back(relayEntry(other, "来自同伴", 1));
    ChatControllerProbe::scheduleSync(*controller);
    advance(200);
    ChatControllerProbe::scheduleSync(*controller);
    advance(249);
    EXPECT_EQ(gets(), 0);
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return controller->messages.size() == 1; }, 10000));
    EXPECT_EQ(gets(), 1);

    relay.pages.push_back(Json{{"messages", Json::array()}, {"nextCursor", 0}, {"hasMore", false}});
    ChatControllerProbe::scheduleSync(*controller);
    advance(250);
    ASSERT_TRUE(waitUntil([&] { return !controller->online; }, 10000));
    EXPECT_EQ(controller->notice, "服务返回了无效的同步游标");
    EXPECT_TRUE(ChatControllerProbe::retryPending(*controller));
}

// Opening a group waits for its first synchronisation: until it ends, however it ends, no messages
// does not mean an empty group; once it has ended with the history loaded, the wait is over.
TEST_F(ChatSyncTest, OpeningAGroupAwaitsItsFirstSync) {
    struct Case {
        const char* name;
        int onRelay;
        bool refuse;
        std::size_t shown;
    };
    const Case cases[] = {
        {"the history arrives", 3, false, 3},
        {"an empty group", 0, false, 0},
        {"the relay cannot be reached", 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        controller->activeGroup.reset();
        for (int i = 1; i <= c.onRelay; ++i) {
            relay.stored.push_back(relayEntry(other, "历史 " + std::to_string(i), i));
        }
        relay.refuse = c.refuse;
        // What each notification shows: whether the wait runs, and how many messages there are.
        std::vector<std::pair<bool, std::size_t>> seen;
        QObject listening;
        QObject::connect(controller.get(), &ChatController::changed, &listening, [&] {
            if (controller->activeGroup) {
                seen.emplace_back(controller->awaitingFirstSync, controller->messages.size());
            }
        });
        run(controller->openGroup(group));
        ASSERT_TRUE(waitUntil([&] { return !controller->awaitingFirstSync; }, 10000));
        EXPECT_EQ(controller->messages.size(), c.shown);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.front().first);
        // The wait ends with the history already in place.
        const auto ended = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return !s.first; });
        ASSERT_NE(ended, seen.end());
        EXPECT_EQ(ended->second, c.shown);
        run(controller->closeGroup());
        EXPECT_FALSE(controller->awaitingFirstSync);
    }
}

// Whatever happens while an opening loads the list, its wait for the first synchronisation ends:
// by its own networking, by the ending that stands in when no networking starts, or by a newer
// opening's networking (whose wait the older one leaves alone).
TEST_F(ChatSyncTest, AnOpeningsWaitEndsWhateverHappensDuringItsLoad) {
    using Trouble = KeychainWithTroubledReads::Trouble;
    struct Case {
        const char* name;
        Trouble loadReadsKey; // held until `duringLoad` has run, or failing
        std::function<void()> duringLoad;
        std::size_t shown; // when the wait ends
    };
    std::optional<PendingResult<void>> newer;
    const Case cases[] = {
        {"participation is blocked", Trouble::Hold,
         [&] {
             hangRoute("/client-policy"); // the refresh the block starts never lifts it
             const ClientPolicy policy{7, 2, 2, 4, clock->wallMs(), clock->wallMs() + 600000};
             ChatControllerProbe::observePeerPolicy(*controller, policy);
         },
         1},
        {"the group is opened again", Trouble::Hold, [&] { newer = start(controller->openGroup(group)); }, 3},
        {"the list cannot be read", Trouble::Fail, nullptr, 0},
    };
    const Route policyRoute = routes.at("/client-policy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newer.reset();
        routes["/client-policy"] = policyRoute;
        auto keychainInUse = std::make_shared<KeychainWithTroubledReads>();
        reopenFresh(keychainInUse);
        ASSERT_FALSE(HasFatalFailure());
        controller->activeGroup.reset();
        controller->store->saveP2p(group, crypto.encrypt(group.groupId, key.view(), other, 1, crypto.uuidV4(),
                                                         "临时·ABCDEF", "本机的一条"));
        relay.stored = {relayEntry(other, "历史 1", 1), relayEntry(other, "历史 2", 2)};
        // The opening reads the key once, then its load reads it again and waits or fails.
        keychainInUse->trouble = c.loadReadsKey;
        keychainInUse->troubledName = LocalStore::_keyName(group);
        keychainInUse->goodReadsLeft = 1;
        keychainInUse->troubledReads = 1;
        std::vector<std::pair<bool, std::size_t>> seen;
        QObject listening;
        QObject::connect(controller.get(), &ChatController::changed, &listening, [&] {
            if (controller->activeGroup) {
                seen.emplace_back(controller->awaitingFirstSync, controller->messages.size());
            }
        });
        PendingResult<void> opening = start(controller->openGroup(group));
        if (c.duringLoad) {
            ASSERT_TRUE(waitUntil([&] { return keychainInUse->held == 1; }, 10000));
            ASSERT_TRUE(controller->awaitingFirstSync);
            c.duringLoad();
            keychainInUse->released.complete();
        }
        ASSERT_TRUE(waitUntil(
            [&] { return opening.isDone() && (!newer || newer->isDone()) && !controller->awaitingFirstSync; },
            10000));
        const auto ended = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return !s.first; });
        ASSERT_NE(ended, seen.end());
        EXPECT_EQ(ended->second, c.shown);
    }
}

// A sync of the group left behind may still be reloading when another group opens: its end is
// not the end of the other group's first synchronisation.
TEST_F(ChatSyncTest, ASyncOfTheGroupLeftBehindDoesNotEndTheNextGroupsWait) {
    auto keychainInUse = std::make_shared<KeychainWithTroubledReads>();
    keychain = keychainInUse;
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    // A row the list has not shown yet: the sync's reload reads the group key for it and waits.
    controller->store->saveP2p(
        group, crypto.encrypt(group.groupId, key.view(), other, 1, crypto.uuidV4(), "临时·ABCDEF", "未读"));
    keychainInUse->troubledName = LocalStore::_keyName(group);
    keychainInUse->troubledReads = -1;
    PendingResult<void> syncing = start(controller->syncActive());
    ASSERT_TRUE(waitUntil([&] { return keychainInUse->held > 0; }, 10000));

    Group next = group;
    next.groupId = crypto.uuidV4();
    controller->store->saveGroup(next);
    run(controller->store->saveKey(next, key.clone()));
    hangRoute("/v1/groups/" + next.groupId); // its first synchronisation stays on the way
    run(controller->openGroup(next));
    ASSERT_TRUE(controller->awaitingFirstSync);

    keychainInUse->released.complete();
    ASSERT_TRUE(waitUntil([&] { return syncing.isDone(); }, 10000));
    drainEvents();
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->groupId, next.groupId);
    EXPECT_TRUE(controller->awaitingFirstSync);
}

// Qt's messages of the test, kept instead of written.
class MessageCapture {
public:
    MessageCapture() {
        messages().clear();
        _previous = qInstallMessageHandler(&MessageCapture::keep);
    }
    ~MessageCapture() { qInstallMessageHandler(_previous); }
    static std::vector<std::string>& messages() {
        static std::vector<std::string> kept;
        return kept;
    }

private:
    static void keep(QtMsgType, const QMessageLogContext&, const QString& text) {
        messages().push_back(text.toStdString());
    }
    QtMessageHandler _previous;
};

TEST_F(ChatSyncTest, APushHintWhoseSyncFailsWritesNoLog) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    relay.pages.push_back(Json{{"messages", "not a list"}, {"nextCursor", 1}, {"hasMore", false}});
    MessageCapture capture;
    ASSERT_TRUE(controller->push->onGroupHint());
    const std::int64_t before = controller->runningTasks();
    controller->push->onGroupHint()(group.groupId, false);
    ASSERT_GT(controller->runningTasks(), before) << "the hint's work runs";
    ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == before; }, 10000));
    drainEvents();
    EXPECT_TRUE(relay.pages.empty()) << "the hint ran no synchronisation";
    EXPECT_EQ(MessageCapture::messages(), std::vector<std::string>{});
}

// Pages the relay serves in order; the sync must store the good pages before a bad one and
// nothing of the bad one.
TEST_F(ChatSyncTest, CursorThatGoesBackOrStandsStillFailsTheSyncAndStoresNothingOfThatPage) {
    struct Case {
        const char* name;
        std::int64_t firstNext;
        std::int64_t secondNext;
        bool secondHasMore;
    };
    const Case cases[] = {
        {"cursor goes backwards", 5, 3, false},
        {"hasMore with a cursor that does not move", 5, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        const Json first = relayEntry(other, "第一页", c.firstNext);
        const Json second = relayEntry(other, "第二页", c.firstNext + 1);
        relay.pages.push_back(
            Json{{"messages", Json::array({first})}, {"nextCursor", c.firstNext}, {"hasMore", true}});
        relay.pages.push_back(Json{
            {"messages", Json::array({second})}, {"nextCursor", c.secondNext}, {"hasMore", c.secondHasMore}});

        const auto failure = runFailure<FormatError>(controller->syncActive());
        ASSERT_TRUE(failure.has_value());
        EXPECT_STREQ(failure->what(), "服务返回了无效的同步游标");
        EXPECT_EQ(controller->store->cursor(group), c.firstNext);
        const auto rows = rowsById();
        EXPECT_TRUE(rows.contains(first.at("messageId").get<std::string>()));
        EXPECT_FALSE(rows.contains(second.at("messageId").get<std::string>()));
        EXPECT_TRUE(relay.acks.empty());
    }
}

TEST_F(ChatSyncTest, PageEntriesAreClassifiedAndQuarantineWithholdsTheAcknowledgement) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    const Json good = relayEntry(other, "正常", 1);
    Json malformed = relayEntry(other, "坏格式", 2);
    malformed.erase("nonce");
    Json badSignature = relayEntry(other, "被改过", 3);
    Json forged = relayEntry(other, "另一个", 3);
    badSignature["signature"] = forged.at("signature");
    SecretBytes laterKey = crypto.randomKey();
    const Json unknownEpoch = relayEntry(other, "新密钥", 4, std::nullopt, 2, &laterKey);
    Json unknownEpochBadSignature = relayEntry(other, "新密钥伪造", 5, std::nullopt, 2, &laterKey);
    unknownEpochBadSignature["signature"] = forged.at("signature");
    relay.pages.push_back(Json{
        {"messages", Json::array({good, malformed, badSignature, unknownEpoch, unknownEpochBadSignature})},
        {"nextCursor", 5},
        {"hasMore", false}});

    run(controller->syncActive());
    auto rows = rowsById();
    const auto idOf = [](const Json& entry) { return entry.at("messageId").get<std::string>(); };
    EXPECT_EQ(rows[idOf(good)].state, "stored");
    EXPECT_EQ(rows[idOf(unknownEpoch)].state, "locked");
    // Quarantined rows are not listed among the group's messages.
    EXPECT_FALSE(rows.contains(idOf(malformed)));
    EXPECT_FALSE(rows.contains(idOf(badSignature)));
    EXPECT_FALSE(rows.contains(idOf(unknownEpochBadSignature)));
    EXPECT_EQ(controller->store->quarantinedCount(group), 3);
    EXPECT_EQ(controller->quarantinedCount, 3);
    EXPECT_EQ(controller->store->cursor(group), 5);
    EXPECT_TRUE(relay.acks.empty());
    EXPECT_EQ(controller->notice, "3 条消息未通过验证，已隔离；其他消息仍正常显示");
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"正常"});

    // The locked message shows, as stored, once its key arrives.
    Group later = group;
    later.keyEpoch = 2;
    run(controller->store->saveKey(later, laterKey.clone()));
    relay.pages.push_back(Json{{"messages", Json::array()}, {"nextCursor", 5}, {"hasMore", false}});
    run(controller->syncActive());
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"正常", "新密钥"}));
    EXPECT_EQ(controller->messages[1].state, "stored");
}

TEST_F(ChatSyncTest, LockedEntryDoesNotHoldTheAcknowledgementBack) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    SecretBytes laterKey = crypto.randomKey();
    relay.pages.push_back(
        Json{{"messages", Json::array({relayEntry(other, "新密钥", 7, std::nullopt, 2, &laterKey)})},
             {"nextCursor", 7},
             {"hasMore", false}});
    run(controller->syncActive());
    EXPECT_EQ(relay.acks, std::vector<std::int64_t>{7});
    EXPECT_TRUE(controller->messages.empty());
}

TEST_F(ChatSyncTest, AnotherSendersEntryUnderAStoredMessageIdIsAConflictAndTheStoredRowStays) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sendUntilShown(controller->send("我的原话"), 1));
    const std::string id = controller->messages.at(0).envelope.messageId;
    ASSERT_TRUE(waitUntil([&] { return rowsById()[id].state == "stored"; }, 10000));
    const std::string before = rowsById()[id].envelope;

    const Json reused = relayEntry(other, "冒名顶替", 2, id);
    relay.pages.push_back(Json{{"messages", Json::array({reused})}, {"nextCursor", 2}, {"hasMore", false}});
    run(controller->syncActive());

    EXPECT_EQ(rowsById()[id].envelope, before);
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"我的原话"});
    EXPECT_EQ(controller->notice, "发现 1 条冲突消息，已以验证通过的云端暂存副本为准");
    EXPECT_EQ(controller->store->cursor(group), 2);
}

// Whatever a page brings under a message ID this device already holds (or under one an earlier
// entry of the same page took), a readable copy is never given up for one that cannot be opened,
// nor for another member's copy; only a peer's unconfirmed copy gives way to the relay's.
TEST_F(ChatSyncTest, EntriesUnderAHeldMessageIdReplaceOnlyWhatIsUnconfirmed) {
    const Identity neighbour = crypto.identity(); // a third member, next to us in the mesh
    const SecretBytes laterKey = crypto.randomKey();
    struct Case {
        const char* name;
        // Stores what this device holds under `id` before the sync.
        std::function<void(const std::string& id)> hold;
        std::function<std::vector<Json>(const std::string& id)> page;
        std::string shown;
        std::string state;
        int conflicts;
    };
    const auto badSignature = [&](Json entry) {
        entry["signature"] = relayEntry(neighbour, "别的", 9).at("signature");
        return entry;
    };
    const Case cases[] = {
        {"a neighbour's peer copy under another member's ID gives way to that member's relay copy",
         [&](const std::string& id) {
             controller->store->saveP2p(group, crypto.encrypt(group.groupId, key.view(), neighbour, 1, id,
                                                              "临时·GHIJKL", "冒名的话"));
         },
         [&](const std::string& id) { return std::vector<Json>{relayEntry(other, "原话", 1, id)}; }, "原话",
         "stored", 1},
        {"two members' entries under one ID in one page: the first stays", [](const std::string&) {},
         [&](const std::string& id) {
             return std::vector<Json>{relayEntry(other, "先到", 1, id), relayEntry(neighbour, "后到", 2, id)};
         },
         "先到", "stored", 1},
        {"a later entry of the page that fails verification leaves the first alone",
         [](const std::string&) {},
         [&](const std::string& id) {
             return std::vector<Json>{relayEntry(other, "先到", 1, id),
                                      badSignature(relayEntry(neighbour, "后到", 2, id))};
         },
         "先到", "stored", 1},
        {"a copy of an epoch without a key here never replaces a readable row",
         [&](const std::string& id) {
             controller->store->ingestPage(group, {relayEntry(other, "看得见", 1, id)}, 1, {}, {});
         },
         [&](const std::string& id) {
             return std::vector<Json>{relayEntry(other, "看不见", 2, id, 2, &laterKey)};
         },
         "看得见", "stored", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        Member third;
        third.deviceId = neighbour.deviceId;
        third.publicKey = neighbour.publicKey;
        third.displayName = "临时·GHIJKL";
        third.grantedKeyEpoch = 1;
        listedMembers.push_back(third);
        controller->store->saveMembers(group, listedMembers, controller->identity->deviceId);
        const std::string id = crypto.uuidV4();
        c.hold(id);
        const std::vector<Json> entries = c.page(id);
        const std::int64_t next = entries.back().at("seq").get<std::int64_t>();
        relay.pages.push_back(Json{{"messages", entries}, {"nextCursor", next}, {"hasMore", false}});

        run(controller->syncActive());
        EXPECT_EQ(shownTexts(), std::vector<std::string>{c.shown});
        EXPECT_EQ(rowsById()[id].state, c.state);
        EXPECT_EQ(controller->notice,
                  "发现 " + std::to_string(c.conflicts) + " 条冲突消息，已以验证通过的云端暂存副本为准");
        EXPECT_EQ(controller->store->quarantinedCount(group), 0);
        EXPECT_EQ(relay.acks, std::vector<std::int64_t>{next});
    }
}

// The relay refuses a message for good when another envelope holds its ID. It goes once more under a
// new ID, with the same payload, in its place in the outbox; refused again, it ends there alone.
TEST_F(ChatSyncTest, AMessageWhoseIdIsTakenGoesOnceMoreUnderANewIdAndTheRestOfTheOutboxGoesOut) {
    struct Case {
        const char* name;
        bool newIdRefusedToo;
    };
    for (const Case& c :
         {Case{"only the first ID is taken", false}, Case{"the new ID is refused too", true}}) {
        SCOPED_TRACE(c.name);
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        relay.refuse = true;
        run(controller->send("被占用的标识"));
        run(controller->send("后面的消息"));
        const AliasRotationState afterSends = *controller->aliasRotation;
        ASSERT_TRUE(
            waitUntil([&] { return !controller->online && controller->messages.size() == 2; }, 10000));
        const ChatMessage first = controller->messages.at(0);
        const std::string taken = first.envelope.messageId;
        const std::string next = controller->messages.at(1).envelope.messageId;
        relay.conflicting.insert(taken);
        relay.conflictPosts = c.newIdRefusedToo ? 2 : 0;

        relay.refuse = false;
        ASSERT_TRUE(advanceUntil([&] { return rowsById()[next].state == "stored"; }));
        EXPECT_FALSE(rowsById().contains(taken)) << "the refused row is gone";
        // The list catches up with the store on its own.
        ASSERT_TRUE(waitUntil([&] {
            return controller->messages.size() == 2u &&
                   std::none_of(controller->messages.begin(), controller->messages.end(),
                                [&](const ChatMessage& m) { return m.envelope.messageId == taken; });
        }));
        const ChatMessage again = controller->messages[c.newIdRefusedToo ? 1 : 0];
        EXPECT_NE(again.envelope.messageId, taken);
        EXPECT_EQ(again.text, "被占用的标识");
        EXPECT_EQ(again.senderName, first.senderName) << "the temporary ID is the one already used";
        EXPECT_EQ(again.createdAt, first.createdAt);
        EXPECT_EQ(again.envelope.keyEpoch, first.envelope.keyEpoch);
        EXPECT_EQ(again.state, c.newIdRefusedToo ? "refused" : "stored");
        EXPECT_EQ(*controller->aliasRotation, afterSends) << "the resend uses no temporary ID";

        // The relay got the message under its new ID before the one queued after it.
        const auto postsOf = [&](const std::string& id) {
            return std::count(relay.posts.begin(), relay.posts.end(), id);
        };
        const auto firstPost = [&](const std::string& id) {
            return std::find(relay.posts.begin(), relay.posts.end(), id) - relay.posts.begin();
        };
        EXPECT_LT(firstPost(again.envelope.messageId), firstPost(next));
        if (c.newIdRefusedToo) {
            EXPECT_EQ(controller->notice, "同一消息标识已用于不同内容");
        } else {
            EXPECT_EQ(relay.stored.front().at("messageId"), again.envelope.messageId);
        }

        // Neither ID is ever posted again, and no third ID appears.
        const auto takenPosts = postsOf(taken);
        const auto againPosts = postsOf(again.envelope.messageId);
        EXPECT_EQ(againPosts, 1);
        run(controller->send("再来一条"));
        ASSERT_TRUE(waitUntil([&] { return relay.stored.size() == (c.newIdRefusedToo ? 2u : 3u); }, 10000));
        advanceInSteps(10000);
        EXPECT_EQ(postsOf(taken), takenPosts);
        EXPECT_EQ(postsOf(again.envelope.messageId), againPosts);
        EXPECT_EQ(rowsById().size(), 3u);
    }
}

TEST_F(ChatSyncTest, TextsQueuedWhileTheRelayRefusesArriveOnceEachInOrder) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    relay.refuse = true;
    for (const char* text : {"一", "二", "三"}) {
        run(controller->send(text));
    }
    ASSERT_TRUE(waitUntil([&] { return !controller->online; }, 10000));
    EXPECT_TRUE(relay.stored.empty());
    std::vector<std::string> queued;
    for (const ChatMessage& message : controller->messages) {
        EXPECT_EQ(message.state, "pending");
        queued.push_back(message.envelope.messageId);
    }
    ASSERT_EQ(queued.size(), 3u);

    relay.refuse = false;
    ASSERT_TRUE(advanceUntil([&] {
        const auto rows = controller->store->messages(group);
        return std::all_of(rows.begin(), rows.end(), [](const MessageRow& r) { return r.state == "stored"; });
    }));
    std::vector<std::string> posted;
    for (const Json& entry : relay.stored) {
        posted.push_back(entry.at("messageId").get<std::string>());
    }
    EXPECT_EQ(posted, queued);
    auto rows = rowsById();
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(rows[queued[i]].seq, std::int64_t(i) + 1);
    }
}

TEST_F(ChatSyncTest, ReplyLostAfterTheRelayStoredTheMessageDoesNotDuplicateIt) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> notices;
    QObject::connect(controller.get(), &ChatController::changed, [&] {
        if (controller->notice && (notices.empty() || notices.back() != *controller->notice)) {
            notices.push_back(*controller->notice);
        }
    });
    relay.loseReplies = 1;
    ASSERT_TRUE(sendUntilShown(controller->send("只发一次"), 1));
    const std::string id = controller->messages.at(0).envelope.messageId;
    // However the dropped reply is retried (by the client or by the outbox after its back-off),
    // the relay keeps one copy and the row takes that copy's sequence number.
    ASSERT_TRUE(advanceUntil([&] { return rowsById()[id].state == "stored"; }));
    EXPECT_GE(relay.posts.size(), 2u);
    // The HTTP stack's own resend of the unanswered request is refused as a replay: that is a lost
    // connection, not a request the user has to send again.
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "请求已被使用，请重新发送"), 0);
    EXPECT_EQ(std::set<std::string>(relay.posts.begin(), relay.posts.end()), std::set<std::string>{id});
    EXPECT_EQ(relay.stored.size(), 1u);
    EXPECT_EQ(rowsById()[id].seq, 1);

    run(controller->syncActive());
    EXPECT_EQ(shownTexts(), std::vector<std::string>{"只发一次"});
}

TEST_F(ChatSyncTest, MediaFailureKeepsTheVoicePendingPostsTextsAndRetriesOnAGrowingWait) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    relay.mediaFailure = std::make_pair(507, std::string("media_storage_full"));
    std::vector<float> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>((i % 50) / 100.0 - 0.25);
    }
    const SecretBytes wav = encodeVoiceWav(samples);
    run(controller->sendVoice(wav.view()));
    ASSERT_TRUE(waitUntil(
        [&] {
            return relay.uploadTimes.size() == 1 &&
                   ChatControllerProbe::mediaRetryPending(*controller, group);
        },
        10000));
    ASSERT_TRUE(waitUntil([&] { return controller->notice.has_value(); }, 10000));
    EXPECT_EQ(controller->notice,
              "群语音存储空间已满，文字仍可发送；语音保留在待发队列，其他消息可以继续发送");

    // While the retry waits, texts go out and the voice message is not tried again.
    run(controller->send("文字照常"));
    // Sequenced rows come first: the stored text, then the pending voice message.
    ASSERT_TRUE(waitUntil(
        [&] { return controller->messages.size() == 2 && controller->messages[0].state == "stored"; },
        10000));
    EXPECT_EQ(controller->messages[0].text, "文字照常");
    EXPECT_TRUE(controller->messages[1].voice.has_value());
    EXPECT_EQ(controller->messages[1].state, "pending");
    EXPECT_EQ(relay.uploadTimes.size(), 1u);

    // Fake time moves only while nothing is in flight, so no request runs out of time; each wait
    // ends exactly at its deadline.
    const auto settle = [&] { return waitUntil([&] { return !controller->policyRefreshing; }, 10000); };
    const std::int64_t waits[] = {30, 60, 120, 240, 480, 900, 900};
    for (const std::int64_t wait : waits) {
        SCOPED_TRACE(wait);
        const std::size_t before = relay.uploadTimes.size();
        for (std::int64_t done = 0; done < wait - 1; done += 10) {
            advance(std::min<std::int64_t>(10, wait - 1 - done) * 1000);
            ASSERT_TRUE(settle());
        }
        EXPECT_EQ(relay.uploadTimes.size(), before);
        advance(1000);
        ASSERT_TRUE(waitUntil(
            [&] {
                // The timer's entry goes as it fires and comes back once the failure is handled,
                // remembering the wait after next.
                return relay.uploadTimes.size() == before + 1 &&
                       ChatControllerProbe::mediaRetryPending(*controller, group) &&
                       ChatControllerProbe::mediaRetryDelayMs(*controller, group) ==
                           std::min<std::int64_t>(4 * wait, 900) * 1000;
            },
            10000));
    }
    EXPECT_EQ(controller->messages[1].state, "pending");
}

} // namespace
} // namespace lumaret::test
