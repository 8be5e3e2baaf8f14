#include "engine/chat_group_fixture.h"

#include "core/reaction_emoji.h"
#include "services/sqlite_db.h"

#include <QDir>

#include <algorithm>

namespace lumaret::test {
namespace {

class ChatDisplayTest : public ChatGroupFixture {
protected:
    // Stores relay entries as a sync would; `locked` and `invalid` name rows kept without a key or
    // quarantined.
    void ingest(const std::vector<Json>& entries, const std::set<std::string>& locked = {},
                const std::set<std::string>& invalid = {}) {
        const std::int64_t cursor = entries.empty() ? 0 : entries.back().at("seq").get<std::int64_t>();
        controller->store->ingestPage(group, entries, cursor, invalid, locked);
    }

    void load() { run(ChatControllerProbe::loadMessages(*controller, group)); }

    // `sender`'s reaction to `target` as a sealed envelope of the group's epoch 1.
    Envelope reaction(const Identity& sender, const std::string& target, std::optional<std::string> emoji,
                      std::int64_t counter = 1) {
        Json payload{{"type", "reaction"}, {"targetMessageId", target}};
        const Json fields = ReactionEmoji::payloadFields(emoji);
        for (const auto& [name, value] : fields.items()) {
            payload[name] = value;
        }
        payload["counter"] = counter;
        payload["createdAt"] = clock->wallMs();
        return crypto.encryptPayload(group.groupId, key.view(), sender, 1, crypto.uuidV4(), payload);
    }

    int keyReads() const {
        return static_cast<int>(
            std::count_if(keychain->calls.begin(), keychain->calls.end(),
                          [](const std::string& call) { return call.starts_with("read:group-key"); }));
    }
};

// Rows spread over several worker chunks keep every rule of the list: row order, quarantine of
// rows that do not parse or open, rows waiting for their sender or key, reactions folded onto
// their targets wherever they sit.
TEST_F(ChatDisplayTest, RowsOpenedInChunksKeepTheirOrderAndEveryRuleOfTheList) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    const Identity stranger = crypto.identity();
    const SecretBytes laterKey = crypto.randomKey();
    std::vector<Json> entries;
    std::vector<std::string> expected;
    std::set<std::string> locked;
    std::int64_t seq = 0;
    const auto add = [&](Json entry) {
        entry["seq"] = ++seq;
        entry["storedAt"] = clock->wallMs();
        entries.push_back(std::move(entry));
        return entries.back().at("messageId").get<std::string>();
    };
    std::string firstId;
    std::string broken;
    for (int n = 1; n <= 200; ++n) {
        const std::string text = "第 " + std::to_string(n) + " 条";
        if (n == 70) {
            add(relayEntry(stranger, text, 0)); // waits for its sender
        } else if (n == 130) {
            locked.insert(add(relayEntry(other, text, 0, std::nullopt, 2, &laterKey))); // waits for its key
        } else if (n == 150) {
            Envelope forged = Envelope::fromJson(relayEntry(other, text, 0));
            forged.signature = crypto.sign(stranger, forged.signingText());
            add(forged.toJson()); // does not verify: quarantined
        } else {
            const std::string id = add(relayEntry(other, text, 0));
            firstId = n == 1 ? id : firstId;
            broken = n == 40 ? id : broken;
            if (n != 40) {
                expected.push_back(text);
            }
        }
    }
    // Reactions to the first text from far down the list, in another chunk.
    add(reaction(other, firstId, "👍").toJson());
    add(reaction(*controller->identity, firstId, "👍").toJson());
    ingest(entries, locked);
    // A stored text that is no envelope: quarantined.
    SqliteDb db = SqliteDb::open(QDir(directory.path()).filePath(LocalStore::kDatabaseName).toStdString());
    db.prepare("UPDATE messages SET envelope=? WHERE messageId=?").bindAll("{\"v\":", broken).run();

    load();
    EXPECT_EQ(shownTexts(), expected);
    EXPECT_EQ(controller->quarantinedCount, 2);
    EXPECT_EQ(controller->notice, "2 条消息未通过验证，已隔离；其他消息仍正常显示");
    ASSERT_FALSE(controller->messages.empty());
    const std::vector<ReactionSummary>& summary = controller->messages.front().reactions;
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].emoji, "👍");
    EXPECT_EQ(summary[0].count, 2);
    EXPECT_TRUE(summary[0].mine);

    // The reload opens nothing again and shows the same.
    const int reads = keyReads();
    load();
    EXPECT_EQ(shownTexts(), expected);
    EXPECT_EQ(keyReads(), reads + 1) << "only the locked row's epoch is looked up again";
}

// A member offline across two rotations holds no key of the middle epoch: the chat says how many
// messages it cannot read. Rows of a newer epoch wait for their key without a word.
TEST_F(ChatDisplayTest, RowsOfAnOlderEpochWithoutAKeyAreCountedInTheNotice) {
    struct Case {
        int olderLocked;
        int newerLocked;
        int quarantined;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {2, 1, 0, "2 条消息使用本机没有的旧群密钥加密，无法阅读；其他消息仍正常显示"},
        {0, 1, 0, std::nullopt},
        {1, 0, 1,
         "1 条消息未通过验证，已隔离；1 条消息使用本机没有的旧群密钥加密，无法阅读；其他消息仍正常显示"},
    };
    for (const Case& c : cases) {
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        // The group moved on to epoch 3; this device holds the keys of epochs 1 and 3 only.
        Group current = group;
        current.keyEpoch = 3;
        controller->store->saveGroup(current);
        controller->groups = {current};
        controller->activeGroup = current;
        const SecretBytes middleKey = crypto.randomKey();
        const SecretBytes newerKey = crypto.randomKey();
        std::vector<Json> entries{relayEntry(other, "还能读", 1)};
        std::set<std::string> locked;
        std::set<std::string> invalid;
        for (int n = 0; n < c.olderLocked; ++n) {
            entries.push_back(
                relayEntry(other, "第二代", std::int64_t(entries.size()) + 1, std::nullopt, 2, &middleKey));
            locked.insert(entries.back().at("messageId").get<std::string>());
        }
        for (int n = 0; n < c.newerLocked; ++n) {
            entries.push_back(
                relayEntry(other, "第四代", std::int64_t(entries.size()) + 1, std::nullopt, 4, &newerKey));
            locked.insert(entries.back().at("messageId").get<std::string>());
        }
        for (int n = 0; n < c.quarantined; ++n) {
            entries.push_back(relayEntry(other, "坏的", std::int64_t(entries.size()) + 1));
            invalid.insert(entries.back().at("messageId").get<std::string>());
        }
        ingest(entries, locked, invalid);
        controller->notice.reset();
        load();
        EXPECT_EQ(shownTexts(), std::vector<std::string>{"还能读"});
        EXPECT_EQ(controller->notice, c.notice)
            << c.olderLocked << "/" << c.newerLocked << "/" << c.quarantined;
    }
}

// An own reaction that was retired (queued under an old epoch, never sent) or refused by the relay
// for good counts for nobody: it is left out of the summary and of the choice between adding and
// taking back.
class UndeliveredReaction : public ChatDisplayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UndeliveredReaction, IsNeitherShownNorTakenBackByTheNextTap) {
    const bool refused = GetParam();
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    ingest({relayEntry(other, "看这里", 1)});
    const std::string target = rowsById().begin()->first;
    const Envelope undelivered = reaction(*controller->identity, target, "👍");
    controller->store->queue(group, undelivered);
    if (refused) {
        controller->store->markRefused(group, undelivered.messageId);
    } else {
        controller->store->markRetired(group, undelivered.messageId);
    }

    load();
    ASSERT_EQ(controller->messages.size(), 1u);
    EXPECT_TRUE(controller->messages[0].reactions.empty());

    run(controller->toggleReaction(target, "👍"));
    ASSERT_TRUE(waitUntil([&] { return !relay.stored.empty(); }, 10000));
    const Envelope sent = Envelope::fromJson(relay.stored.back());
    ASSERT_NE(sent.messageId, undelivered.messageId);
    const Json payload = crypto.decrypt(sent, key.view(), controller->identity->publicKey, group.groupId);
    EXPECT_EQ(ReactionEmoji::displayEmoji(payload), std::optional<std::string>("👍")) << payload.dump();
    EXPECT_EQ(payload.at("counter"), 1);
    ASSERT_TRUE(waitUntil(
        [&] { return controller->messages.size() == 1 && !controller->messages[0].reactions.empty(); },
        10000));
    EXPECT_EQ(controller->messages[0].reactions[0].count, 1);
    EXPECT_TRUE(controller->messages[0].reactions[0].mine);
}

INSTANTIATE_TEST_SUITE_P(RetiredOrRefused, UndeliveredReaction, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Refused" : "Retired";
                         });

// Closing and reopening the group keeps its opened payloads under the same key epoch; a new
// epoch opens every row again.
TEST_F(ChatDisplayTest, ReopeningTheGroupReusesItsOpenedRowsUntilTheEpochChanges) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    ingest({relayEntry(other, "一", 1), relayEntry(other, "二", 2)});
    load();
    ASSERT_EQ(shownTexts(), (std::vector<std::string>{"一", "二"}));

    run(controller->closeGroup());
    EXPECT_TRUE(controller->messages.empty());
    controller->activeGroup = group;
    keychain->calls.clear();
    load();
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"一", "二"}));
    EXPECT_EQ(keyReads(), 0) << "no row was opened again";

    Group rotated = group;
    rotated.keyEpoch = 2;
    controller->groups = {rotated};
    controller->activeGroup = rotated;
    load();
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"一", "二"}));
    EXPECT_EQ(keyReads(), 1) << "the rows of epoch 1 were opened again";
}

} // namespace
} // namespace lumaret::test
