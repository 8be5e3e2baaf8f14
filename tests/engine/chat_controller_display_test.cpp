#include "engine/chat_group_fixture.h"

#include "core/async/event_queue.h"
#include "core/reaction_emoji.h"
#include "services/sqlite_db.h"

#include <QDir>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>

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

    // `count` texts of the other member, stored as a sync would store them; their texts in order.
    std::vector<std::string> ingestTexts(int count) {
        std::vector<Json> entries;
        std::vector<std::string> texts;
        for (int n = 1; n <= count; ++n) {
            texts.push_back("第 " + std::to_string(n) + " 条");
            entries.push_back(relayEntry(other, texts.back(), n));
        }
        ingest(entries);
        return texts;
    }

    int keyReads() const {
        return static_cast<int>(
            std::count_if(keychain->calls.begin(), keychain->calls.end(),
                          [](const std::string& call) { return call.starts_with("read:group-key"); }));
    }
};

// Holds every thread of the display load's workers until released (at the latest when it goes).
class HeldWorkers {
public:
    HeldWorkers() : _threads(PayloadOpener::workers().maxThreadCount()) {
        for (int i = 0; i < _threads; ++i) {
            PayloadOpener::workers().start([gate = _gate, left = _left]() {
                gate->tryAcquire(1, 30000);
                ++*left;
            });
        }
        // Every thread is taken before the test goes on.
        waitUntil([&] { return PayloadOpener::workers().activeThreadCount() == _threads; }, 10000);
    }
    ~HeldWorkers() { release(); }
    // No held thread has been let go yet.
    bool holding() const { return *_left == 0 && !_released; }
    void release() {
        if (!_released) {
            _released = true;
            _gate->release(_threads);
            PayloadOpener::workers().waitForDone();
        }
    }

private:
    int _threads;
    std::shared_ptr<QSemaphore> _gate = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<int>> _left = std::make_shared<std::atomic<int>>(0);
    bool _released = false;
};

// A load that a newer load overtakes, or whose group or controller is closed, hands out none of
// its chunks that have not started; closing the controller waits for none of them.
TEST_F(ChatDisplayTest, ALoadCalledOffStartsNoMoreChunks) {
    enum class Ending { NewerLoad, GroupClosed, ControllerClosed };
    constexpr int kRows = 10 * PayloadOpener::kChunkRows;
    for (const Ending ending : {Ending::NewerLoad, Ending::GroupClosed, Ending::ControllerClosed}) {
        SCOPED_TRACE(static_cast<int>(ending));
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<std::string> texts = ingestTexts(kRows);
        HeldWorkers held;
        const std::size_t before = PayloadOpener::chunksStarted();
        PendingResult<void> called = start(ChatControllerProbe::loadMessages(*controller, group));
        ASSERT_FALSE(called.isDone()) << "the load waits for its chunks";
        std::optional<PendingResult<void>> newer;
        switch (ending) {
        case Ending::NewerLoad:
            newer.emplace(start(ChatControllerProbe::loadMessages(*controller, group)));
            break;
        case Ending::GroupClosed:
            run(controller->closeGroup());
            break;
        case Ending::ControllerClosed:
            controller->dispose();
            controller.reset();
            EXPECT_TRUE(held.holding()) << "closing waited for the workers";
            break;
        }
        held.release();
        ASSERT_TRUE(waitUntil([&] { return called.isDone() && (!newer || newer->isDone()); }, 10000));
        // Only the newer load's own chunks ran: parsing and opening every row once.
        const std::size_t expected = ending == Ending::NewerLoad ? 2 * kRows / PayloadOpener::kChunkRows : 0;
        EXPECT_EQ(PayloadOpener::chunksStarted() - before, expected);
        if (ending == Ending::NewerLoad) {
            EXPECT_EQ(shownTexts(), texts);
        }
    }
}

// The load gives the event loop a turn between parts of the rows it reads, also when every payload
// is kept: what happens meanwhile (here a row quarantined further down) is seen by the rest of it.
TEST_F(ChatDisplayTest, ALoadYieldsWhileItReadsTheRows) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> texts = ingestTexts(600);
    load();
    ASSERT_EQ(shownTexts(), texts);
    const std::string late = controller->messages[500].envelope.messageId;

    ChatControllerProbe::setLoadSlice(*controller, std::chrono::nanoseconds(0));
    bool ran = false;
    lumaret::detail::postToEventLoop([&] {
        ran = true;
        controller->store->quarantine(group, late);
    });
    PendingResult<void> loading = start(ChatControllerProbe::loadMessages(*controller, group));
    EXPECT_FALSE(ran) << "the load started before the event";
    ASSERT_TRUE(waitUntil([&] { return loading.isDone(); }, 10000));
    texts.erase(texts.begin() + 500);
    EXPECT_TRUE(ran);
    EXPECT_EQ(shownTexts(), texts);
}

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
        acceptDirectWrites();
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
    acceptDirectWrites();
    keychain->calls.clear();
    load();
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"一", "二"}));
    EXPECT_EQ(keyReads(), 0) << "no row was opened again";

    Group rotated = group;
    rotated.keyEpoch = 2;
    controller->groups = {rotated};
    controller->activeGroup = rotated;
    acceptDirectWrites();
    load();
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"一", "二"}));
    EXPECT_EQ(keyReads(), 1) << "the rows of epoch 1 were opened again";
}

} // namespace
} // namespace lumaret::test
