/*
 * Drives the real QML root view and the chat page with accessibility on, and checks the tree a
 * screen reader would walk. Each page, dialog, sheet and popup the tests reach must have every
 * control named and no name heard twice. Selected controls are also checked for specific names,
 * roles and states. AccessibleNamesViewTest walks through welcome, settings, licences, join,
 * create and a read-only chat. WritableChatNamesTest uses the chat page fixture, with its
 * in-process relay, for the sheets only a writable group opens.
 */
#include "ui/app_root_model.h"
#include "ui/chat_screen_model.h"

#include "accessible_tree.h"
#include "chat_page_fixture.h"
#include "page_model_fixture.h"
#include "root_view_fixture.h"
#include "voice_view_fakes.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

namespace lumaret {
namespace {

using test::waitWithDeletes;

// The real root view with accessibility on, read the way a screen reader reads it: every
// interactive node of every page, dialog and sheet has a name, pages are named by their titles.
class AccessibleNamesViewTest : public test::RootViewFixture {
protected:
    // Being a member, it keeps accessibility on for the whole life of each test's fixture.
    test::AccessibilityOn accessibility;

    // What a screen reader finds unnamed, or hears twice, where the window stands now (the pages
    // and popups standing still).
    void expectEveryControlNamed(const char* where) {
        // The tree is read only after pages and popups have settled and posted events have been
        // delivered, so the check does not see it mid-change; `where` labels any failure.
        ASSERT_TRUE(waitWithDeletes([this] { return settled() && test::popupsSettled(*view); })) << where;
        test::drainEvents();
        EXPECT_TRUE(test::everyControlNamed(*view)) << where;
        EXPECT_TRUE(test::noNameHeardTwice(*view)) << where;
    }

    // The names of the visible page tabs, top of the stack last.
    QStringList pageNames() {
        QStringList names;
        // Walks every accessible node and keeps the names of the ones with the PageTab role, in
        // the order the walk finds them.
        test::walkAccessible(*view, [&](QAccessibleInterface* node) {
            if (node->role() == QAccessible::PageTab) {
                names << test::accessibleName(node);
            }
        });
        return names;
    }

    // The text input of an AppField.
    QAccessibleInterface* fieldNode(const char* key) {
        QQuickItem* field = find(key);
        EXPECT_NE(field, nullptr) << key;
        // A missing item records a non-fatal failure and yields null, so callers must ASSERT_NE
        // before using the node.
        return field != nullptr ? test::accessibleOf(field->property("input").value<QQuickItem*>()) : nullptr;
    }

    // Does the same for any keyed item: the failure is non-fatal and null goes back to the caller.
    QAccessibleInterface* node(const char* key) {
        QAccessibleInterface* found = test::accessibleOf(find(key));
        EXPECT_NE(found, nullptr) << key;
        return found;
    }
};

TEST_F(AccessibleNamesViewTest, WelcomeFirstRunSettingsAndTheGateNameEveryControl) {
    // First launch shows the welcome page, and setup leads to the first-run settings, whose page
    // names must include that page's title.
    ASSERT_TRUE(waitWithDeletes([this] { return shown("welcome-setup"); }));
    expectEveryControlNamed("welcome");

    click("welcome-setup");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("first-run-intro"); }));
    expectEveryControlNamed("first-run settings");
    EXPECT_TRUE(pageNames().contains(QStringLiteral("连接你的聊天空间")))
        << pageNames().join(u'|').toStdString();

    // Configured but the policy is not verified: the gate, once the settings are left.
    click("back-button");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("welcome-setup") && settled(); }));
    // Configuring only after the settings page is left makes the gate appear. pageNames is then
    // compared whole, so the gate must be the only page tab.
    configure();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate"); }));
    expectEveryControlNamed("upgrade gate");
    EXPECT_EQ(pageNames().join(u'|'), QStringLiteral("安全检查"));
}

// A typed access code reaches a screen reader as a named password field with its mask, through
// every text a node offers: its name, description and value, and its text interface whole, by
// offset and by line.
TEST_F(AccessibleNamesViewTest, ATypedAccessCodeIsReadOnlyAsItsMask) {
    configure();
    addGroup("g1", "读书会", "someone");
    controller->viewLocalHistory();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    click("open-settings");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("device-sections") && settled(); }));
    const QString secret = QStringLiteral("k7Qz-access-9041");
    QQuickItem* input = find("code-field")->property("input").value<QQuickItem*>();
    ASSERT_NE(input, nullptr);
    input->forceActiveFocus();
    ASSERT_TRUE(waitWithDeletes([&] { return input->hasActiveFocus(); }));
    // Each character is sent with toLatin1, which works here because every character of the code
    // is ASCII.
    for (const QChar c : secret) {
        QTest::keyClick(view.get(), c.toLatin1());
    }
    ASSERT_EQ(input->property("text").toString(), secret);

    // Collects every text a node can give: its name, description and value. Through its text
    // interface it also collects the whole text and, at every offset, the character, word and line
    // at, before and after it. All are joined with '|' so one contains() checks them all.
    const auto readable = [](QAccessibleInterface* at) {
        QStringList texts = {at->text(QAccessible::Name), at->text(QAccessible::Description),
                             at->text(QAccessible::Value)};
        if (QAccessibleTextInterface* text = at->textInterface()) {
            texts << text->text(0, text->characterCount());
            for (int offset = 0; offset < text->characterCount(); ++offset) {
                for (const auto boundary :
                     {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::LineBoundary}) {
                    int start = 0;
                    int end = 0;
                    texts << text->textAtOffset(offset, boundary, &start, &end)
                          << text->textBeforeOffset(offset, boundary, &start, &end)
                          << text->textAfterOffset(offset, boundary, &start, &end);
                }
            }
        }
        return texts.join(u'|');
    };
    // Read from the field, and from any node at all: no label or echo of it elsewhere.
    QAccessibleInterface* code = fieldNode("code-field");
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(readable(code).contains(secret)) << readable(code).toStdString();
    // Besides not leaking the code, the field must be announced as an editable password field,
    // named by its label.
    EXPECT_TRUE(code->state().passwordEdit);
    EXPECT_EQ(code->role(), QAccessible::EditableText);
    EXPECT_EQ(code->text(QAccessible::Name), QStringLiteral("服务接入码"));
    ASSERT_NE(code->textInterface(), nullptr);
    EXPECT_EQ(code->textInterface()->characterCount(), secret.size()); // the mask, one for each
    // Every node of the window is read the same way, so no label, hint or echo anywhere may carry
    // the typed code.
    test::walkAccessible(*view, [&](QAccessibleInterface* node) {
        EXPECT_FALSE(readable(node).contains(secret)) << test::describeAccessible(node).toStdString();
    });
}

TEST_F(AccessibleNamesViewTest, HomeSettingsLicencesJoinAndCreateNameEveryControl) {
    // Sets up a configured device with one group, viewed as local history.
    configure();
    addGroup("g1", "读书会", "someone");
    controller->viewLocalHistory();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    expectEveryControlNamed("home");
    EXPECT_EQ(pageNames().join(u'|'), QStringLiteral("露玛瑞"));

    click("open-settings");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("device-sections") && settled(); }));
    expectEveryControlNamed("settings");
    EXPECT_TRUE(pageNames().endsWith(QStringLiteral("设置"))) << pageNames().join(u'|').toStdString();

    // Fields are named by their labels; segments say which one is chosen.
    EXPECT_EQ(test::accessibleName(fieldNode("server-field")), QStringLiteral("服务地址"));
    QAccessibleInterface* code = fieldNode("code-field");
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->state().passwordEdit);
    EXPECT_EQ(code->text(QAccessible::Name), QStringLiteral("服务接入码"));
    struct Segment {
        const char* key;
        QString name;
        bool checked;
    };
    // Lists each segment's key, expected name and checked state at start: the warm palette and
    // rotation-1 begin chosen.
    const Segment segments[] = {
        {"palette-warm", QStringLiteral("米白"), true},  {"palette-black", QStringLiteral("纯黑"), false},
        {"rotation-1", QStringLiteral("1 条"), true},    {"rotation-10", QStringLiteral("10 条"), false},
        {"rotation-50", QStringLiteral("50 条"), false},
    };
    for (const Segment& segment : segments) {
        SCOPED_TRACE(segment.key);
        QAccessibleInterface* at = node(segment.key);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(test::accessibleName(at), segment.name);
        EXPECT_TRUE(at->state().checkable);
        EXPECT_EQ(bool(at->state().checked), segment.checked);
    }
    // The chosen segment moves with the palette.
    click("palette-black");
    // A current of 1 is the second segment, black. Waiting first on the model and then on the
    // accessible state tells a click that did nothing apart from a state that lags behind the
    // model.
    ASSERT_TRUE(
        waitWithDeletes([this] { return find("palette-segments")->property("current").toInt() == 1; }));
    EXPECT_TRUE(waitWithDeletes([this] { return bool(node("palette-black")->state().checked); }));
    EXPECT_FALSE(node("palette-warm")->state().checked);

    click("open-licenses");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("license-page") && settled(); }));
    expectEveryControlNamed("licences");
    // The two backs go from licences to settings, then from settings to home.
    click("back-button");
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("license-page") && settled(); }));
    click("back-button");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list") && settled(); }));

    QMetaObject::invokeMethod(find("home-page"), "join"); // its button is off in read-only history
    ASSERT_TRUE(waitWithDeletes([this] { return shown("join-page") && settled(); }));
    expectEveryControlNamed("join");
    EXPECT_EQ(test::accessibleName(node("invite-code")), QStringLiteral("邀请码"));
    // An invite code for another service address makes the join ask about that service. Cancelling
    // must close the question, and back then returns home.
    find("invite-code")->setProperty("text", QString::fromStdString(inviteCode("https://other.example")));
    click("join-confirm");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("other-server-text"); }));
    expectEveryControlNamed("another service's question");
    click("other-server-cancel");
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("other-server-text"); }));
    click("back-button");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list") && settled(); }));

    // create opens the confirmation dialog for a new group, whose name field is then checked.
    QMetaObject::invokeMethod(find("home-page"), "create");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("create-confirm"); }));
    expectEveryControlNamed("create dialog");
    EXPECT_EQ(test::accessibleName(fieldNode("group-name-field")), QStringLiteral("群名称"));
}

// The chat page of a group of ours, read-only as history: the page, its messages, its menu and the
// sheets the menu opens.
TEST_F(AccessibleNamesViewTest, TheChatPageItsMessagesMenuAndSheetsNameEveryControl) {
    configure();
    // The third argument here is this device's own id, where the other tests pass another
    // member's.
    addGroup("g1", "读书会", controller->identity->deviceId);
    controller->viewLocalHistory();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    click("group-tile-0");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-back") && settled(); }));
    // Makes three messages: only the middle one is from this device and carries this device's
    // reaction, so both kinds of message and both reaction states appear.
    for (int i = 0; i < 3; ++i) {
        ChatMessage message;
        message.envelope.messageId = "m-" + std::to_string(i);
        message.envelope.senderId = i == 1 ? controller->identity->deviceId : "someone";
        message.senderName = "晨雾-7";
        message.text = "第 " + std::to_string(i) + " 条消息";
        message.state = "stored";
        message.reactions.push_back(ReactionSummary{"👍", 2, i == 1});
        controller->messages.push_back(std::move(message));
    }
    // The messages were pushed into the controller directly, so this signal is what makes the page
    // read them. Seeing m-2 means the last one is in.
    Q_EMIT controller->changed(ChatController::kAllChanges);
    ASSERT_TRUE(waitWithDeletes([this] { return shown("message-card-m-2"); }));
    expectEveryControlNamed("chat");
    EXPECT_TRUE(pageNames().endsWith(QStringLiteral("读书会"))) << pageNames().join(u'|').toStdString();

    click("chat-menu");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-menu-invites"); }));
    expectEveryControlNamed("chat menu");
    // The menu entry's triggered signal is invoked directly instead of clicking the entry.
    QMetaObject::invokeMethod(find("chat-menu-network"), "triggered");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("diagnostics-sheet-content"); }));
    expectEveryControlNamed("connection report");
    // Escape closes the report sheet, and the wait confirms it is gone before the menu is opened
    // again.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("diagnostics-sheet-content"); }));

    click("chat-menu");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-menu-invites"); }));
    QMetaObject::invokeMethod(find("chat-menu-invites"), "triggered");
    // Either form of the invitation manager is accepted, since the empty one shows when there are
    // no invitations to list.
    ASSERT_TRUE(waitWithDeletes([this] { return shown("invite-manager-empty") || shown("invite-manager"); }));
    expectEveryControlNamed("invitation manager");
}

// The chat page of a group this member can write to, on the in-process relay: the sheets that only
// a writable group opens (the reaction picker, the invitation, the voice composer).
class WritableChatNamesTest : public test::ChatPageFixture {
protected:
    test::AccessibilityOn accessibility;

    bool shown(const char* key) const { return test::itemShown(*view, QString::fromLatin1(key)); }

    // Waits only for popups to settle before reading the tree.
    void expectEveryControlNamed(const char* where) {
        ASSERT_TRUE(waitWithDeletes([this] { return test::popupsSettled(*view); })) << where;
        test::drainEvents();
        EXPECT_TRUE(test::everyControlNamed(*view)) << where;
        EXPECT_TRUE(test::noNameHeardTwice(*view)) << where;
    }
};

TEST_F(WritableChatNamesTest, ThePickerTheInvitationAndTheVoiceComposerNameEveryControl) {
    // A message from the other member is put on the relay and pulled in with a sync, so its card,
    // keyed by its id, appears.
    const std::string id = crypto.uuidV4();
    relay.stored.push_back(relayEntry(other, "一起吃饭吗", 1, id));
    test::runTask(root->controller().syncActive());
    const QString card = QStringLiteral("message-card-") + QString::fromStdString(id);
    ASSERT_TRUE(waitWithDeletes([&] { return test::itemShown(*view, card); }));
    expectEveryControlNamed("writable chat");

    // Opens the quick reaction picker for that message; reaction-more then expands it to the full
    // list with its search field.
    QMetaObject::invokeMethod(page, "openReactions", Q_ARG(QVariant, QString::fromStdString(id)));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("reaction-more"); }));
    expectEveryControlNamed("reaction picker");
    QQuickItem* more = test::findItem(*view, QStringLiteral("reaction-more"));
    QMetaObject::invokeMethod(more, "clicked");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("reaction-search"); }));
    expectEveryControlNamed("reaction picker, every emoji");
    QTest::keyClick(view.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("reaction-picker"); }));

    auto* screen = page->property("screen").value<ChatScreenModel*>();
    // Creating an invitation through the screen model shows the sheet with its compact code.
    test::runTask(screen->createInviteTask());
    ASSERT_TRUE(waitWithDeletes([this] { return shown("compact-invite-code"); }));
    expectEveryControlNamed("invitation");
    QTest::keyClick(view.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("compact-invite-code"); }));

    // recordVoice opens the voice composer, the last of the sheets only a writable group opens.
    QMetaObject::invokeMethod(page, "recordVoice");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("voice-record"); }));
    expectEveryControlNamed("voice composer");
}

} // namespace
} // namespace lumaret
