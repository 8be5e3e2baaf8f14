#include "engine/chat_controller.h"

#include "voice/voice_dsp.h"

#include "e2e/cuttable_proxy.h"
#include "e2e/dev_relay.h"
#include "e2e/relay_installation.h"
#include "support/run_task.h"
#include "support/task_helpers.h"

#include <QNetworkProxy>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace lumaret;
using namespace lumaret::test;

namespace {

constexpr int kWaitMs = 20000;

const std::string kThumbsUp = "\U0001F44D";
const std::string kHeart = "\u2764\uFE0F";

std::vector<std::string> textsOf(const std::vector<ChatMessage>& shown) {
    std::vector<std::string> texts;
    for (const ChatMessage& message : shown) {
        texts.push_back(message.text);
    }
    return texts;
}

const ChatMessage* findMessage(const std::vector<ChatMessage>& shown, const std::string& messageId) {
    const auto found = std::find_if(shown.begin(), shown.end(), [&](const ChatMessage& message) {
        return message.envelope.messageId == messageId;
    });
    return found != shown.end() ? &*found : nullptr;
}

// Two installations on the development relay in one group: A created it and invited B, who
// joined from the compact code. B reaches the relay through a path the outbox rows can cut.
class TwoControllersOnRelay : public DevRelayTest {
protected:
    void SetUp() override {
        DevRelayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const QUrl base(QString::fromStdString(relay.baseUrl));
        bPath = std::make_unique<CuttableProxy>(base.host(), static_cast<quint16>(base.port()));
        const RelayRuntime target = relay;
        const quint16 proxyPort = bPath->port();
        const auto viaPath = [target, proxyPort](const std::string&) {
            HttpClientOptions http;
            http.extraCaCertificates = target.ca;
            ApiClientOptions api;
            api.client = std::make_unique<HttpClient>(
                QUrl(QString::fromStdString(target.baseUrl)),
                QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxyPort)}, http);
            return api;
        };
        a.start(relay);
        b.start(relay, viaPath);
        ASSERT_TRUE(a.controller->online && b.controller->online);
        formGroup("两人小组");
    }

    ChatController& ca() { return *a.controller; }
    ChatController& cb() { return *b.controller; }

    // A creates a group and an invitation, B joins from the compact code and both open it.
    void formGroup(const std::string& name) {
        const Group created = runTask(ca().createGroup(name));
        a.open(created);
        const Invite invite = runTask(ca().createInvite(created));
        const Group joined = runTask(cb().join(cb().parseInvite(invite.encodeCompact())));
        ASSERT_EQ(joined.groupId, created.groupId);
        ASSERT_TRUE(b.key(joined).has_value());
        ASSERT_EQ(b.key(joined), a.key(created)) << "B holds the key the invitation carried";
        b.open(joined);
        ASSERT_TRUE(ca().activeGroup && cb().activeGroup);
        ASSERT_TRUE(ca().canSendToGroup(*ca().activeGroup));
        ASSERT_TRUE(cb().canSendToGroup(*cb().activeGroup));
    }

    static bool outboxEmpty(Installation& at) {
        ChatController& c = *at.controller;
        return c.activeGroup && c.store->outbox(*c.activeGroup).empty();
    }

    // Sends a text and waits until the relay stored it.
    void sendStored(Installation& from, const std::string& text) {
        runTask(from.controller->send(text));
        ASSERT_TRUE(waitUntil([&] { return outboxEmpty(from); }, kWaitMs))
            << from.controller->notice.value_or("");
    }

    // The open group's list after a sync.
    const std::vector<ChatMessage>& synced(Installation& at) {
        runTask(at.controller->syncActive(), kWaitMs);
        return at.controller->messages;
    }

    // Fires `at`'s fake timers one due time after another, each once its requests are done, until
    // `done` holds. Fake time stays within a minute of real time: the relay checks timestamps.
    static bool runTimersUntil(Installation& at, const std::function<bool()>& done) {
        const std::int64_t end = at.clock->monotonicMs() + 60000;
        while (!done()) {
            waitUntil([&] { return done() || at.controller->runningTasks() == 0; }, kWaitMs);
            if (done()) {
                break;
            }
            const auto due = at.timers->nextDueMs();
            if (!due || *due > end) {
                return waitUntil(done, kWaitMs);
            }
            at.timers->advance(std::max<std::int64_t>(*due - at.clock->monotonicMs(), 0));
            drainEvents();
        }
        return true;
    }

    std::map<std::string, MessageRow> rowsById(Installation& at) {
        std::map<std::string, MessageRow> rows;
        for (MessageRow& row : at.controller->store->messages(*at.controller->activeGroup)) {
            rows.emplace(row.messageId, std::move(row));
        }
        return rows;
    }

    // The sequence number the relay holds as acknowledged by `at` in its open group, -1 for none.
    std::int64_t relayAck(Installation& at) {
        const Json state = relayControl(relay, "GET", "/state");
        for (const Json& group : state.at("groups")) {
            if (group.at("groupId") == at.controller->activeGroup->groupId) {
                return group.at("acks").value(at.controller->identity->deviceId, std::int64_t(-1));
            }
        }
        return -1;
    }

    std::int64_t lastLogId() const { return relayControl(relay, "GET", "/log?since=0").value("lastId", 0); }

    // Message posts of `at` the relay handled after log entry `since`.
    int postsSince(Installation& at, std::int64_t since) const {
        int posts = 0;
        const Json log = relayControl(relay, "GET", "/log?since=" + std::to_string(since));
        for (const Json& entry : log.at("entries")) {
            posts += entry.value("route", std::string()) == "messages.post" &&
                     entry.value("deviceId", std::string()) == at.controller->identity->deviceId;
        }
        return posts;
    }

    std::unique_ptr<CuttableProxy> bPath; // outlives B's connections through it
    Installation a;
    Installation b;
};

TEST_F(TwoControllersOnRelay, TextsGoBothWaysInOrderUnderTheRightTemporaryIds) {
    struct Row {
        const char* label;
        bool fromA;
        std::int64_t limit;
        int count;
    };
    for (const Row& row : {Row{"A to B, limit 1", true, 1, 3}, Row{"B to A, limit 1", false, 1, 3},
                           Row{"A to B, limit 10", true, 10, 11}, Row{"B to A, limit 10", false, 10, 11}}) {
        SCOPED_TRACE(row.label);
        Installation& from = row.fromA ? a : b;
        Installation& to = row.fromA ? b : a;
        runTask(from.controller->setAliasRotationLimit(row.limit));
        const std::size_t before = synced(to).size();
        std::vector<std::string> names;
        std::vector<std::string> texts;
        for (int i = 0; i < row.count; ++i) {
            names.push_back(from.controller->displayName);
            texts.push_back(std::string(row.label) + " #" + std::to_string(i + 1));
            sendStored(from, texts.back());
            ASSERT_FALSE(HasFatalFailure());
        }

        const std::vector<ChatMessage> shown = synced(to);
        ASSERT_EQ(shown.size(), before + row.count);
        for (int i = 0; i < row.count; ++i) {
            const ChatMessage& message = shown[before + i];
            EXPECT_EQ(message.text, texts[i]);
            EXPECT_EQ(message.senderName, names[i]) << "message " << i + 1;
            EXPECT_EQ(message.envelope.senderId, from.controller->identity->deviceId);
            EXPECT_EQ(message.state, "stored");
        }
        // The sender shows the same messages in the same order.
        const std::vector<ChatMessage> own = synced(from);
        ASSERT_GE(own.size(), before + row.count);
        EXPECT_EQ(textsOf(own), textsOf(shown));

        if (row.limit == 1) {
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
            EXPECT_FALSE(std::count(names.begin(), names.end(), from.controller->displayName));
        } else {
            EXPECT_EQ(std::count(names.begin(), names.begin() + 10, names[0]), 10);
            EXPECT_NE(names[10], names[9]) << "the eleventh message carries a new temporary ID";
        }
    }
}

TEST_F(TwoControllersOnRelay, ReactionsShowTheSameSummaryOnBothSides) {
    sendStored(a, "反应目标");
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ChatMessage> seen = synced(b);
    ASSERT_EQ(seen.size(), 1u);
    const std::string target = seen[0].envelope.messageId;

    struct Step {
        const char* label;
        bool byA;
        std::string emoji;
        std::map<std::string, int> counts;
        std::string mineOfA; // "" when A has no reaction
        std::string mineOfB;
    };
    const std::vector<Step> steps{
        {"B sets", false, kThumbsUp, {{kThumbsUp, 1}}, "", kThumbsUp},
        {"A sets the same", true, kThumbsUp, {{kThumbsUp, 2}}, kThumbsUp, kThumbsUp},
        {"B changes", false, kHeart, {{kThumbsUp, 1}, {kHeart, 1}}, kThumbsUp, kHeart},
        {"B removes", false, kHeart, {{kThumbsUp, 1}}, kThumbsUp, ""},
        {"A removes", true, kThumbsUp, {}, "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        Installation& actor = step.byA ? a : b;
        runTask(actor.controller->toggleReaction(target, step.emoji));
        ASSERT_TRUE(waitUntil([&] { return outboxEmpty(actor); }, kWaitMs))
            << actor.controller->notice.value_or("");
        std::vector<std::vector<ReactionSummary>> summaries;
        for (Installation* side : {&a, &b}) {
            const std::vector<ChatMessage> shown = synced(*side);
            EXPECT_EQ(shown.size(), 1u) << "reactions are not shown as messages";
            const ChatMessage* message = findMessage(shown, target);
            ASSERT_NE(message, nullptr);
            std::map<std::string, int> counts;
            std::string mine;
            for (const ReactionSummary& summary : message->reactions) {
                counts[summary.emoji] += summary.count;
                if (summary.mine) {
                    EXPECT_TRUE(mine.empty()) << "one own reaction at most";
                    mine = summary.emoji;
                }
            }
            EXPECT_EQ(counts, step.counts);
            EXPECT_EQ(mine, side == &a ? step.mineOfA : step.mineOfB);
            summaries.push_back(message->reactions);
            for (ReactionSummary& summary : summaries.back()) {
                summary.mine = false;
            }
        }
        EXPECT_EQ(summaries[0], summaries[1])
            << "both sides list the same emojis and counts in the same order";
    }
}

TEST_F(TwoControllersOnRelay, AVoiceMessageReachesTheOtherSideByteForByte) {
    std::vector<float> samples(3 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>((i % 120) / 240.0 - 0.25);
    }
    const SecretBytes wav = encodeVoiceWav(samples);
    runTask(cb().sendVoice(wav.view()));
    ASSERT_TRUE(waitUntil([&] { return outboxEmpty(b); }, kWaitMs)) << cb().notice.value_or("");

    const std::vector<ChatMessage> shown = synced(a);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(shown[0].voice.has_value());
    EXPECT_EQ(shown[0].envelope.senderId, cb().identity->deviceId);
    EXPECT_TRUE(shown[0].text.empty());
    const SecretBytes loaded = runTask(ca().loadVoice(shown[0]), kWaitMs);
    EXPECT_TRUE(std::ranges::equal(loaded.view(), wav.view()));
}

// Texts B queues while its path to the relay fails arrive at A once each and in order.
TEST_F(TwoControllersOnRelay, QueuedTextsArriveOnceEachInOrder) {
    struct Row {
        const char* label;
        std::function<void()> fault;
        std::vector<std::string> texts;
        bool storedBeforeRestore; // the relay already holds the message while B is offline
        int minPosts, maxPosts;   // POSTs of B's messages that reach the relay
    };
    const std::vector<Row> rows{
        {"the relay refuses connections", [this] { bPath->cut(); }, {"一", "二", "三"}, false, 3, 3},
        {"the reply is lost after the relay stored the message",
         [this] {
             installFault(relay, Json{{"route", "messages.post"},
                                      {"deviceId", cb().identity->deviceId},
                                      {"count", 1},
                                      {"dropReply", true}});
         },
         {"只发一次"},
         // B posts again unless its sync fetches the relay's copy first; either way one copy.
         true,
         1,
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::size_t before = synced(a).size();
        const std::int64_t since = lastLogId();
        row.fault();
        for (const std::string& text : row.texts) {
            runTask(cb().send(text));
        }
        ASSERT_TRUE(waitUntil([&] { return !cb().online; }, kWaitMs)) << "the failed post takes B offline";
        EXPECT_EQ(synced(a).size(), before + (row.storedBeforeRestore ? 1 : 0));
        bPath->restore();
        ASSERT_TRUE(runTimersUntil(b, [&] { return cb().online && outboxEmpty(b); }))
            << cb().notice.value_or("");

        const std::vector<std::string> shown = textsOf(synced(a));
        ASSERT_GE(shown.size(), before);
        EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(before), shown.end()),
                  row.texts);
        std::vector<std::int64_t> seqs;
        const auto rowsOfB = rowsById(b);
        for (const ChatMessage& message : synced(b)) {
            EXPECT_EQ(message.state, "stored") << message.text;
            seqs.push_back(rowsOfB.at(message.envelope.messageId).seq.value_or(-1));
        }
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
        EXPECT_EQ(std::set<std::int64_t>(seqs.begin(), seqs.end()).size(), seqs.size());
        const int posts = postsSince(b, since);
        EXPECT_GE(posts, row.minPosts);
        EXPECT_LE(posts, row.maxPosts);
    }
}

// A rotates while B is cut off with a message queued under the old key: B follows to the new
// epoch and retires its old message instead of posting it.
TEST_F(TwoControllersOnRelay, AQueuedMessageOfTheOldEpochIsRetiredAfterARotation) {
    bPath->cut();
    runTask(cb().send("旧密钥下的待发消息"));
    ASSERT_TRUE(waitUntil([&] { return !cb().online && cb().messages.size() == 1; }, kWaitMs));
    const std::string queued = cb().messages[0].envelope.messageId;
    EXPECT_EQ(cb().messages[0].state, "pending");

    runTask(ca().rekeyActiveGroup());
    ASSERT_EQ(ca().activeGroup->keyEpoch, 2);
    sendStored(a, "新密钥的第一条");
    ASSERT_FALSE(HasFatalFailure());

    bPath->restore();
    ASSERT_TRUE(runTimersUntil(b, [&] {
        return cb().online && outboxEmpty(b) && cb().activeGroup->keyEpoch == 2 &&
               cb().canSendToGroup(*cb().activeGroup);
    })) << cb().notice.value_or("");
    EXPECT_EQ(rowsById(b).at(queued).state, "retired");
    ASSERT_TRUE(cb().activeGroup);
    EXPECT_EQ(cb().activeGroup->keyEpoch, 2);
    EXPECT_EQ(b.key(*cb().activeGroup, 2), a.key(*ca().activeGroup, 2));

    sendStored(b, "新密钥下的回复");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(textsOf(synced(a)), (std::vector<std::string>{"新密钥的第一条", "新密钥下的回复"}));
    const std::vector<ChatMessage> own = synced(b);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].text, "新密钥的第一条");
    EXPECT_EQ(own[1].text, "新密钥下的回复");
    EXPECT_EQ(own[2].envelope.messageId, queued);
    EXPECT_EQ(own[2].state, "retired");
}

// An entry of an epoch whose key B has not fetched yet is kept "locked", not shown, does not hold
// the acknowledgement back, and is shown once the key arrives.
TEST_F(TwoControllersOnRelay, AnEntryOfAnUnknownEpochIsShownOnceItsKeyArrives) {
    sendStored(a, "旧纪元");
    runTask(ca().rekeyActiveGroup());
    ASSERT_EQ(ca().activeGroup->keyEpoch, 2);
    sendStored(a, "新纪元");
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(textsOf(synced(b)), std::vector<std::string>{"旧纪元"});
    const auto rows = rowsById(b);
    ASSERT_EQ(rows.size(), 2u);
    std::string lockedId;
    for (const auto& [id, row] : rows) {
        if (row.state == "locked") {
            lockedId = id;
        }
    }
    ASSERT_FALSE(lockedId.empty());
    EXPECT_EQ(cb().store->cursor(*cb().activeGroup), 2);
    EXPECT_EQ(relayAck(b), 2) << "a locked row does not hold the acknowledgement back";

    runTask(cb().grantPendingKeys(), kWaitMs);
    ASSERT_TRUE(b.key(*cb().activeGroup, 2).has_value());
    const std::vector<ChatMessage> shown = synced(b);
    EXPECT_EQ(textsOf(shown), (std::vector<std::string>{"旧纪元", "新纪元"}));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].envelope.messageId, lockedId);
    EXPECT_EQ(shown[1].state, "stored");
}

// A member who got B's envelope directly (here A, holding it as a peer would hand it over) posts
// an envelope of its own under B's message ID before B's post lands. B's message goes once more
// under a new ID and every device shows it as B's, once; the racer keeps only its own envelope.
// When the relay refuses the new ID as well, the message ends there as refused.
TEST_F(TwoControllersOnRelay, AMessageWhoseIdAMemberRacedToTheRelayIsPostedOnceMoreUnderANewId) {
    struct Case {
        const char* label;
        bool raced;        // A posts under B's ID; otherwise the relay refuses B's posts itself
        int refusedPosts;  // B's posts the relay refuses by a fault rule
        const char* state; // B's message in the end
    };
    const std::vector<Case> cases{{"a member races the ID", true, 0, "stored"},
                                  {"the relay refuses the new ID too", false, 2, "refused"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        formGroup(c.label);
        ASSERT_FALSE(HasFatalFailure());
        const Group group = *cb().activeGroup;
        const std::string text = std::string("只属于 B 的话：") + c.label;
        const std::int64_t since = lastLogId();
        bPath->cut();
        runTask(cb().send(text));
        ASSERT_TRUE(waitUntil([&] { return !cb().online; }, kWaitMs));
        const AliasRotationState aliasAfterSend = *cb().aliasRotation;
        ASSERT_EQ(cb().messages.size(), 1u);
        const ChatMessage original = cb().messages.front();

        if (c.raced) {
            ca().store->saveP2p(*ca().activeGroup, original.envelope);
            const Bytes key = *a.key(group);
            const Envelope racing =
                ca().crypto.encrypt(group.groupId, key, *ca().identity, group.keyEpoch,
                                    original.envelope.messageId, ca().displayName, "冒名顶替");
            run(ca().api->request("POST", "/v1/groups/" + group.groupId + "/messages", racing.toJson()));
        }
        if (c.refusedPosts > 0) {
            installFault(
                relay,
                Json{{"route", "messages.post"},
                     {"deviceId", cb().identity->deviceId},
                     {"count", c.refusedPosts},
                     {"status", 409},
                     {"error", {{"code", "message_conflict"}, {"message", "同一消息标识已用于不同内容"}}}});
        }
        bPath->restore();
        ASSERT_TRUE(runTimersUntil(b, [&] { return cb().online && outboxEmpty(b); }))
            << cb().notice.value_or("");

        // B: one message, under a new ID, with the payload it had (no second temporary-ID use).
        const std::vector<ChatMessage> ownShown = synced(b);
        std::vector<ChatMessage> mine;
        std::copy_if(ownShown.begin(), ownShown.end(), std::back_inserter(mine),
                     [&](const ChatMessage& message) { return message.text == text; });
        ASSERT_EQ(mine.size(), 1u);
        const ChatMessage& again = mine.front();
        EXPECT_NE(again.envelope.messageId, original.envelope.messageId);
        EXPECT_EQ(again.envelope.senderId, cb().identity->deviceId);
        EXPECT_EQ(again.senderName, original.senderName);
        EXPECT_EQ(again.createdAt, original.createdAt);
        EXPECT_EQ(again.state, c.state);
        EXPECT_EQ(*cb().aliasRotation, aliasAfterSend);
        EXPECT_EQ(postsSince(b, since), 2) << "the first ID once, the new one once";

        // A: B's text from B under the new ID when the relay took it; the old ID holds A's own.
        const std::vector<ChatMessage> shown = synced(a);
        const ChatMessage* resent = findMessage(shown, again.envelope.messageId);
        const ChatMessage* racing = findMessage(shown, original.envelope.messageId);
        if (c.raced) {
            ASSERT_NE(resent, nullptr);
            EXPECT_EQ(resent->text, text);
            EXPECT_EQ(resent->envelope.senderId, cb().identity->deviceId);
            EXPECT_EQ(resent->senderName, original.senderName);
            ASSERT_NE(racing, nullptr);
            EXPECT_EQ(racing->text, "冒名顶替");
            EXPECT_EQ(racing->envelope.senderId, ca().identity->deviceId);
        } else {
            EXPECT_EQ(resent, nullptr);
            EXPECT_EQ(racing, nullptr);
        }
        EXPECT_EQ(
            std::count_if(shown.begin(), shown.end(), [&](const ChatMessage& m) { return m.text == text; }),
            c.raced ? 1 : 0);

        // A later pass, which flushes the outbox again, posts nothing more for it.
        const std::int64_t settled = lastLogId();
        runTask(cb().retryConnection(), kWaitMs);
        EXPECT_EQ(postsSince(b, settled), 0);
    }
}

// Pages a hostile relay serves to B. Each case runs in a fresh group holding B's text (seq 1)
// and A's first text (seq 2), both synced; A's second text (seq 3) is what the faulty page
// carries. Every case ends with its message, and a later clean sync shows every genuine message
// with no stored row changed.
TEST_F(TwoControllersOnRelay, HostilePagesEndWithTheirMessageAndLoseNothing) {
    enum class Entry { None, Malformed, BadSignature, ReusedId };
    struct Case {
        const char* label;
        const char* malformedPage; // the relay's own page fault, or null for a served page
        Entry extra;               // an entry added to the genuine page
        const char* failure;       // the sync's failure, or null
        const char* notice;
        int quarantined;
        std::int64_t ack; // what the relay holds as B's acknowledgement after the clean sync
    };
    const char* kQuarantined = "1 条消息未通过验证，已隔离；其他消息仍正常显示";
    const std::vector<Case> cases{
        {"cursor goes backwards", "cursorRegression", Entry::None, "服务返回了无效的同步游标", nullptr, 0, 3},
        {"hasMore with a cursor that does not move", "hasMoreNoProgress", Entry::None,
         "服务返回了无效的同步游标", nullptr, 0, 3},
        {"a malformed entry", nullptr, Entry::Malformed, nullptr, kQuarantined, 1, 2},
        {"an entry with a bad signature", nullptr, Entry::BadSignature, nullptr, kQuarantined, 1, 2},
        {"an entry reusing B's message ID", nullptr, Entry::ReusedId, nullptr,
         "发现 1 条冲突消息，已以验证通过的云端暂存副本为准", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        formGroup(c.label);
        ASSERT_FALSE(HasFatalFailure());
        sendStored(b, "B 的原话");
        sendStored(a, "第一条");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(synced(b).size(), 2u);
        ASSERT_EQ(relayAck(b), 2);
        const std::string ownId = cb().messages[0].envelope.messageId;
        const std::map<std::string, MessageRow> before = rowsById(b);
        sendStored(a, "第二条");
        ASSERT_FALSE(HasFatalFailure());

        const Group& group = *ca().activeGroup;
        Json rule{{"route", "messages.get"},
                  {"deviceId", cb().identity->deviceId},
                  {"groupId", group.groupId},
                  {"count", 1}};
        if (c.malformedPage != nullptr) {
            rule["malformedPage"] = c.malformedPage;
        } else {
            Json page =
                run(ca().api->request("GET", "/v1/groups/" + group.groupId + "/messages?after=2&limit=100"));
            ASSERT_EQ(page.at("messages").size(), 1u);
            const Bytes key = *a.key(group);
            const std::string messageId = c.extra == Entry::ReusedId ? ownId : ca().crypto.uuidV4();
            Envelope forged = ca().crypto.encrypt(group.groupId, key, *ca().identity, group.keyEpoch,
                                                  messageId, ca().displayName, "伪造的内容");
            Json entry = forged.toJson();
            if (c.extra == Entry::Malformed) {
                entry.erase("ciphertext");
            } else if (c.extra == Entry::BadSignature) {
                entry =
                    forged.withSignature(page.at("messages")[0].at("signature").get<std::string>()).toJson();
            }
            page["messages"].push_back(entry);
            rule["body"] = page;
        }
        installFault(relay, rule);

        if (c.failure != nullptr) {
            auto failed = runFailure<FormatError>(cb().syncActive(), kWaitMs);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->message(), c.failure);
            EXPECT_EQ(cb().store->cursor(*cb().activeGroup), 2) << "nothing of the page is stored";
            EXPECT_EQ(rowsById(b), before);
        } else {
            synced(b);
            EXPECT_EQ(cb().notice, std::optional<std::string>(c.notice));
        }
        EXPECT_EQ(cb().quarantinedCount, c.quarantined);

        const std::vector<ChatMessage> shown = synced(b);
        EXPECT_EQ(textsOf(shown), (std::vector<std::string>{"B 的原话", "第一条", "第二条"}));
        const std::map<std::string, MessageRow> after = rowsById(b);
        for (const auto& [id, row] : before) {
            EXPECT_EQ(after.at(id), row) << "stored rows stay as they were";
        }
        EXPECT_EQ(relayAck(b), c.ack) << "a group holding a quarantined row is not acknowledged";
    }
}

} // namespace
