/*
 * Tests of the application root view built on fakes. SetUp installs a factory in AppRootModel that
 * builds fake parts and keeps raw pointers to their controller and application state. It then
 * loads the root QML into a view and waits until the window is exposed and the controller is
 * initialised. Tests find items by object name, drive the controller or the application state, and
 * check the result through the item tree or pixels read from a grabbed window. TearDown destroys
 * the view before clearing the factory and draining events.
 */
#include "ui/app_root_model.h"

#include "core/async/fake_timer_factory.h"
#include "engine/chat_controller.h"

#include "support/fake_app_root.h"
#include "support/fake_application_state.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace lumaret {
namespace {

using test::FakeApplicationState;

using test::waitWithDeletes;

// The root view on fakes: keychain in memory, database in a temporary folder, fake time, and an
// application state the test sets (the offscreen platform is always active).
class AppRootViewTest : public ::testing::Test {
protected:
    QTemporaryDir directory;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    std::shared_ptr<test::MemorySecureStore> keychain = std::make_shared<test::MemorySecureStore>();
    FakeApplicationState* appState = nullptr;
    ChatController* controller = nullptr;
    std::unique_ptr<QQuickView> view;
    QObject* root = nullptr;

    void SetUp() override {
        // The factory fills in appState and controller only when it runs, which must happen before
        // the wait below dereferences controller. The lambda captures this, so TearDown clears it
        // before the fixture goes away.
        AppRootModel::setFactory([this] {
            auto state = std::make_unique<FakeApplicationState>();
            appState = state.get();
            AppRootParts parts =
                test::fakeAppRootParts(directory.path(), clock, timers, keychain, std::move(state));
            controller = parts.controller.get();
            return parts;
        });
        view = std::make_unique<QQuickView>();
        QString errors;
        root = test::loadAppRoot(*view, &errors);
        ASSERT_NE(root, nullptr) << errors.toStdString();
        view->resize(800, 1000);
        view->show();
        // Both conditions are needed, because a window can be exposed before the controller has
        // initialised. On failure the message shows the controller's notice, or an empty string
        // when there is none.
        ASSERT_TRUE(waitWithDeletes([this] { return view->isExposed() && controller->initialized; }))
            << "exposed " << view->isExposed() << ", notice " << controller->notice.value_or("");
    }

    void TearDown() override {
        // The view is destroyed while the factory that built its model's parts is still installed.
        // drainEvents then processes the deferred deletions it leaves before the next test starts.
        view.reset();
        AppRootModel::setFactory({});
        test::drainEvents();
    }

    // findChild searches every object below root, not only visible items. It returns nullptr when
    // no object has that name, which the gate and navigator checks rely on.
    QQuickItem* find(const char* key) const { return root->findChild<QQuickItem*>(QString::fromLatin1(key)); }

    // A configured server and display name, announced as a change of everything, is what puts the
    // root behind the upgrade gate in these tests.
    void block() {
        controller->server = "https://relay.example";
        controller->displayName = "测试";
        Q_EMIT controller->changed(ChatController::kAllChanges);
    }

    void click(QQuickItem* item) {
        // The click lands at the item's centre, mapped to scene coordinates, because QTest sends
        // window mouse events.
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    }

    // The alpha is forced to full so that comparisons depend only on RGB. For example, a grabbed
    // 0x00000000 reads as 0xFF000000, the black the dark palette test expects.
    QRgb pixel(int x, int y) const { return view->grabWindow().pixel(x, y) | 0xFF000000u; }
};

TEST_F(AppRootViewTest, GateReplacesThePagesWhileBlockedAndAFreshNavigatorFollows) {
    // An unconfigured installation never shows the gate.
    QPointer<QQuickItem> firstNavigator = find("navigator");
    ASSERT_TRUE(firstNavigator);
    EXPECT_EQ(find("upgrade-gate"), nullptr);
    EXPECT_NE(find("home-page"), nullptr);

    block();
    ASSERT_TRUE(waitWithDeletes([this] { return find("upgrade-gate") != nullptr; }));
    EXPECT_TRUE(waitWithDeletes([&] { return firstNavigator.isNull(); })); // open pages are discarded
    EXPECT_EQ(find("navigator"), nullptr);
    for (const char* key :
         {"open-update-url", "copy-update-url", "retry-upgrade-check", "view-local-history"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(find(key), nullptr);
    }
    EXPECT_EQ(find("upgrade-headline")->property("text").toString(), QStringLiteral("暂时无法确认安全状态"));
    EXPECT_EQ(find("upgrade-message")->property("text").toString(),
              QStringLiteral("正在验证当前参与政策。本机聊天记录保留。"));

    // "只读查看本机历史" leaves the gate for a fresh home page while participation stays blocked.
    click(find("view-local-history"));
    // This waits for a newly created navigator, since firstNavigator is already null by this
    // point.
    ASSERT_TRUE(waitWithDeletes([this] { return find("navigator") != nullptr; }));
    EXPECT_TRUE(controller->viewingLocalHistory);
    EXPECT_FALSE(controller->participationAllowed());
    EXPECT_EQ(find("upgrade-gate"), nullptr);

    controller->showParticipationGate();
    EXPECT_TRUE(waitWithDeletes([this] { return find("upgrade-gate") != nullptr; }));
}

TEST_F(AppRootViewTest, PrivacyCoverHidesAnOpenDialogAndKeepsIt) {
    QQuickItem* navigator = find("navigator");
    ASSERT_NE(navigator, nullptr);
    QQmlComponent dialogType(view->engine());
    dialogType.setData("import QtQuick\nimport QtQuick.Controls\n"
                       "Dialog { x: 20; y: 20; width: 240; height: 160; modal: true;"
                       " background: Rectangle { color: '#ff00ff' } }\n",
                       QUrl(QStringLiteral("qrc:/ui-test/Dialog.qml")));
    std::unique_ptr<QObject> dialog(dialogType.createWithInitialProperties(
        {{QStringLiteral("parent"), QVariant::fromValue(static_cast<QObject*>(navigator))}}));
    ASSERT_NE(dialog, nullptr) << dialogType.errorString().toStdString();
    QMetaObject::invokeMethod(dialog.get(), "open");
    ASSERT_TRUE(waitWithDeletes([&] { return dialog->property("opened").toBool(); }));
    // This matches the dialog background set in the QML above, with full alpha to match pixel().
    const QRgb magenta = 0xFFFF00FF;
    ASSERT_TRUE(waitWithDeletes([&] { return test::nearColour(pixel(60, 60), magenta); }))
        << std::hex << pixel(60, 60);

    QQuickItem* cover = find("privacy-cover");
    ASSERT_NE(cover, nullptr);
    EXPECT_FALSE(cover->isVisible());

    // Each pass ends by returning to Active, so the next state starts from an uncovered window
    // with the dialog still open.
    for (const auto state : {Qt::ApplicationInactive, Qt::ApplicationHidden}) {
        SCOPED_TRACE(state);
        appState->set(state);
        // This is checked without waiting, so the cover's visibility must follow the state change
        // at once, before any frame is drawn.
        EXPECT_TRUE(cover->isVisible());
        EXPECT_TRUE(waitWithDeletes([&] { return test::nearColour(pixel(60, 60), 0xFFF7F3EBu); }))
            << std::hex << pixel(60, 60);
        EXPECT_FALSE(find("app-content")->isVisible());

        appState->set(Qt::ApplicationActive);
        EXPECT_TRUE(waitWithDeletes([&] { return test::nearColour(pixel(60, 60), magenta); }))
            << std::hex << pixel(60, 60);
        EXPECT_TRUE(dialog->property("opened").toBool()); // state survives the cover
    }
}

TEST_F(AppRootViewTest, StoredDarkPaletteReachesTheView) {
    keychain->setText(secure_names::kAppearance, "black");
    auto* model = root->property("model").value<AppRootModel*>();
    ASSERT_NE(model, nullptr);
    // runTask finishes the load, so darkPalette is already true here. The window only turns black
    // after the fake clock passes the theme transition.
    test::runTask(model->appearance().load());
    EXPECT_TRUE(model->darkPalette());
    timers->advance(ThemeModel::kTransitionMs);
    EXPECT_TRUE(waitWithDeletes([&] { return pixel(5, 5) == 0xFF000000u; })) << std::hex << pixel(5, 5);
}

} // namespace
} // namespace lumaret
