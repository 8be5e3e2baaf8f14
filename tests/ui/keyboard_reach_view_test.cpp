#include "ui/app_root_model.h"

#include "accessible_tree.h"
#include "chat_page_fixture.h"
#include "press_action_walk.h"
#include "root_view_fixture.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

namespace lumaret {
namespace {

using test::waitWithDeletes;

// The scrolling list of the page that holds `item`, or nullptr (the app bar stands on none).
QQuickItem* pageList(QQuickItem* item) {
    static const QStringList lists = {QStringLiteral("home-list"), QStringLiteral("settings-list"),
                                      QStringLiteral("join-list")};
    for (QQuickItem* up = item != nullptr ? item->parentItem() : nullptr; up != nullptr;
         up = up->parentItem()) {
        if (lists.contains(up->objectName())) {
            return up;
        }
    }
    return nullptr;
}

// What a key does to a focused control, as a screen reader or keyboard user meets it: Tab reaches
// it, Enter and Space activate it, the screen reader is offered its action and reads its name.
class KeyboardReachViewTest : public test::RootViewFixture {
protected:
    test::AccessibilityOn accessibility;

    void SetUp() override {
        RootViewFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        configure();
        addGroup("g1", "读书会", "someone");
        // No policy can be checked here: the pages as local history shows them.
        controller->viewLocalHistory();
        ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0") && settled(); }));
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(view.get(), key, modifiers);
        test::drainEvents();
    }
    QQuickItem* focused() const { return view->activeFocusItem(); }

    void openSettings() {
        click("open-settings");
        ASSERT_TRUE(waitWithDeletes([this] { return shown("device-sections") && settled(); }));
    }
    void openJoin() {
        // Its button is off in local history; the page is the same.
        QMetaObject::invokeMethod(find("home-page"), "join");
        ASSERT_TRUE(waitWithDeletes([this] { return shown("invite-code") && settled(); }));
    }
    void back() {
        click("back-button");
        ASSERT_TRUE(waitWithDeletes([this] { return settled(); }));
    }

    // How far the focused control stands outside the visible part of its page's list; empty when
    // it is inside (or stands on no scrolling list, as the app bar's buttons).
    QString focusOutOfView() const {
        QQuickItem* item = focused();
        QQuickItem* list = pageList(item);
        if (list == nullptr) {
            return {};
        }
        const QRectF at = item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height()));
        const QString name = item->objectName().isEmpty()
                                 ? QString::fromLatin1(item->metaObject()->className())
                                 : item->objectName();
        if (at.top() < -0.5) {
            return QStringLiteral("%1 stands %2 px above the visible part").arg(name).arg(-at.top());
        }
        if (at.bottom() > list->height() + 0.5) {
            return QStringLiteral("%1 stands %2 px below the visible part")
                .arg(name)
                .arg(at.bottom() - list->height());
        }
        return {};
    }

    // Tabs through the page forward, then back, checking each stop is in view.
    void tabThroughKeepingFocusInView(const char* page) {
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
            QStringList outOfView;
            for (int step = 0; step < 40; ++step) {
                key(forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
                // A list that scrolls on its own may glide there; it has arrived once it stands.
                QQuickItem* list = pageList(focused());
                waitWithDeletes([&] { return list == nullptr || !list->property("moving").toBool(); });
                const QString outside = focusOutOfView();
                if (!outside.isEmpty()) {
                    outOfView << outside;
                }
            }
            EXPECT_TRUE(outOfView.isEmpty()) << page << ":\n" << outOfView.join(u'\n').toStdString();
        }
    }
};

// An invitation code never holds a tab: Tab and Control+Tab go on to the next control,
// Shift+Tab back to the one before, and the code stays as it was.
TEST_F(KeyboardReachViewTest, TabKeysLeaveTheInvitationCodeFieldWithoutTypingATab) {
    openJoin();
    QQuickItem* code = find("invite-code");
    ASSERT_NE(code, nullptr);
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool forward;
    };
    const Case cases[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, true},
        {"Control+Tab", Qt::Key_Tab, Qt::ControlModifier, true},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, false},
        {"Control+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        code->setProperty("text", QStringLiteral("ABC"));
        code->forceActiveFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(waitWithDeletes([&] { return code->hasActiveFocus(); }));
        QQuickItem* expected = code->nextItemInFocusChain(c.forward);
        key(c.key, c.modifiers);
        EXPECT_EQ(code->property("text").toString(), QStringLiteral("ABC"));
        EXPECT_FALSE(code->hasActiveFocus());
        EXPECT_EQ(focused(), expected);
    }
}

// Every button on the home, settings and join pages is reached by Tab and offers a screen reader
// the action a click has; the licence row and the group tiles are buttons, not list entries.
TEST_F(KeyboardReachViewTest, EveryButtonIsReachedByTabAndOffersItsAction) {
    const auto check = [this](const char* page) {
        SCOPED_TRACE(page);
        const QList<QQuickItem*> buttons = test::shownButtons(*view);
        EXPECT_FALSE(buttons.isEmpty());
        for (QQuickItem* button : buttons) {
            QAccessibleInterface* node = test::accessibleOf(button);
            ASSERT_NE(node, nullptr);
            const std::string what = test::describeAccessible(node).toStdString() + " \"" +
                                     test::accessibleName(node).toStdString() + "\"";
            EXPECT_TRUE(button->property("focusPolicy").toInt() & Qt::TabFocus) << "Tab skips " << what;
            const QStringList actions =
                node->actionInterface() != nullptr ? node->actionInterface()->actionNames() : QStringList();
            EXPECT_TRUE(actions.contains(QAccessibleActionInterface::pressAction()) ||
                        actions.contains(QAccessibleActionInterface::toggleAction()))
                << "no action offered by " << what;
            EXPECT_NE(node->role(), QAccessible::ListItem) << what;
        }
    };
    check("home");
    openSettings();
    check("settings");
    back();
    openJoin();
    check("join");
}

// Enter, the keypad's Enter and Space activate the focused control, as a click does, and so does
// the press action a screen reader offers.
TEST_F(KeyboardReachViewTest, EnterSpaceAndThePressActionActivateTheControl) {
    struct Case {
        const char* control;
        const char* opens;
    };
    const Case cases[] = {{"open-settings", "device-sections"}, {"open-licenses", "license-page"}};
    // Qt::Key_unknown: the screen reader's press action instead of a key.
    for (const Qt::Key pressed : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_unknown}) {
        SCOPED_TRACE(pressed == Qt::Key_unknown ? "press action" : QTest::toString(pressed));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.control);
            QQuickItem* control = find(c.control);
            ASSERT_NE(control, nullptr);
            if (pressed == Qt::Key_unknown) {
                QAccessibleInterface* node = test::accessibleOf(control);
                ASSERT_TRUE(node != nullptr && node->actionInterface() != nullptr);
                node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            } else {
                control->forceActiveFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitWithDeletes([&] { return control->hasActiveFocus(); }));
                key(pressed, pressed == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            }
            ASSERT_TRUE(waitWithDeletes([&] { return shown(c.opens) && settled(); }));
        }
        back();
        back();
        ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list") && settled(); }));
    }
}

// A text button carries out the press action a screen reader takes, as a click would.
TEST_F(KeyboardReachViewTest, ATextButtonsPressActionDoesWhatItsClickDoes) {
    openJoin();
    QGuiApplication::clipboard()->setText(QStringLiteral("PASTED-CODE"));
    QAccessibleInterface* paste = test::accessibleOf(find("paste-code"));
    ASSERT_TRUE(paste != nullptr && paste->actionInterface() != nullptr);
    paste->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(waitWithDeletes([this] {
        return find("invite-code")->property("text").toString() == QStringLiteral("PASTED-CODE");
    }));
}

// Every button of the create dialog carries out the press action a screen reader takes.
TEST_F(KeyboardReachViewTest, TheCreateDialogsButtonsCarryOutTheirPressAction) {
    const QSet<QString> pressed = test::pressEveryButton(
        *view, "create dialog", [this] { QMetaObject::invokeMethod(find("home-page"), "create"); },
        [this] { ASSERT_TRUE(test::closePopups(*view)); });
    EXPECT_TRUE(pressed.contains(QStringLiteral("create-cancel")) &&
                pressed.contains(QStringLiteral("create-confirm")))
        << QStringList(pressed.values()).join(u',').toStdString();
}

// Tab and Shift+Tab bring every control they reach into view on each scrolling page.
TEST_F(KeyboardReachViewTest, TabKeepsTheFocusedControlInView) {
    view->resize(800, 560);
    for (int i = 2; i <= 9; ++i) {
        addGroup("g" + std::to_string(i), "小组 " + std::to_string(i), "someone");
    }
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-8") && settled(); }));
    find("open-settings")->forceActiveFocus(Qt::TabFocusReason);
    tabThroughKeepingFocusInView("home");

    openSettings();
    find("back-button")->forceActiveFocus(Qt::TabFocusReason);
    tabThroughKeepingFocusInView("settings");
    back();

    view->resize(800, 420);
    openJoin();
    find("back-button")->forceActiveFocus(Qt::TabFocusReason);
    tabThroughKeepingFocusInView("join");
}

// A screen reader reads names, not interface symbols; scroll bars say what they scroll.
TEST_F(KeyboardReachViewTest, NamesHoldNoInterfaceSymbolsAndScrollBarsAreNamed) {
    view->resize(800, 560);
    const auto check = [this](const char* page) -> int {
        SCOPED_TRACE(page);
        EXPECT_TRUE(waitWithDeletes([this] { return settled(); }));
        int scrollBars = 0;
        test::walkAccessible(*view, [&](QAccessibleInterface* node) {
            const QString name = test::accessibleName(node);
            EXPECT_FALSE(name.contains(QChar(0xFF0B)) || name.contains(QChar(u'›')))
                << test::describeAccessible(node).toStdString() << " \"" << name.toStdString() << "\"";
            if (node->role() == QAccessible::ScrollBar) {
                ++scrollBars;
                EXPECT_FALSE(name.trimmed().isEmpty())
                    << "unnamed scroll bar " << test::describeAccessible(node).toStdString();
            }
        });
        return scrollBars;
    };
    check("home");
    EXPECT_EQ(test::accessibleName(test::accessibleOf(find("create-group"))), QStringLiteral("创建群聊"));
    openSettings();
    EXPECT_GT(check("settings"), 0); // the page is longer than the window
}

// The chat's connection strip: a button for the keyboard and for a screen reader, opening the
// connection report.
class ConnectionStripViewTest : public test::ChatPageFixture {
protected:
    test::AccessibilityOn accessibility;

    QQuickItem* find(const char* key) const { return test::findItem(*view, QString::fromLatin1(key)); }
    bool reportShown() const { return test::itemShown(*view, QStringLiteral("diagnostics-sheet-content")); }
    void closeReport() {
        QTest::keyClick(view.get(), Qt::Key_Escape);
        ASSERT_TRUE(test::waitForView([this] { return !reportShown(); }));
    }
};

TEST_F(ConnectionStripViewTest, TheStripOpensTheReportByKeyAndByItsAction) {
    QQuickItem* strip = find("chat-strip");
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->property("focusPolicy").toInt() & Qt::TabFocus);
    for (const Qt::Key pressed : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(QTest::toString(pressed));
        strip->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(test::waitForView([&] { return strip->hasActiveFocus(); }));
        QTest::keyClick(view.get(), pressed, pressed == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_TRUE(test::waitForView([this] { return reportShown(); }));
        closeReport();
    }
    QAccessibleInterface* node = test::accessibleOf(strip);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    ASSERT_NE(node->actionInterface(), nullptr);
    ASSERT_TRUE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(test::waitForView([this] { return reportShown(); }));
}

// Every button of the chat page, its messages, its menu and its sheets carries out the press
// action a screen reader takes, as its click does.
class ChatButtonsViewTest : public test::ChatPageFixture {
protected:
    test::AccessibilityOn accessibility;

    QQuickItem* find(const QString& key) const { return test::findItem(*view, key); }
    QQuickItem* waitForButton(const QString& key) const {
        QQuickItem* found = nullptr;
        test::waitForView([&] { return (found = find(key)) != nullptr && found->isEnabled(); });
        return found;
    }
    // What a click on the button does, without a pointer.
    void click(const QString& key) {
        QQuickItem* button = waitForButton(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
    // A voice message of this device, through the composer.
    void sendVoice() {
        QMetaObject::invokeMethod(page, "recordVoice");
        click(QStringLiteral("voice-record"));
        ASSERT_NE(waitForButton(QStringLiteral("voice-stop")), nullptr);
        voice.speak();
        click(QStringLiteral("voice-stop"));
        click(QStringLiteral("voice-preview"));
        click(QStringLiteral("voice-send"));
        ASSERT_TRUE(test::waitForView([this] { return find(QStringLiteral("voice-composer")) == nullptr; }));
    }
    // The composer's recorded face: listen, record again, send.
    void recordedVoice() {
        QMetaObject::invokeMethod(page, "recordVoice");
        click(QStringLiteral("voice-record"));
        ASSERT_NE(waitForButton(QStringLiteral("voice-stop")), nullptr);
        voice.speak();
        click(QStringLiteral("voice-stop"));
        ASSERT_NE(waitForButton(QStringLiteral("voice-preview")), nullptr);
    }
    // Back to the page with nothing open, a text to send and a reaction under the first message.
    void rest() {
        ASSERT_TRUE(test::closePopups(*view));
        find(QStringLiteral("chat-composer"))->setProperty("text", QStringLiteral("你好"));
        if (!chat->messages.empty() && chat->messages[0].reactions.empty()) {
            chat->messages[0].reactions = {{"\U0001F44D", 1, false}};
            announceHandEdits();
        }
        test::drainEvents();
    }
};

TEST_F(ChatButtonsViewTest, EveryButtonCarriesOutItsPressAction) {
    const std::string text = receive("一起吃饭吗");
    sendVoice();
    ASSERT_FALSE(HasFatalFailure());
    const auto rest = [this] { this->rest(); };
    struct Screen {
        const char* name;
        std::function<void()> open;
        QStringList buttons; // among those pressed
    };
    const QString message = QString::fromStdString(text);
    const QString voiceId = QString::fromStdString(chat->messages.back().envelope.messageId);
    const Screen screens[] = {
        {"page and messages",
         {},
         {QStringLiteral("chat-send"), QStringLiteral("chat-menu"), QStringLiteral("copy-message-") + message,
          QStringLiteral("voice-play-") + voiceId}},
        {"menu", [this] { click(QStringLiteral("chat-menu")); }, {QStringLiteral("chat-menu-network")}},
        {"voice composer",
         [this] { QMetaObject::invokeMethod(page, "recordVoice"); },
         {QStringLiteral("voice-record"), QStringLiteral("voice-cancel")}},
        {"recorded voice",
         [this] { recordedVoice(); },
         {QStringLiteral("voice-preview"), QStringLiteral("voice-rerecord")}},
        {"group key",
         [this] { QMetaObject::invokeMethod(page, "updateGroupKey"); },
         {QStringLiteral("chat-rekey-cancel")}},
        {"reactions",
         [this, message] { QMetaObject::invokeMethod(page, "openReactions", Q_ARG(QVariant, message)); },
         {QStringLiteral("reaction-close")}},
        {"all reactions",
         [this, message] {
             QMetaObject::invokeMethod(page, "openReactions", Q_ARG(QVariant, message));
             click(QStringLiteral("reaction-more"));
             ASSERT_NE(waitForButton(QStringLiteral("reaction-category-all")), nullptr);
         },
         {QStringLiteral("reaction-category-all")}},
    };
    for (const Screen& screen : screens) {
        const QSet<QString> pressed = test::pressEveryButton(*view, screen.name, screen.open, rest);
        EXPECT_FALSE(pressed.isEmpty()) << screen.name;
        for (const QString& button : screen.buttons) {
            EXPECT_TRUE(pressed.contains(button))
                << screen.name << ": " << button.toStdString() << " not among "
                << QStringList(pressed.values()).join(u',').toStdString();
        }
    }
}

} // namespace
} // namespace lumaret
