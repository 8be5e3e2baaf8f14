/*
 * Checks the pure functions that turn ChatScreenInputs into a ChatScreenView (send rights, banner,
 * status strip, menu, message area), the formatting helpers beside them, and ChatScreenModel as
 * driven by the fixture's controller. The view tests fill an input struct and compare the whole
 * result field by field. The model tests set controller fields, emit changed with a set of Change
 * kinds, and then read the model's properties or message rows. Each model test ends by clearing
 * the active group and emitting kAllChanges, so the shared fixture is left with no open group.
 */
#include "ui/chat_screen_model.h"

#include "long_texts.h"
#include "page_model_fixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// The view's texts are compared exactly with these strings, so any change to the view's wording
// has to be made here too.
const QString kBlocked = QStringLiteral("本机历史 · 只读，参与验证完成前不能发送。");
const QString kKeyMissing = QStringLiteral("当前群密钥尚未就绪，请等待群主补发后重新同步。");
const QString kAwaitingRekey = QStringLiteral("本群正在等待群主更新密钥，历史保留。");
const QString kRecovering = QStringLiteral("正在恢复连接 · 本机可继续编辑和排队");
const QString kReadOnly = QStringLiteral("只读历史 · 当前不能发送");

// One row of the rights table: the five inputs copied into ChatScreenInputs, then the view fields
// expected from them.
struct RightsCase {
    const char* name;
    bool owner;
    bool participation;
    bool canSendToGroup;
    std::int64_t keyEpoch;
    bool canSend;
    QString banner;
    bool rekeyButton;
    QString strip;
    QStringList menu;
};

TEST(ChatScreenViewTest, RightsDecideBannerStripControlsAndMenu) {
    const QStringList all = {"network", "invites", "rekey", "grant"};
    // Read across the rows: canSend is true only when participation and canSendToGroup are both
    // true. kBlocked wins over the key states, as "owner, blocked, epoch 0" shows, and there it
    // gives no rekey button. The rekey button appears only for an owner who is allowed and at
    // epoch 0. Members only ever get "network", and blocked owners lose "rekey" and "grant". With
    // no connected socket, the strip shows kRecovering when sending is possible and kReadOnly
    // otherwise.
    const RightsCase cases[] = {
        {"owner, allowed, key ready", true, true, true, 3, true, {}, false, kRecovering, all},
        {"member, allowed, key ready", false, true, true, 3, true, {}, false, kRecovering, {"network"}},
        {"owner, blocked", true, false, false, 3, false, kBlocked, false, kReadOnly, {"network", "invites"}},
        {"owner, blocked, epoch 0",
         true,
         false,
         false,
         0,
         false,
         kBlocked,
         false,
         kReadOnly,
         {"network", "invites"}},
        {"member, blocked", false, false, false, 3, false, kBlocked, false, kReadOnly, {"network"}},
        {"owner, key missing", true, true, false, 2, false, kKeyMissing, false, kReadOnly, all},
        {"member, key missing", false, true, false, 2, false, kKeyMissing, false, kReadOnly, {"network"}},
        {"owner, epoch 0", true, true, false, 0, false, kAwaitingRekey, true, kReadOnly, all},
        {"member, epoch 0", false, true, false, 0, false, kAwaitingRekey, false, kReadOnly, {"network"}},
    };
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChatScreenInputs in;
        in.hasGroup = true;
        in.owner = c.owner;
        in.participationAllowed = c.participation;
        in.canSendToGroup = c.canSendToGroup;
        in.keyEpoch = c.keyEpoch;
        const ChatScreenView view = chatScreenView(in);
        EXPECT_EQ(view.canSend, c.canSend);
        EXPECT_EQ(view.banner, c.banner);
        EXPECT_EQ(view.rekeyButton, c.rekeyButton);
        EXPECT_EQ(view.strip, c.strip);
        EXPECT_EQ(view.menu, c.menu);
        // The invite button is shown to every owner, but it is enabled only when that owner can
        // also send.
        EXPECT_EQ(view.inviteButton, c.owner);
        EXPECT_EQ(view.inviteEnabled, c.owner && c.canSend);
    }
}

TEST(ChatScreenViewTest, NoOpenGroupCannotSendAndAConnectedSocketShowsThePeers) {
    ChatScreenInputs in;
    in.canSendToGroup = true; // a stale answer must not enable anything without a group
    in.participationAllowed = true;
    in.keyEpoch = 1;
    // hasGroup is never set before this check, so full rights and a key epoch still leave sending
    // off.
    EXPECT_FALSE(chatScreenView(in).canSend);

    in.hasGroup = true;
    // Once the signaling socket counts as connected, the strip shows the peer counts (2 direct, 1
    // relay) instead of the recovering or read-only text.
    in.signalingConnected = true;
    in.direct = 2;
    in.relay = 1;
    const ChatScreenView view = chatScreenView(in);
    EXPECT_TRUE(view.stripConnected);
    EXPECT_EQ(view.strip, QStringLiteral("直连 2 · 中继 1 · 离线同步已连接"));
}

// An empty list means an empty group only once the group's first synchronisation has ended.
TEST(ChatScreenViewTest, TheMessageAreaLoadsUntilTheFirstSyncHasEnded) {
    using Area = ChatMessageArea;
    struct Case {
        const char* name;
        bool hasGroup;
        int messages;
        bool awaitingFirstSync;
        Area area;
    };
    // With no group the area is None, even with a leftover wait. Loading appears only while the
    // first sync runs and nothing is held. Any held messages show the list even mid-sync, and
    // Empty needs the sync to have ended with zero messages.
    const Case cases[] = {
        {"no group", false, 0, false, Area::None},
        {"no group, a stale wait", false, 0, true, Area::None},
        {"first sync running, nothing yet", true, 0, true, Area::Loading},
        {"first sync running, local history", true, 5104, true, Area::List},
        {"synchronised, no messages", true, 0, false, Area::Empty},
        {"synchronised, messages", true, 3, false, Area::List},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatScreenInputs in;
        in.hasGroup = c.hasGroup;
        in.messageCount = c.messages;
        in.awaitingFirstSync = c.awaitingFirstSync;
        EXPECT_EQ(chatScreenView(in).messageArea, c.area);
    }
}

// A list shown for the first time starts at its end; one already showing messages glides there.
TEST(ChatScreenViewTest, ACountChangeJumpsOrGlidesToTheEnd) {
    struct Case {
        const char* name;
        int before;
        int after;
        ListEndMove move;
    };
    // Any move from or to zero rows jumps, equal counts stay, and any other change glides, whether
    // growing or shrinking.
    const Case cases[] = {
        {"unchanged", 12, 12, ListEndMove::Stay},
        {"the first sync brought the history", 0, 5104, ListEndMove::Jump},
        {"one more", 12, 13, ListEndMove::Glide},
        {"one less", 13, 12, ListEndMove::Glide},
        {"all gone", 13, 0, ListEndMove::Jump},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listEndMove(c.before, c.after), c.move);
    }
}

TEST(ChatScreenViewTest, MenuTextsAndTemporaryIdLine) {
    EXPECT_EQ(chatMenuText("network"), QStringLiteral("连接状态"));
    EXPECT_EQ(chatMenuText("invites"), QStringLiteral("管理邀请"));
    EXPECT_EQ(chatMenuText("rekey"), QStringLiteral("更新本群密钥"));
    EXPECT_EQ(chatMenuText("grant"), QStringLiteral("为已升级成员补发密钥"));
    // With no interval given, the line reads as changing every 1 message.
    EXPECT_EQ(temporaryIdLine("星河-42", std::nullopt), QStringLiteral("临时ID：星河-42 · 每 1 条自动更换"));
    EXPECT_EQ(temporaryIdLine("星河-42", 50), QStringLiteral("临时ID：星河-42 · 每 50 条自动更换"));
}

TEST(ChatScreenViewTest, DiagnosticsRowsAndMissingConnectTime) {
    ConnectionReport report;
    report.signalingConnected = true;
    report.direct = 3;
    report.relay = 1;
    report.connecting = 2;
    report.lastConnectMs = 840;
    // Rows come in this fixed order, and the last row's count comes from diagnosticsRows' second
    // argument (4), not from the report.
    const QList<DiagnosticsRow> expected = {
        {"信令连接", "已连接"},          {"P2P 直连", "3 条"},       {"TURN 中继", "1 条"},
        {"连接中 / 路径未确认", "2 条"}, {"最近建连耗时", "840 ms"}, {"隔离的异常消息", "4 条"},
    };
    EXPECT_EQ(diagnosticsRows(report, 4), expected);

    // A default report gives the waiting text in row 0 and the no-data text in row 4, where the
    // connect time would go.
    const QList<DiagnosticsRow> idle = diagnosticsRows(ConnectionReport{}, 0);
    EXPECT_EQ(idle[0].value, QStringLiteral("等待重连"));
    EXPECT_EQ(idle[4].value, QStringLiteral("暂无数据"));
}

TEST(ChatScreenViewTest, TheComposerIsClearedOnlyWhenItStillHoldsWhatASuccessfulSendTook) {
    struct Case {
        const char* name;
        QString sent;
        QString draftNow;
        bool succeeded;
        bool cleared;
    };
    // The draft is cleared only when the send succeeded and the composer still holds exactly the
    // sent text. Any edit during the send, including emptying it, keeps the draft. Identically
    // padded text on both sides still counts as unchanged.
    const Case cases[] = {
        {"unchanged draft", QStringLiteral("hello"), QStringLiteral("hello"), true, true},
        {"text typed during the send", QStringLiteral("hello"), QStringLiteral("hello again"), true, false},
        {"draft rewritten during the send", QStringLiteral("hello"), QStringLiteral("bye"), true, false},
        {"draft emptied during the send", QStringLiteral("hello"), QString(), true, false},
        {"failed send", QStringLiteral("hello"), QStringLiteral("hello"), false, false},
        {"blanks around the sent text count", QStringLiteral(" hello "), QStringLiteral(" hello "), true,
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clearsDraftAfterSend(c.sent, c.draftNow, c.succeeded), c.cleared) << c.name;
    }
}

TEST(ChatScreenViewTest, InvitationExpiryEndsWithTheMinutes) {
    // 07:05:59 is shown as 07:05: the seconds are dropped rather than rounded up to the next
    // minute.
    const QDateTime at(QDate(2026, 3, 9), QTime(7, 5, 59));
    EXPECT_EQ(invitationExpiry(at.toMSecsSinceEpoch()), QStringLiteral("到期 2026-03-09 07:05"));
}

// The open group's name, the status line and the temporary ID reach the page within their
// bounds (60, 400 and 80 units), however long the relay or the store made them.
class ChatScreenModelTest : public test::PageModelFixture {};

TEST_F(ChatScreenModelTest, RelaySizedTextsAreShownCutToTheirBounds) {
    configure();
    ChatScreenModel chat;
    chat.setRoot(root.get());
    // Each long text is used at once as the group name, the notice and the display name, so all
    // three bounds are checked on the same input.
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        const std::string whole = big.text.toStdString();
        Group group;
        group.groupId = "g1";
        group.server = controller->server;
        group.name = whole;
        group.keyEpoch = 1;
        controller->activeGroup = group;
        controller->notice = whole;
        controller->displayName = whole;
        // kAllChanges makes the model read every field again, including the just-replaced group.
        Q_EMIT controller->changed(ChatController::kAllChanges);
        EXPECT_TRUE(test::shownWithin(chat.groupName(), big.text, 60));
        EXPECT_TRUE(test::shownWithin(chat.notice(), big.text, 400));
        EXPECT_TRUE(test::shownWithin(chat.temporaryId(), big.text, 80));
        // The model's line must match the helper when it is fed the already-cut ID, so the line
        // never carries the uncut name.
        EXPECT_EQ(chat.temporaryIdLine(), temporaryIdLine(chat.temporaryId(), std::nullopt));
    }
    // Leaves the fixture with no open group, so later tests start from an empty chat.
    controller->activeGroup.reset();
    Q_EMIT controller->changed(ChatController::kAllChanges);
}

// The rows follow the list only when it changed: a notification naming Messages, or a different
// open group. Every other notification (a push hint for another group, a member refresh, a key
// sync) leaves them alone; the list stays as the last Messages notification handed it over.
TEST_F(ChatScreenModelTest, RowsAreAppliedAgainOnlyWhenTheListChanged) {
    configure();
    ChatScreenModel chat;
    chat.setRoot(root.get());
    Group first;
    first.groupId = "g1";
    first.server = controller->server;
    first.name = "读书会";
    first.keyEpoch = 1;
    Group second = first;
    second.groupId = "g2";
    ChatMessage message;
    message.envelope.messageId = "m-1";
    message.envelope.senderId = "someone";
    message.senderName = "晨雾-7";
    message.state = "stored";
    using Change = ChatController::Change;
    struct Case {
        const char* name;
        ChatController::Changes kinds;
        const Group* openGroup;
        bool applied;
    };
    // Notifications without Messages for the same group must leave stale rows in place. Switching
    // to g2 applies the rows again even without Messages, because a different open group means a
    // different list.
    const Case cases[] = {
        {"the open group's record", Change::ActiveGroup, &first, false},
        {"the group list and the connection", Change::Groups | Change::Connection, &first, false},
        {"a new list", Change::Messages, &first, true},
        {"the open group's record with its list", Change::ActiveGroup | Change::Messages, &first, true},
        {"another group opened", Change::ActiveGroup, &second, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list the model holds, handed over by a notification naming Messages.
        controller->activeGroup = first;
        // The round number makes each round's text distinct, so the ASSERT below proves that this
        // round's Messages notification really handed over a new list.
        message.text = "第 " + std::to_string(++round) + " 次";
        controller->messages = {message};
        // Every round starts from group g1 with fresh rows. If those rows are missing, the ASSERT
        // stops the case before its real check.
        Q_EMIT controller->changed(Change::ActiveGroup | Change::Messages);
        const QModelIndex row = chat.messages()->index(0);
        ASSERT_EQ(chat.messages()->data(row, MessageListModel::TextRole).toString().toStdString(),
                  message.text);
        // The controller's list changes without a notification naming it.
        controller->activeGroup = *c.openGroup;
        // Edits the controller's list in place; the model's row shows it only if the model reads
        // the list again.
        controller->messages.front().text = "没有宣布的改动";
        Q_EMIT controller->changed(c.kinds);
        EXPECT_EQ(chat.messages()->data(chat.messages()->index(0), MessageListModel::TextRole).toString() ==
                      QStringLiteral("没有宣布的改动"),
                  c.applied);
    }
    // Clears both the group and the messages and notifies, so the model is emptied before the
    // fixture goes.
    controller->activeGroup.reset();
    controller->messages.clear();
    Q_EMIT controller->changed(ChatController::kAllChanges);
}

} // namespace
} // namespace lumaret
