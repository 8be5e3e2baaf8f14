#include "page_model_fixture.h"

#include "ui/chat_screen_model.h"
#include "ui/home_page_model.h"
#include "ui/join_page_model.h"
#include "ui/message_list_model.h"
#include "ui/settings_page_model.h"
#include "ui/upgrade_gate_model.h"

namespace lumaret::test {
namespace {

using Change = ChatController::Change;
using Changes = ChatController::Changes;

ChatMessage textMessage(const std::string& id) {
    ChatMessage m;
    m.envelope.messageId = id;
    m.envelope.senderId = "device-peer";
    m.senderName = "临时·ABCDEF";
    m.text = "第 " + id + " 条";
    m.state = "stored";
    m.createdAt = 1'700'000'000'000;
    return m;
}

// Every page model on one root, with one open group, counting what each re-reads.
class PageChangeKindsTest : public PageModelFixture {
protected:
    void SetUp() override {
        PageModelFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        configure();
        group = addGroup("g-1", "读书会", "someone");
        controller->activeGroup = group;
        controller->messages = {textMessage("1"), textMessage("2")};
        for (PageModel* page : pages()) {
            page->setRoot(root.get());
        }
        chat.setRoot(root.get());
        gate.setRoot(root.get());
        ASSERT_EQ(chat.messages()->rowCount(), 2);
        count(home, &PageModel::changed, homeChanges);
        count(settings, &PageModel::changed, settingsChanges);
        count(join, &PageModel::changed, joinChanges);
        count(chat, &ChatScreenModel::changed, chatChanges);
        // Any re-application of the rows: a reset, an insertion or a changed row.
        MessageListModel* rows = chat.messages();
        count(*rows, &QAbstractItemModel::modelReset, rowChanges);
        count(*rows, &QAbstractItemModel::rowsInserted, rowChanges);
        count(*rows, &QAbstractItemModel::dataChanged, rowChanges);
    }

    template <typename Object, typename Signal> void count(Object& object, Signal signal, int& counter) {
        QObject::connect(&object, signal, &object, [&counter] { ++counter; });
    }

    std::vector<PageModel*> pages() { return {&home, &settings, &join}; }

    void resetCounts() { homeChanges = settingsChanges = joinChanges = chatChanges = rowChanges = 0; }

    Group group;
    HomePageModel home;
    SettingsPageModel settings;
    JoinPageModel join;
    ChatScreenModel chat;
    UpgradeGateModel gate;
    int homeChanges = 0;
    int settingsChanges = 0;
    int joinChanges = 0;
    int chatChanges = 0;
    int rowChanges = 0;
};

// The kinds the engine's events notify (see the controller's change tests) and the pages each one
// wakes: a page re-reads only when a kind it shows changed.
TEST_F(PageChangeKindsTest, EachKindWakesOnlyThePagesThatShowIt) {
    struct Case {
        const char* name;
        Changes kinds;
        bool home;
        bool settings;
        bool join;
        bool chat;
    };
    const Case cases[] = {
        {"message or reaction arrives", Change::Messages, false, false, false, true},
        {"peers report", Change::Peers, false, false, false, true},
        {"alias rotates", Change::Identity | Change::ActiveGroup, true, true, true, true},
        {"notice set", Change::Notice, true, true, false, true},
        {"connection drops", Change::Connection | Change::Notice | Change::Peers, true, true, true, true},
        {"group joined", Change::Groups | Change::ActiveGroup | Change::Participation, true, false, false,
         true},
        {"push state", Change::Push, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetCounts();
        Q_EMIT controller->changed(c.kinds);
        EXPECT_EQ(homeChanges > 0, c.home);
        EXPECT_EQ(settingsChanges > 0, c.settings);
        EXPECT_EQ(joinChanges > 0, c.join);
        EXPECT_EQ(chatChanges > 0, c.chat);
    }
}

// One message arriving in the open chat puts its row into the list and leaves the home page,
// settings and join pages alone; a peers report re-reads the chat's status but not its rows.
TEST_F(PageChangeKindsTest, MessageArrivingRefreshesTheMessageListAndNothingOnTheHomePage) {
    resetCounts();
    controller->messages.push_back(textMessage("3"));
    Q_EMIT controller->changed(Change::Messages);
    EXPECT_EQ(chat.messages()->rowCount(), 3);
    EXPECT_GT(rowChanges, 0);
    EXPECT_EQ(homeChanges, 0);
    EXPECT_EQ(settingsChanges, 0);
    EXPECT_EQ(joinChanges, 0);

    resetCounts();
    controller->connectionReport.signalingConnected = true;
    Q_EMIT controller->changed(Change::Peers);
    EXPECT_GT(chatChanges, 0);
    EXPECT_EQ(rowChanges, 0);
    EXPECT_EQ(homeChanges, 0);
}

// The gate re-reads the policy state on a participation change, not on a message.
TEST_F(PageChangeKindsTest, GateFollowsParticipationNotMessages) {
    ASSERT_FALSE(gate.checking());
    controller->policyRefreshing = true;
    Q_EMIT controller->changed(Change::Messages);
    EXPECT_FALSE(gate.checking());
    Q_EMIT controller->changed(Change::Participation);
    EXPECT_TRUE(gate.checking());
    controller->policyRefreshing = false;
    Q_EMIT controller->changed(Change::Participation);
    EXPECT_FALSE(gate.checking());
}

} // namespace
} // namespace lumaret::test
