#include "ui/home_page_model.h"

#include "long_texts.h"
#include "page_model_fixture.h"

#include "core/async/timer_factory.h"

#include <QSignalSpy>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace lumaret {
namespace {

using test::PageModelFixture;
using test::waitWithDeletes;
using Face = HomePageModel::Face;

class HomePageModelTest : public PageModelFixture {
protected:
    HomePageModel home;
    void SetUp() override {
        PageModelFixture::SetUp();
        home.setRoot(root.get());
    }
};

TEST_F(HomePageModelTest, FaceFollowsStartUpAndConfiguration) {
    struct Case {
        const char* name;
        bool initialized;
        std::string server;
        std::string displayName;
        std::optional<std::string> notice;
        bool withGroup;
        Face face;
        QString waitingText;
    };
    const std::vector<Case> cases = {
        {"starting", false, "", "", std::nullopt, false, Face::Waiting, ""},
        {"start-up failed", false, "", "", "本机安全存储不可用", false, Face::Waiting, "本机安全存储不可用"},
        {"no address, groups stored", true, "", "晨雾-42", std::nullopt, true, Face::Welcome, ""},
        {"no display name", true, "https://relay.example", "", std::nullopt, false, Face::Welcome, ""},
        {"configured", true, "https://relay.example", "晨雾-42", std::nullopt, false, Face::Main, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->groups.clear();
        if (c.withGroup) {
            addGroup("g1", "周末", "someone");
        }
        controller->initialized = c.initialized;
        controller->server = c.server;
        controller->displayName = c.displayName;
        controller->notice = c.notice;
        Q_EMIT controller->changed(ChatController::kAllChanges);
        EXPECT_EQ(home.face(), c.face);
        EXPECT_EQ(home.waitingText(), c.waitingText);
    }
}

TEST_F(HomePageModelTest, IdentityRowAndTiles) {
    configure();
    EXPECT_EQ(home.rotationLine(), QStringLiteral("每 1 条消息自动换ID · 保留群和记录")); // no state yet
    AliasRotationState state;
    state.limit = 10;
    controller->aliasRotation = state;
    EXPECT_EQ(home.rotationLine(), QStringLiteral("每 10 条消息自动换ID · 保留群和记录"));
    EXPECT_EQ(home.statusText(), QStringLiteral("等待网络"));
    controller->online = true;
    EXPECT_EQ(home.statusText(), QStringLiteral("已连接"));

    addGroup("own", "周末出走计划", controller->identity->deviceId);
    addGroup("joined", "读书会", "someone-else");
    controller->unseenGroupIds = {"joined"};
    Q_EMIT controller->changed(ChatController::kAllChanges);
    EXPECT_EQ(home.groupCount(), 2);
    // What each row of the tile list shows, read through its roles as a tile reads them.
    GroupListModel& rows = *home.groups();
    ASSERT_EQ(rows.rowCount(), 2);
    const QHash<int, QByteArray> roles = rows.roleNames();
    const auto shown = [&](int row, const char* role) { return rows.data(rows.index(row), roles.key(role)); };
    struct Row {
        QString name;
        QString initial;
        QString subtitle;
        bool unseen;
        std::string groupId;
    };
    const Row expected[] = {
        {QStringLiteral("周末出走计划"), QStringLiteral("周"), QStringLiteral("你创建的群聊"), false, "own"},
        {QStringLiteral("读书会"), QStringLiteral("读"), QStringLiteral("邀请加入的群聊"), true, "joined"},
    };
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(shown(row, "name").toString(), expected[row].name);
        EXPECT_EQ(shown(row, "initial").toString(), expected[row].initial);
        EXPECT_EQ(shown(row, "subtitle").toString(), expected[row].subtitle);
        EXPECT_EQ(shown(row, "unseen").toBool(), expected[row].unseen);
        EXPECT_EQ(rows.groupAt(row)->groupId, expected[row].groupId);
    }
    EXPECT_FALSE(rows.groupAt(2));
}

// The controller notifies for every change (status lines, sync progress): each part of the page
// is told only when what it shows differs, and the tiles are made anew only when a joined group's
// record or its unseen mark changes, so that a kept tile always holds the current record.
TEST_F(HomePageModelTest, EachPartIsNotifiedOnlyWhenItChanges) {
    configure();
    addGroup("g1", "周末", "someone");
    QSignalSpy tiles(&home, &HomePageModel::groupsChanged);
    QSignalSpy identity(&home, &HomePageModel::identityChanged);
    QSignalSpy notice(&home, &HomePageModel::noticeChanged);
    QSignalSpy face(&home, &HomePageModel::faceChanged);
    const auto counts = [&] {
        return std::vector<qsizetype>{tiles.size(), identity.size(), notice.size(), face.size()};
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<qsizetype> after; // tiles, identity, notice, face
    };
    const std::vector<Step> steps = {
        {"nothing shown changes", [] {}, {0, 0, 0, 0}},
        {"online", [&] { controller->online = true; }, {0, 1, 0, 0}},
        {"a notice", [&] { controller->notice = "网络连接不稳定"; }, {0, 1, 1, 0}},
        {"the same notice again", [&] { controller->notice = "网络连接不稳定"; }, {0, 1, 1, 0}},
        {"a record behind a tile", [&] { controller->groups[0].lastSeq = 7; }, {1, 1, 1, 0}},
        {"an unseen mark", [&] { controller->unseenGroupIds = {"g1"}; }, {2, 1, 1, 0}},
        {"a new group", [&] { addGroup("g2", "读书会", "someone"); }, {3, 1, 1, 0}},
        {"no display name", [&] { controller->displayName.clear(); }, {3, 2, 1, 1}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        Q_EMIT controller->changed(ChatController::kAllChanges);
        EXPECT_EQ(counts(), step.after);
    }
    // A tile opens the record as it stands after the last notification.
    EXPECT_EQ(home.groups()->groupAt(0)->lastSeq, 7);
}

// The longest names and texts a relay can send reach the page cut to their bounds (a group name
// to the 60 units a group name may have), while the tile keeps the whole record to open.
TEST_F(HomePageModelTest, RelaySizedTextsAreShownCutToTheirBounds) {
    configure();
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        const std::string whole = big.text.toStdString();
        controller->groups.clear();
        addGroup("g1", whole, "someone");
        controller->notice = whole;
        controller->displayName = whole;
        Q_EMIT controller->changed(ChatController::kAllChanges);
        const GroupTile& tile = home.groups()->tiles().at(0);
        EXPECT_TRUE(test::shownWithin(tile.name, big.text, 60));
        EXPECT_TRUE(tile.name.startsWith(tile.initial));
        EXPECT_EQ(tile.group.name, whole);
        EXPECT_TRUE(test::shownWithin(home.notice(), big.text, 400));
        EXPECT_TRUE(test::shownWithin(home.waitingText(), big.text, 400));
        EXPECT_TRUE(test::shownWithin(home.displayName(), big.text, 80));
    }
}

TEST(HomePageInitial, IsOneUserPerceivedCharacter) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("周末"), QStringLiteral("周")},
        {QStringLiteral("👨‍👩‍👧 家"),
         QStringLiteral("👨‍👩‍👧")},                     // one family emoji, several code points
        {QStringLiteral("🇨🇳 旅行"), QStringLiteral("🇨🇳")},          // a flag is two regional indicators
        {QStringLiteral("e\u0301cole"), QStringLiteral("e\u0301")}, // a letter with its combining mark
        {QStringLiteral(""), QStringLiteral("#")},
        {QStringLiteral("   "), QStringLiteral("#")},
    };
    for (const auto& [name, initial] : cases) {
        EXPECT_EQ(HomePageModel::initialOf(name), initial) << name.toStdString();
    }
}

// The navigator's pages after a change, and which chat pages pushed from home that closes.
TEST(ClosedChatPagesTest, AChatPageGoneFromTheNavigatorIsClosedUnlessHomeLeavesWithIt) {
    struct Case {
        const char* name;
        std::vector<const char*> open;  // chat pages pushed from home, in order
        std::vector<const char*> stack; // the navigator's pages after the change
        bool leaving;
        QStringList closed;
        std::vector<const char*> stillOpen;
    };
    const Case cases[] = {
        {"the chat page is still up", {"chatA"}, {"home", "chatA"}, false, {}, {"chatA"}},
        {"a page pushed above it", {"chatA"}, {"home", "chatA", "settings"}, false, {}, {"chatA"}},
        {"back from the chat page", {"chatA"}, {"home"}, false, {"A"}, {}},
        {"a notification's group replaced it",
         {"chatA", "chatB"},
         {"home", "chatB"},
         false,
         {"A"},
         {"chatB"}},
        {"the gate took the navigator", {"chatA"}, {"home"}, true, {}, {"chatA"}},
        {"the chat page is already destroyed", {"gone"}, {"home"}, false, {"gone"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::unique_ptr<QObject>> pages;
        const auto pageOf = [&](const char* key) {
            auto& page = pages[key];
            if (!page) {
                page = std::make_unique<QObject>();
            }
            return page.get();
        };
        std::vector<OpenChatPage> open;
        for (const char* key : c.open) {
            const QString id = std::string(key).starts_with("chat") ? QString::fromLatin1(key + 4)
                                                                    : QString::fromLatin1(key);
            open.push_back({pageOf(key), id});
        }
        QList<QObject*> stack;
        for (const char* key : c.stack) {
            stack << pageOf(key);
        }
        pages.erase("gone"); // destroyed before the navigator reported

        EXPECT_EQ(closedChatPages(open, stack, c.leaving), c.closed);
        ASSERT_EQ(open.size(), c.stillOpen.size());
        for (std::size_t i = 0; i < open.size(); ++i) {
            EXPECT_EQ(open[i].page.data(), pageOf(c.stillOpen[i]));
        }
    }
}

TEST_F(HomePageModelTest, OpenPushesTheChatPageAndClosingFinishesOnlyTheSameGroup) {
    configure();
    const Group first = addGroup("g1", "一", "someone");
    const Group second = addGroup("g2", "二", "someone");
    QSignalSpy pushed(&home, &HomePageModel::pushChat);

    test::runTask(home.openTask(first));
    ASSERT_EQ(pushed.size(), 1);
    EXPECT_EQ(pushed[0][0].toString().toStdString(), first.storageId());
    ASSERT_TRUE(controller->activeGroup);

    // Another group became active meanwhile (a notification): closing the first page keeps it.
    test::runTask(controller->openGroup(second));
    test::runTask(home.finishTask(QString::fromStdString(first.storageId())));
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->groupId, "g2");

    test::runTask(home.finishTask(QString::fromStdString(second.storageId())));
    EXPECT_FALSE(controller->activeGroup);
}

class HomeOpenTest : public HomePageModelTest {
protected:
    void SetUp() override {
        keychain = std::make_shared<test::HeldGroupKeys>(*timers);
        HomePageModelTest::SetUp();
        configure();
    }
    // Lets every open in flight finish.
    void settle() {
        timers->advance(1000);
        test::drainEvents();
        timers->advance(1000);
        test::drainEvents();
    }
};

TEST_F(HomeOpenTest, OpeningIsSingleFlightAndAnOvertakenOpenPushesNothing) {
    const Group first = addGroup("g1", "一", "someone");
    const Group second = addGroup("g2", "二", "someone");
    QSignalSpy pushed(&home, &HomePageModel::pushChat);
    const QString firstId = QString::fromStdString(first.storageId());
    const QString secondId = QString::fromStdString(second.storageId());

    // A double-click: the second open of the same group joins the first.
    home.open(QVariant::fromValue(first));
    home.open(QVariant::fromValue(first));
    settle();
    ASSERT_EQ(pushed.size(), 1);
    EXPECT_EQ(pushed[0][0].toString(), firstId);

    // While its page is up, a late click opens nothing more; once closed, the tile opens again.
    home.open(QVariant::fromValue(first));
    settle();
    EXPECT_EQ(pushed.size(), 1);
    home.chatClosed(firstId);
    settle();
    EXPECT_FALSE(controller->activeGroup);

    // An open overtaken by another group's open pushes nothing; the newer one pushes its page.
    pushed.clear();
    home.open(QVariant::fromValue(first));
    home.open(QVariant::fromValue(second));
    settle();
    ASSERT_EQ(pushed.size(), 1);
    EXPECT_EQ(pushed[0][0].toString(), secondId);
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->storageId(), second.storageId());
}

TEST_F(HomePageModelTest, CreateWithABlankNameShowsTheControllersErrorAndOpensNothing) {
    configure();
    QSignalSpy pushed(&home, &HomePageModel::pushChat);
    test::runTask(home.createTask(QStringLiteral("   ")));
    EXPECT_EQ(pushed.size(), 0);
    EXPECT_TRUE(root->snackBar()->showing());
    EXPECT_NE(snackText(), kGenericFailure) << snackText().toStdString(); // the controller's own text
}

TEST_F(HomePageModelTest, RefreshHoldsUntilTheReconnectPassEnds) {
    configure();
    bool retried = false;
    retry = [this, &retried]() -> QCoro::Task<> {
        co_await sleep(*timers, 5000);
        retried = true;
    };
    home.refresh();
    EXPECT_TRUE(home.refreshing());
    home.refresh(); // a second pull while one runs starts nothing
    timers->advance(4999);
    test::drainEvents();
    EXPECT_TRUE(home.refreshing());
    timers->advance(1);
    EXPECT_TRUE(waitWithDeletes([&] { return !home.refreshing(); }));
    EXPECT_TRUE(retried);

    // With no service client the controller's own pass ends at once.
    retry = nullptr;
    test::runTask(home.refreshTask());
    EXPECT_FALSE(home.refreshing());
}

TEST_F(HomePageModelTest, APendingNotificationOpensItsGroupOnce) {
    configure();
    const Group group = addGroup("g1", "一", "someone");
    QSignalSpy popped(&home, &HomePageModel::popToHome);
    QSignalSpy pushed(&home, &HomePageModel::pushChat);

    controller->pendingNotificationGroupId = "unknown"; // not a joined group: nothing
    Q_EMIT controller->changed(ChatController::kAllChanges);
    test::drainEvents();
    EXPECT_FALSE(home.openingNotification());

    controller->pendingNotificationGroupId = "g1";
    Q_EMIT controller->changed(ChatController::kAllChanges);
    EXPECT_TRUE(home.openingNotification());
    Q_EMIT controller->changed(ChatController::kAllChanges); // a rebuild meanwhile starts no second open
    ASSERT_TRUE(waitWithDeletes([&] { return pushed.size() == 1 && !home.openingNotification(); }));
    EXPECT_EQ(popped.size(), 1);
    EXPECT_FALSE(controller->pendingNotificationGroupId);
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->storageId(), group.storageId());
    test::drainEvents();
    EXPECT_EQ(pushed.size(), 1);
}

} // namespace
} // namespace lumaret
