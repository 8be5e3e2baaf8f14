#include "ui/home_page_model.h"
#include "ui/join_page_model.h"
#include "ui/settings_page_model.h"
#include "ui/shown_text.h"
#include "ui/theme_model.h"

#include "long_texts.h"
#include "page_model_fixture.h"
#include "root_view_fixture.h"
#include "view_text_checks.h"

#include "core/async/timer_factory.h"

#include <QFile>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

namespace lumaret {
namespace {

using test::waitWithDeletes;

// The real root view on the fakes of PageModelFixture, driven through its items' keys.
class ScreensViewTest : public test::RootViewFixture {
protected:
    QObject* findObject(const char* key) const { return find(key); }

    // The chat page is another screen's: a page with the same properties stands in for it.
    QUrl standInChatPage() const {
        const QString path = directory.filePath(QStringLiteral("ChatStandIn.qml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "cannot write " << path.toStdString();
        }
        file.write("import QtQuick.Controls\n"
                   "Page { id: page; objectName: \"chat-stand-in\"; property var root; property var theme\n"
                   "  Button { objectName: \"stand-in-back\"; text: \"back\"; onClicked: "
                   "page.StackView.view.pop() } }\n");
        return QUrl::fromLocalFile(path);
    }

    // The popup (dialog, sheet) an item of its content belongs to; its item's object parent.
    static QObject* popupOf(QQuickItem* item) {
        for (QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
            if (up->parent() != nullptr && up->parent()->inherits("QQuickPopup")) {
                return up->parent();
            }
        }
        return nullptr;
    }

    // The main face with participation blocked and the local history chosen (no policy here).
    void showMainFace() {
        configure();
        controller->viewLocalHistory();
        ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list"); }));
    }
};

TEST_F(ScreensViewTest, PullToRefreshWaitsForTheReconnectPass) {
    showMainFace();
    bool passEnded = false;
    retry = [this, &passEnded]() -> QCoro::Task<> {
        co_await sleep(*timers, 3000);
        passEnded = true;
    };
    QQuickItem* list = find("home-list");
    const QPoint start(400, 200);
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, start);
    for (int dy = 20; dy <= 300; dy += 20) {
        QTest::mouseMove(view.get(), start + QPoint(0, dy), 16);
    }
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, start + QPoint(0, 300), 16);
    ASSERT_TRUE(waitWithDeletes([this] { return shown("refresh-indicator"); }))
        << list->property("verticalOvershoot").toReal();
    timers->advance(2999);
    test::drainEvents();
    EXPECT_TRUE(shown("refresh-indicator"));
    EXPECT_FALSE(passEnded);
    timers->advance(1);
    EXPECT_TRUE(waitWithDeletes([this] { return !shown("refresh-indicator"); }));
    EXPECT_TRUE(passEnded);
}

TEST_F(ScreensViewTest, ReadOnlyHistoryDisablesJoinAndCreateButTilesStillOpen) {
    showMainFace();
    const Group group = addGroup("g1", "读书会", "someone");
    EXPECT_TRUE(shown("read-only-card"));
    EXPECT_TRUE(shown("show-participation-gate"));
    EXPECT_FALSE(find("join-group")->isEnabled());
    EXPECT_FALSE(find("create-group")->isEnabled());
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    EXPECT_FALSE(shown("groups-empty"));

    QQuickItem* home = find("home-page");
    home->setProperty("chatPageUrl", standInChatPage());
    click(find("group-tile-0"));
    ASSERT_TRUE(waitWithDeletes([this] { return findObject("chat-stand-in") != nullptr; }));
    ASSERT_TRUE(controller->activeGroup);

    // Back: the page closes and so does the group.
    click(find("stand-in-back"));
    EXPECT_TRUE(waitWithDeletes([this] { return !controller->activeGroup; }));
    (void)group;
}

TEST_F(ScreensViewTest, TheRealChatPageLeadsBackHomeAndClosesItsGroup) {
    showMainFace();
    addGroup("g1", "读书会", "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    click(find("group-tile-0"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-back"); }));
    ASSERT_TRUE(controller->activeGroup);

    // The page that was left is gone with its model and the model's rows.
    QPointer<QObject> page = findObject("chat-page");
    ASSERT_NE(page, nullptr);
    QPointer<QObject> screen = page->property("screen").value<QObject*>();
    ASSERT_NE(screen, nullptr);
    QPointer<QObject> rows = screen->property("messages").value<QObject*>();
    ASSERT_NE(rows, nullptr);

    click(find("chat-back"));
    EXPECT_TRUE(waitWithDeletes([this] { return !controller->activeGroup && shown("home-list"); }));
    EXPECT_TRUE(waitWithDeletes([&] { return page.isNull() && screen.isNull() && rows.isNull(); }))
        << "page " << !page.isNull() << ", model " << !screen.isNull() << ", rows " << !rows.isNull();
}

// VmRSS's anonymous part: the heap, not the libraries and fonts mapped from files.
long residentAnonymousKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:")) {
            return line.mid(8).trimmed().split(' ').front().toLong();
        }
    }
    return -1;
}

TEST_F(ScreensViewTest, LeavingABigChatHandsItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    showMainFace();
    addGroup("g1", "读书会", "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    click(find("group-tile-0"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-back"); }));
    test::drainEvents();
    const long before = residentAnonymousKiB();

    // 20,000 messages of 1 KiB each in the controller and in the page's rows.
    constexpr int kMessages = 20000;
    for (int i = 0; i < kMessages; ++i) {
        ChatMessage message;
        message.envelope.messageId = "m-" + std::to_string(i);
        message.envelope.senderId = "someone";
        message.text = std::string(1024, static_cast<char>('a' + i % 26));
        message.state = "stored";
        controller->messages.push_back(std::move(message));
    }
    Q_EMIT controller->changed(ChatController::kAllChanges);
    test::drainEvents();
    const long filled = residentAnonymousKiB();
    ASSERT_GT(filled - before, 30 * 1024) << "the chat did not take the memory this test frees";

    click(find("chat-back"));
    ASSERT_TRUE(waitWithDeletes([this] { return !controller->activeGroup && shown("home-list"); }));
    EXPECT_TRUE(
        waitWithDeletes([&] { return residentAnonymousKiB() - before < (filled - before) / 4; }, 30000))
        << "before " << before << " KiB, with the chat " << filled << " KiB, after leaving it "
        << residentAnonymousKiB() << " KiB";
}

// Opening a group waits for its key in the keychain, as on a desktop whose keyring answers over
// D-Bus: both clicks of a double-click land on the tile before the first opening has ended.
class SlowKeyringViewTest : public ScreensViewTest {
protected:
    void SetUp() override {
        keychain = std::make_shared<test::HeldGroupKeys>(*timers);
        ScreensViewTest::SetUp();
    }
};

// Clicks on a tile while its group is opening open one chat page, and Back leads home with the
// group closed.
TEST_F(SlowKeyringViewTest, ClicksWhileAGroupOpensOpenOneChatPage) {
    showMainFace();
    addGroup("g1", "读书会", "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    QQuickItem* tile = find("group-tile-0");
    const QPoint at = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint();
    // A double-click, and one more click a moment later while nothing seems to happen yet.
    QTest::mouseDClick(view.get(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, at,
                      2 * QGuiApplication::styleHints()->mouseDoubleClickInterval());
    test::drainEvents();
    timers->advance(1000); // the keyring answers
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-back") && test::navigatorSettled(*view); }));
    test::drainEvents();
    QQuickItem* navigator = find("navigator");
    EXPECT_EQ(navigator->property("depth").toInt(), 2);

    click(find("chat-back"));
    EXPECT_TRUE(waitWithDeletes([&] {
        return !controller->activeGroup && shown("home-list") && navigator->property("depth").toInt() == 1;
    }));
}

// The program's one control style draws the stock controls from the palette: a menu of the chat
// page on the high container colour, a tool tip neutral, never a light default look on black.
TEST_F(ScreensViewTest, MenusAndToolTipsFollowThePalette) {
    showMainFace();
    auto* model = appRoot->property("model").value<AppRootModel*>();
    addGroup("g1", "读书会", "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    for (const AppPalette palette : {AppPalette::black, AppPalette::warm}) {
        SCOPED_TRACE(palette == AppPalette::warm ? "warm" : "black");
        test::runTask(model->appearance().select(palette));
        timers->advance(ThemeModel::kTransitionMs);
        test::drainEvents();
        const QColor container = model->theme()->surfaceContainerHigh();

        // The settings button's tool tip: grey, whatever the palette (no yellow note).
        ASSERT_TRUE(waitWithDeletes([this] { return test::navigatorSettled(*view); }));
        QQuickItem* settings = find("open-settings");
        ASSERT_NE(settings, nullptr);
        const QPoint over =
            settings->mapToScene(QPointF(settings->width() / 2, settings->height() / 2)).toPoint();
        // The offscreen platform asks for no hover effects; a desktop pointer hovers.
        settings->setProperty("hoverEnabled", true);
        QTest::mouseMove(view.get(), over - QPoint(30, 30));
        QTest::mouseMove(view.get(), over);
        QQuickItem* tip = nullptr;
        ASSERT_TRUE(waitWithDeletes([&] { return settings->property("hovered").toBool(); }));
        ASSERT_TRUE(waitWithDeletes([&] {
            tip = test::findPopupItem(*view, "QQuickToolTip");
            return tip != nullptr && tip->isVisible() && tip->opacity() == 1.0;
        }));
        const QImage shownTip = view->grabWindow();
        const QPointF tipEdge = tip->mapToScene(QPointF(3, tip->height() / 2));
        const QColor tipColour = shownTip.pixelColor(tipEdge.toPoint());
        EXPECT_LT(std::abs(tipColour.red() - tipColour.blue()), 12) << qPrintable(tipColour.name());
        EXPECT_LT(tipColour.lightnessF(), 0.5) << qPrintable(tipColour.name());
        QTest::mouseMove(view.get(), QPoint(5, view->height() - 5));

        click(find("group-tile-0"));
        ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-menu"); }));
        click(find("chat-menu"));
        QQuickItem* entry = nullptr;
        ASSERT_TRUE(waitWithDeletes([&] {
            entry = find("chat-menu-network");
            QQuickItem* menu = test::findPopupItem(*view, "QQuickMenu");
            return entry != nullptr && entry->isVisible() && menu != nullptr && menu->opacity() == 1.0;
        }));
        const QPointF beside = entry->mapToScene(QPointF(4, entry->height() / 2));
        const QRgb besideColour = view->grabWindow().pixel(beside.toPoint());
        EXPECT_TRUE(test::nearColour(besideColour, container.rgb()))
            << std::hex << besideColour << " for " << container.rgb();
        QTest::keyClick(view.get(), Qt::Key_Escape);
        ASSERT_TRUE(waitWithDeletes([this] { return !shown("chat-menu-network"); }));
        click(find("chat-back"));
        ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list"); }));
    }
}

TEST_F(ScreensViewTest, TheGateDiscardsAnOpenChatPageWithoutClosingItsGroup) {
    showMainFace();
    addGroup("g1", "读书会", "someone");
    find("home-page")->setProperty("chatPageUrl", standInChatPage());
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-0"); }));
    click(find("group-tile-0"));
    ASSERT_TRUE(waitWithDeletes([this] { return findObject("chat-stand-in") != nullptr; }));
    QPointer<QObject> chat = findObject("chat-stand-in");

    controller->showParticipationGate();
    ASSERT_TRUE(waitWithDeletes([this] { return find("upgrade-gate") != nullptr; }));
    EXPECT_TRUE(waitWithDeletes([&] { return chat.isNull(); }));
    test::drainEvents();
    EXPECT_TRUE(controller->activeGroup); // discarded, not closed with a result

    // Leaving the gate again starts at a fresh home page.
    controller->viewLocalHistory();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list"); }));
    EXPECT_EQ(findObject("chat-stand-in"), nullptr);
}

TEST_F(ScreensViewTest, JoinShowsThePreviewAndAsksBeforeAnotherService) {
    showMainFace();
    QMetaObject::invokeMethod(find("home-page"), "join"); // its button is off in read-only history
    ASSERT_TRUE(waitWithDeletes([this] { return shown("join-page"); }));
    QQuickItem* code = find("invite-code");
    code->setProperty("text", QString::fromStdString(inviteCode("https://other.example", "周末出走计划")));
    click(find("join-confirm"));

    ASSERT_TRUE(waitWithDeletes([this] { return shown("other-server-text"); }));
    EXPECT_TRUE(shown("invite-preview"));
    EXPECT_EQ(find("preview-name")->property("text").toString(), QStringLiteral("周末出走计划"));
    EXPECT_EQ(find("preview-server")->property("text").toString(), QStringLiteral("https://other.example"));
    EXPECT_EQ(find("join-confirm")->property("text").toString(), QStringLiteral("正在加入…"));
    EXPECT_TRUE(find("other-server-text")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("https://other.example")));

    click(find("other-server-settings"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page"); }));
    QQuickItem* settings = find("settings-page");
    QQuickItem* server = test::findItem(settings, QStringLiteral("server-field"));
    QQuickItem* accessCode = test::findItem(settings, QStringLiteral("code-field"));
    EXPECT_EQ(server->property("text").toString(), QStringLiteral("https://other.example"));
    EXPECT_EQ(accessCode->property("text").toString(), QString());
    EXPECT_TRUE(test::findItem(settings, QStringLiteral("device-sections"))->isVisible());

    // Back without saving: the join ends and nothing was joined.
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("other-server-text"); })); // its modal layer gone
    click(test::findItem(settings, QStringLiteral("back-button")));
    ASSERT_TRUE(
        waitWithDeletes([this] { return find("settings-page") == nullptr || !shown("settings-page"); }));
    EXPECT_TRUE(waitWithDeletes([this] {
        return find("join-confirm")->property("text").toString() == QStringLiteral("验证并加入");
    }));
    EXPECT_TRUE(controller->groups.empty());
}

// The code field shows two lines when empty, grows to four, and scrolls a longer code so that
// the caret at its end stays in view.
TEST_F(ScreensViewTest, TheInvitationCodeFieldShowsTwoToFourLinesAndScrolls) {
    showMainFace();
    QMetaObject::invokeMethod(find("home-page"), "join");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("join-page") && test::navigatorSettled(*view); }));
    QQuickItem* code = find("invite-code");
    ASSERT_NE(code, nullptr);
    // The field's frame: the nearest scrolling area around the text.
    QQuickItem* frame = code->parentItem();
    while (frame != nullptr && !frame->inherits("QQuickFlickable")) {
        frame = frame->parentItem();
    }
    ASSERT_NE(frame, nullptr);
    const auto lines = [&] { return code->property("lineCount").toInt(); };
    // The text is laid out first, the page's layout on a later frame.
    const auto settle = [&](int expectedLines, qreal before) {
        return waitWithDeletes([&] { return lines() == expectedLines && frame->height() != before; });
    };

    ASSERT_TRUE(waitWithDeletes([&] { return lines() == 1 && frame->height() > 0; }));
    const qreal empty = frame->height();
    code->setProperty("text", QStringLiteral("一行\n两行\n三行"));
    ASSERT_TRUE(settle(3, empty));
    const qreal three = frame->height();
    QString longCode;
    for (int line = 0; line < 12; ++line) {
        longCode += QStringLiteral("第%1行\n").arg(line);
    }
    code->setProperty("text", longCode);
    ASSERT_TRUE(settle(13, three));
    code->setProperty("cursorPosition", longCode.size());
    const qreal full = frame->height();

    const qreal line = (full - empty) / 2; // four lines less two
    EXPECT_GT(line, 10);
    EXPECT_NEAR(three - empty, line, 2);
    EXPECT_LT(full, frame->property("contentHeight").toReal());
    EXPECT_TRUE(waitWithDeletes([&] { return frame->property("atYEnd").toBool(); }));
}

TEST_F(ScreensViewTest, CreateDialogCancelCreatesNothingAndABlankNameShowsTheError) {
    showMainFace();
    auto* model = appRoot->property("model").value<AppRootModel*>();
    QMetaObject::invokeMethod(find("home-page"), "create"); // its button is off in read-only history
    ASSERT_TRUE(waitWithDeletes([this] { return shown("create-cancel"); }));
    EXPECT_EQ(find("group-name-field")->property("maximumLength").toInt(), 60);
    // Sized by the window, not by the size-less place the home page declares it in.
    EXPECT_GE(find("group-name-field")->width(), 300);
    click(find("create-cancel"));
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("create-cancel"); }));
    test::drainEvents();
    EXPECT_FALSE(model->snackBar()->showing());

    QMetaObject::invokeMethod(find("home-page"), "create");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("create-confirm"); }));
    click(find("create-confirm"));
    EXPECT_TRUE(waitWithDeletes([&] { return model->snackBar()->showing(); }));
    EXPECT_NE(model->snackBar()->text(), kGenericFailure);
    EXPECT_TRUE(controller->groups.empty());
}

// Enter creates a valid name; a click beside the dialog keeps a typed name and closes the dialog
// only while nothing is typed. A pasted emoji that does not fit leaves no half of it behind.
TEST_F(ScreensViewTest, CreateDialogEnterCreatesAndAClickOutsideKeepsATypedName) {
    showMainFace();
    auto* model = appRoot->property("model").value<AppRootModel*>();
    const QPoint beside(6, 6);
    const auto openDialog = [this] {
        QMetaObject::invokeMethod(find("home-page"), "create"); // its button is off in read-only history
        EXPECT_TRUE(waitWithDeletes([this] { return shown("create-confirm"); }));
    };

    // Nothing typed: a click beside the dialog closes it.
    openDialog();
    auto* input = find("group-name-field")->property("input").value<QQuickItem*>();
    ASSERT_TRUE(waitWithDeletes([&] { return input->hasActiveFocus(); })); // opened
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, beside);
    ASSERT_TRUE(waitWithDeletes([this] { return !shown("group-name-field"); }));

    openDialog();
    ASSERT_TRUE(waitWithDeletes([&] { return input->hasActiveFocus(); }));
    const auto commit = [&](const QString& text) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(input, &event);
    };
    commit(QStringLiteral("a").repeated(59));
    commit(QStringLiteral("😀"));
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("a").repeated(59));

    // A click beside the dialog: the typed name stays. A press outside closes a popup during the
    // press itself, so the dialog must still be fully open right after the click (a closing one
    // stays visible through its exit fade and would keep its text until then).
    QObject* dialog = popupOf(input);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitWithDeletes([&] { return dialog->property("opened").toBool(); })); // its entry ended
    QSignalSpy closing(dialog, SIGNAL(aboutToHide()));
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, beside);
    ASSERT_EQ(closing.size(), 0) << "the click outside started to close the dialog";
    EXPECT_TRUE(dialog->property("opened").toBool());
    test::drainEvents();
    EXPECT_EQ(closing.size(), 0);
    EXPECT_TRUE(shown("create-confirm"));
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("a").repeated(59));

    // Enter with blanks only creates nothing and keeps the dialog.
    input->setProperty("text", QStringLiteral("   "));
    QTest::keyClick(view.get(), Qt::Key_Return);
    test::drainEvents();
    EXPECT_TRUE(shown("create-confirm"));
    EXPECT_FALSE(model->snackBar()->showing());

    // Enter with a name creates it: the controller's answer (no participation here) shows.
    input->setProperty("text", QStringLiteral("周末出走计划"));
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(waitWithDeletes([this] { return !shown("create-confirm"); }));
    EXPECT_TRUE(waitWithDeletes([&] { return model->snackBar()->showing(); }));
}

TEST_F(ScreensViewTest, SettingsChangeThePaletteAndOpenTheLicences) {
    showMainFace();
    auto* model = appRoot->property("model").value<AppRootModel*>();
    click(find("open-settings"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page"); }));
    EXPECT_TRUE(shown("device-sections"));
    EXPECT_FALSE(shown("first-run-intro"));
    EXPECT_EQ(find("palette-segments")->property("current").toInt(), 0);
    EXPECT_EQ(find("rotation-segments")->property("current").toInt(), 0); // no state: 1 条

    click(find("palette-black"));
    ASSERT_TRUE(waitWithDeletes([&] { return model->darkPalette(); }));
    EXPECT_EQ(keychain->text(secure_names::kAppearance), "black");
    EXPECT_EQ(find("palette-segments")->property("current").toInt(), 1);

    click(find("open-licenses"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("license-page"); }));
    const QVariantList entries = [this] {
        QVariantList rows;
        QObject* list = find("license-page")->findChild<QObject*>(QStringLiteral("license-list"));
        EXPECT_NE(list, nullptr);
        if (list != nullptr) {
            QMetaObject::invokeMethod(list, "entries", Q_RETURN_ARG(QVariantList, rows));
        }
        return rows;
    }();
    ASSERT_EQ(entries.size(), 6); // the five emoji licences, then Qt's own
    EXPECT_EQ(entries[0].toMap()["packages"].toString(), QStringLiteral("Twemoji graphics — CC BY 4.0"));
    EXPECT_TRUE(entries[5].toMap()["packages"].toString().startsWith(QStringLiteral("Qt ")));
    for (const QVariant& entry : entries) {
        EXPECT_FALSE(entry.toMap()["failed"].toBool()) << entry.toMap()["packages"].toString().toStdString();
    }
}

// What a segment shows: its visible texts and the names of its visible interface icons.
struct SegmentFace {
    QStringList texts;
    QStringList icons;
};
SegmentFace faceOf(QQuickItem* item) {
    SegmentFace face;
    if (item == nullptr || !item->isVisible()) {
        return face;
    }
    if (item->inherits("QQuickText")) {
        face.texts << item->property("text").toString();
    }
    // An interface icon: the tinted SVG item (AppIcon).
    if (item->property("tint").isValid() && item->property("name").isValid()) {
        face.icons << item->property("name").toString();
    }
    for (QQuickItem* child : item->childItems()) {
        const SegmentFace inner = faceOf(child);
        face.texts << inner.texts;
        face.icons << inner.icons;
    }
    return face;
}

// The segments mark the choice and the palettes with tinted vector icons, not with text symbols
// whose look the font decides; the chosen segment's check takes the place of its own icon.
TEST_F(ScreensViewTest, SegmentsShowVectorIconsNotTextSymbols) {
    showMainFace();
    auto* model = appRoot->property("model").value<AppRootModel*>();
    click(find("open-settings"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page"); }));
    struct Case {
        const char* key;
        const char* text;
        QStringList icons;
    };
    auto check = [this](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            const SegmentFace face = faceOf(find(c.key));
            EXPECT_EQ(face.texts.join(u'|').toStdString(), c.text);
            EXPECT_EQ(face.icons.join(u'|').toStdString(), c.icons.join(u'|').toStdString());
        }
    };
    check({{"palette-warm", "米白", {QStringLiteral("check")}},
           {"palette-black", "纯黑", {QStringLiteral("moon")}},
           {"rotation-1", "1 条", {QStringLiteral("check")}},
           {"rotation-10", "10 条", {}}});
    click(find("palette-black"));
    ASSERT_TRUE(waitWithDeletes([&] { return model->darkPalette(); }));
    check({{"palette-warm", "米白", {QStringLiteral("sun")}},
           {"palette-black", "纯黑", {QStringLiteral("check")}}});
}

TEST_F(ScreensViewTest, WelcomeLeadsToTheFirstRunSettings) {
    ASSERT_TRUE(waitWithDeletes([this] { return shown("welcome-setup"); }));
    click(find("welcome-setup"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page"); }));
    EXPECT_TRUE(shown("first-run-intro"));
    EXPECT_FALSE(find("device-sections")->isVisible());
    EXPECT_FALSE(shown("invite-settings-note"));
}

// An installation that is not set up is sent from the join page to the settings first: the page
// says why, and names the invitation's service.
TEST_F(ScreensViewTest, AnInvitationOnAFreshInstallationSaysWhyTheSettingsComeFirst) {
    ASSERT_TRUE(waitWithDeletes([this] { return shown("welcome-join"); }));
    click(find("welcome-join"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("join-page"); }));
    find("invite-code")
        ->setProperty("text", QString::fromStdString(inviteCode("https://other.example", "周末出走计划")));
    click(find("join-confirm"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page") && shown("first-run-intro"); }));
    ASSERT_TRUE(shown("invite-settings-note"));
    EXPECT_TRUE(find("invite-settings-note")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("https://other.example")));
}

// A service that cannot be reached never leads to the download page: the save keeps the settings
// open with its message, and one action goes back to the build's own service, from the settings
// and from the gate alike.
class UnreachableServiceViewTest : public ScreensViewTest {
protected:
    // Nothing listens on these loopback ports: connections are refused at once.
    const std::string ownService = "https://127.0.0.1:9";
    const QString otherService = QStringLiteral("https://127.0.0.1:7");
    void SetUp() override {
        builtIn = DefaultConnection(ownService, "AAAAAAAAAAAAAAAAAAAAAAAA");
        ScreensViewTest::SetUp();
    }
    SettingsPageModel* settings() const {
        return find("settings-page")->property("model").value<SettingsPageModel*>();
    }
    void openSettingsFromLocalHistory() {
        click(find("view-local-history"));
        ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list"); }));
        click(find("open-settings"));
        ASSERT_TRUE(
            waitWithDeletes([this] { return shown("settings-page") && test::navigatorSettled(*view); }));
    }
    void saveAndWait() {
        click(find("save-connect"));
        ASSERT_TRUE(waitWithDeletes([this] { return settings()->saving(); }));
        ASSERT_TRUE(waitWithDeletes([this] { return !settings()->saving(); }, 30000));
        test::drainEvents();
    }
};

TEST_F(UnreachableServiceViewTest, ASaveThatDidNotConnectStaysAndTheOwnServiceIsOneActionAway) {
    // The own service cannot be reached either: the gate offers a re-check, never an update, and
    // no way back to where the installation already is.
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate") && shown("retry-upgrade-check"); }));
    for (const char* key : {"open-update-url", "copy-update-url", "update-url", "use-default-service"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(shown(key));
    }
    openSettingsFromLocalHistory();
    EXPECT_FALSE(shown("use-default-service")); // the field holds the own service
    settings()->addressChanged(otherService);
    ASSERT_TRUE(waitWithDeletes([this] { return shown("use-default-service"); }));

    saveAndWait();
    EXPECT_EQ(controller->server, otherService.toStdString());
    EXPECT_FALSE(controller->online);
    EXPECT_TRUE(shown("settings-page"));
    EXPECT_EQ(find("upgrade-gate"), nullptr);
    EXPECT_TRUE(appRoot->property("model").value<AppRootModel*>()->snackBar()->showing());

    // Back on the gate (straight away, or from the read-only home), now with the way back to the
    // own service.
    click(test::findItem(find("settings-page"), QStringLiteral("back-button")));
    ASSERT_TRUE(
        waitWithDeletes([this] { return shown("upgrade-gate") || shown("show-participation-gate"); }));
    if (!shown("upgrade-gate")) {
        controller->showParticipationGate(); // what "返回更新与验证页面" runs
    }
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate") && shown("use-default-service"); }));
    EXPECT_FALSE(shown("open-update-url"));
    EXPECT_FALSE(shown("copy-update-url"));
    click(find("use-default-service"));
    EXPECT_TRUE(waitWithDeletes([this] { return controller->server == ownService; }, 30000));
}

// A build whose own service asks for no access code (the development build) offers the way back
// to it all the same.
class UnreachableServiceWithoutCodeViewTest : public UnreachableServiceViewTest {
protected:
    void SetUp() override {
        builtIn = DefaultConnection(ownService, "");
        ScreensViewTest::SetUp();
    }
};

TEST_F(UnreachableServiceWithoutCodeViewTest, TheGateGoesBackToTheOwnServiceInOneAction) {
    configure(otherService.toStdString());
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate"); }));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("use-default-service"); }));
    click(find("use-default-service"));
    EXPECT_TRUE(waitWithDeletes([this] { return controller->server == ownService; }, 30000));
}

TEST_F(UnreachableServiceViewTest, TheSettingsGoBackToTheOwnServiceInOneAction) {
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate"); }));
    openSettingsFromLocalHistory();
    settings()->addressChanged(otherService);
    settings()->setCode(QStringLiteral("其他服务的接入码"));
    saveAndWait();
    ASSERT_TRUE(shown("use-default-service"));

    click(find("use-default-service"));
    EXPECT_TRUE(
        waitWithDeletes([this] { return controller->server == ownService && !settings()->saving(); }, 30000));
    EXPECT_EQ(find("server-field")->property("text").toString(), QString::fromStdString(ownService));
    EXPECT_EQ(find("code-field")->property("text").toString(), QString());
    EXPECT_TRUE(shown("settings-page"));
    EXPECT_FALSE(shown("use-default-service"));
}

// Texts that members, invitations and the service control are shown as they are (cut to their
// bounds): as plain text, never as markup that fetches (the listener on loopback sees no
// connection), links or styles.
class HostileTextViewTest : public ScreensViewTest {
protected:
    test::LoopbackListener listener;

    QString hostile(const char* field) const {
        return test::hostileMarkup(listener, QString::fromLatin1(field));
    }
    std::string hostileStd(const char* field) const { return hostile(field).toStdString(); }
    // What a view shows of a hostile text with a bound.
    QString hostileShown(const char* field, qsizetype limit) const {
        return shownText(hostile(field), limit);
    }

    QQuickItem* within(const char* key, const char* part) const {
        QQuickItem* item = find(key);
        return item != nullptr ? test::findItem(item, QString::fromLatin1(part)) : nullptr;
    }

    void expectTextsPlain(const char* where) {
        SCOPED_TRACE(where);
        EXPECT_TRUE(test::allTextsPlain(*view));
    }
    void expectNothingFetched(const char* where) {
        SCOPED_TRACE(where);
        EXPECT_TRUE(test::nothingFetched(*view->engine(), listener, refused));
    }

    void SetUp() override {
        ScreensViewTest::SetUp();
        ASSERT_TRUE(listener.listening());
        refused = refusedViewRequests();
    }

    int refused = 0; // the views' refused requests counted so far
};

TEST_F(HostileTextViewTest, HomeTilesTheChatAndTheSnackBarShowNamesAndMessagesLiterally) {
    showMainFace();
    const QString longName = test::hostileLongText(listener, QStringLiteral("long-group-name"));
    controller->displayName = hostileStd("display-name");
    controller->notice = hostileStd("notice");
    addGroup("g1", hostileStd("group-name"), "someone");
    addGroup("g2", longName.toStdString(), "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-1"); }));

    EXPECT_TRUE(
        test::showsLiterally(find("identity-name"), hostileShown("display-name", kShownTemporaryIdUnits)));
    EXPECT_TRUE(test::showsLiterally(within("connection-notice", "info-card-body"), hostile("notice")));
    QStringList tileNames;
    for (const char* tile : {"group-tile-0", "group-tile-1"}) {
        QQuickItem* name = within(tile, "group-name");
        ASSERT_NE(name, nullptr) << tile;
        EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText) << tile;
        tileNames.push_back(name->property("text").toString());
    }
    tileNames.sort();
    QStringList expectedNames{hostileShown("group-name", kShownGroupNameUnits),
                              shownText(longName, kShownGroupNameUnits)};
    expectedNames.sort();
    EXPECT_EQ(tileNames, expectedNames);
    auto* model = appRoot->property("model").value<AppRootModel*>();
    model->snackBar()->showText(hostile("snack-bar"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("snack-bar"); }));
    EXPECT_TRUE(test::showsLiterally(find("snack-bar-text"), hostile("snack-bar")));
    expectTextsPlain("home");
    expectNothingFetched("home");

    // The chat of the first group: its title, a sender's name, message texts (one with colour
    // emoji) and the service's notice.
    const bool firstIsMarkup = within("group-tile-0", "group-name")->property("text").toString() ==
                               hostileShown("group-name", kShownGroupNameUnits);
    click(find(firstIsMarkup ? "group-tile-0" : "group-tile-1"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("chat-back"); }));
    const QString emojiText = QStringLiteral("☀️ ") + hostile("emoji-body");
    const std::pair<const char*, QString> bodies[] = {
        {"m-markup", hostile("body")},
        {"m-long", test::hostileLongText(listener, QStringLiteral("long-body"))},
        {"m-emoji", emojiText},
    };
    for (const auto& [id, body] : bodies) {
        ChatMessage message;
        message.envelope.messageId = id;
        message.envelope.senderId = "someone";
        message.senderName = hostileStd("sender");
        message.text = body.toStdString();
        message.state = "stored";
        controller->messages.push_back(std::move(message));
    }
    controller->notice = hostileStd("chat-notice");
    Q_EMIT controller->changed(ChatController::kAllChanges);
    ASSERT_TRUE(waitWithDeletes([this] { return find("message-text-m-markup") != nullptr; }));
    EXPECT_TRUE(test::showsLiterally(find("chat-title"), hostileShown("group-name", kShownGroupNameUnits)));
    EXPECT_TRUE(test::showsLiterally(find("chat-status-text"), hostile("chat-notice")));
    // Each message in turn at the top of the list (the long one fills more than the window).
    QQuickItem* list = find("chat-messages");
    for (int row = 0; row < 3; ++row) {
        const auto& [id, body] = bodies[row];
        SCOPED_TRACE(id);
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 0)); // Beginning
        const std::string key = std::string("message-text-") + id;
        ASSERT_TRUE(waitWithDeletes([&] { return find(key.c_str()) != nullptr; }));
        EXPECT_TRUE(test::showsLiterally(find(("message-id-" + std::string(id)).c_str()),
                                         hostileShown("sender", kShownTemporaryIdUnits)));
        EXPECT_TRUE(test::showsLiterally(find(key.c_str()), body));
        expectTextsPlain("chat");
    }
    expectNothingFetched("chat");
}

// A change to one joined group shows on its tile in place (the same item, so keyboard focus stays
// on it): the new name, the unseen dot with the name narrowed beside it, and the tile's accessible
// name. The tile then opens the group's record as it is now, not as it was when the tile was made.
TEST_F(ScreensViewTest, ATileFollowsItsGroupInPlaceAndOpensItsCurrentRecord) {
    showMainFace();
    addGroup("g1", "读书会", "someone");
    addGroup("g2", "周末", "someone");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("group-tile-1"); }));
    QPointer<QQuickItem> tile = find("group-tile-0");
    const auto part = [&](const char* name) {
        return test::findItem(tile.data(), QString::fromLatin1(name));
    };
    ASSERT_NE(part("unseen-dot"), nullptr);
    EXPECT_FALSE(part("unseen-dot")->isVisible());

    controller->groups[0].name = "旅行";
    controller->groups[0].lastSeq = 7;
    controller->unseenGroupIds = {"g1"};
    Q_EMIT controller->changed(ChatController::kAllChanges);
    ASSERT_TRUE(waitWithDeletes([&] {
        return !tile.isNull() && part("group-name")->property("text").toString() == QStringLiteral("旅行");
    }));
    EXPECT_EQ(find("group-tile-0"), tile.data());
    EXPECT_EQ(tile->property("text").toString(), QStringLiteral("旅行，邀请加入的群聊"));
    QQuickItem* dot = part("unseen-dot");
    QQuickItem* name = part("group-name");
    EXPECT_TRUE(dot->isVisible());
    EXPECT_LE(name->x() + name->width() + 12, dot->x());

    find("home-page")->setProperty("chatPageUrl", standInChatPage());
    // The click lands where the list has placed the tile, below which the second one goes.
    ASSERT_TRUE(waitWithDeletes([&] { return find("group-tile-1")->y() >= tile->y() + tile->height(); }));
    click(tile.data());
    ASSERT_TRUE(waitWithDeletes([this] { return findObject("chat-stand-in") != nullptr; }));
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->groupId, "g1");
    EXPECT_EQ(controller->activeGroup->lastSeq, 7);
}

// Group names as long as a relay's listing can carry (400,000 units of each dear kind) reach the
// tiles cut to the 60 units of a group name, and a tile opens its group's chat, titled the same way.
TEST_F(ScreensViewTest, TheLongestNamesARelayCanSendAreShownCutOnTheTiles) {
    showMainFace();
    const std::vector<test::LongText> names = test::longTexts();
    for (std::size_t i = 0; i < names.size(); ++i) {
        addGroup("g" + std::to_string(i), names[i].text.toStdString(), "someone");
    }
    const std::string last = "group-tile-" + std::to_string(names.size() - 1);
    ASSERT_TRUE(waitWithDeletes([&] { return shown(last.c_str()); }));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string tile = "group-tile-" + std::to_string(i);
        QQuickItem* name = test::findItem(find(tile.c_str()), QStringLiteral("group-name"));
        ASSERT_NE(name, nullptr) << tile;
        const QString shownName = name->property("text").toString();
        SCOPED_TRACE(names[i].kind);
        EXPECT_TRUE(test::shownWithin(shownName, names[i].text, 60));
    }
    click(find("group-tile-0"));
    ASSERT_TRUE(waitWithDeletes([this] {
        return shown("chat-title") && !find("chat-title")->property("text").toString().isEmpty();
    }));
    ASSERT_TRUE(controller->activeGroup);
    const QString opened = QString::fromStdString(controller->activeGroup->name);
    EXPECT_EQ(opened.size(), names.front().text.size());
    EXPECT_TRUE(test::shownWithin(find("chat-title")->property("text").toString(), opened, 60));
}

TEST_F(HostileTextViewTest, TheInvitationPreviewShowsItsNameLiterallyWhileTheOtherServiceQuestionIsOpen) {
    showMainFace();
    QMetaObject::invokeMethod(find("home-page"), "join");
    ASSERT_TRUE(waitWithDeletes([this] { return shown("join-page"); }));
    find("invite-code")
        ->setProperty("text",
                      QString::fromStdString(inviteCode("https://other.example", hostileStd("invite-name"))));
    click(find("join-confirm"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("other-server-text"); }));
    EXPECT_TRUE(
        test::showsLiterally(find("preview-name"), hostileShown("invite-name", kShownGroupNameUnits)));
    EXPECT_TRUE(test::showsLiterally(find("preview-server"), QStringLiteral("https://other.example")));
    expectTextsPlain("join preview");
    expectNothingFetched("join preview");
}

TEST_F(HostileTextViewTest, SettingsAndTheGateShowServiceTextsLiterally) {
    showMainFace();
    controller->displayName = hostileStd("alias");
    Q_EMIT controller->changed(ChatController::kAllChanges);
    click(find("open-settings"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page") && test::navigatorSettled(*view); }));
    EXPECT_TRUE(find("current-alias")
                    ->property("text")
                    .toString()
                    .contains(hostileShown("alias", kShownTemporaryIdUnits)));
    expectTextsPlain("settings");
    expectNothingFetched("settings");
    click(find("open-licenses"));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("license-page") && test::navigatorSettled(*view); }));
    expectTextsPlain("licences");
    click(test::findItem(find("license-page"), QStringLiteral("back-button")));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("settings-page") && test::navigatorSettled(*view); }));
    click(test::findItem(find("settings-page"), QStringLiteral("back-button")));
    ASSERT_TRUE(waitWithDeletes([this] { return shown("home-list") && test::navigatorSettled(*view); }));

    controller->policyBlock = UpgradeRequiredException(hostileStd("policy"), std::nullopt, false);
    controller->showParticipationGate();
    ASSERT_TRUE(waitWithDeletes([this] { return shown("upgrade-gate"); }));
    EXPECT_TRUE(test::showsLiterally(find("upgrade-message"), hostile("policy")));
    expectTextsPlain("gate");
    expectNothingFetched("gate");
}

} // namespace
} // namespace lumaret
