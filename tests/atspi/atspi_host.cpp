// The program's real root view on fakes (keychain in memory, database in a temporary folder, no
// service), shown on the display it is given and opened at one page, for a screen reader to read
// from outside the process through the accessibility bus.
//
//   lumaret_atspi_host home|settings|join [window height]
//
// Prints "ready" on its standard output once the page stands still, and quits when its standard
// input closes (the test that started it has ended). Takes one command a line on its standard
// input, answering "done" (or "failed: why") once it is carried out:
//
//   type <object name> <text>   types the text into that field as keys, as a user types it

#include "ui/app_root_model.h"
#include "ui/control_style.h"

#include "support/fake_app_root.h"
#include "support/fake_application_state.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace lumaret;

namespace {

bool shown(QQuickView& view, const char* key) {
    return test::itemShown(view, QString::fromLatin1(key)) && test::navigatorSettled(view);
}

// Carries out one command line; empty on success, else why it failed.
QString carryOut(QQuickView& view, const QString& line) {
    const QStringList words = line.split(u' ');
    if (words.size() < 3 || words.at(0) != QStringLiteral("type")) {
        return QStringLiteral("unknown command ") + line;
    }
    QQuickItem* item = test::findItem(view, words.at(1));
    // A labelled field holds its text input as `input`.
    if (auto* input = item != nullptr ? item->property("input").value<QQuickItem*>() : nullptr) {
        item = input;
    }
    if (item == nullptr) {
        return QStringLiteral("no field ") + words.at(1);
    }
    item->forceActiveFocus(Qt::OtherFocusReason);
    if (!test::waitWithDeletes([&] { return item->hasActiveFocus(); })) {
        return QStringLiteral("the field took no focus");
    }
    const QString text = words.mid(2).join(u' ');
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(&view, &press);
        QCoreApplication::sendEvent(&view, &release);
    }
    test::drainEvents();
    if (item->property("text").toString() != text) {
        return QStringLiteral("the field holds ") + item->property("text").toString();
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    useControlStyle();
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("home");

    QTemporaryDir folder;
    auto clock = std::make_shared<FakeClock>();
    auto timers = std::make_shared<FakeTimerFactory>(*clock);
    auto keychain = std::make_shared<test::MemorySecureStore>();
    ChatController* controller = nullptr;
    AppRootModel::setFactory([&] {
        // Always the active window: without a window manager nothing would ever make it active,
        // and the privacy cover would hide every page from the screen reader.
        AppRootParts parts = test::fakeAppRootParts(folder.path(), clock, timers, keychain,
                                                    std::make_unique<test::FakeApplicationState>());
        controller = parts.controller.get();
        return parts;
    });

    QQuickView view;
    QString errors;
    QObject* root = test::loadAppRoot(view, &errors);
    if (root == nullptr) {
        std::fprintf(stderr, "%s\n", qPrintable(errors));
        return 1;
    }
    // By default tall enough for every page to stand whole in the window: the bridge reports
    // controls outside the window as not visible.
    const int height = argc > 2 ? QByteArray(argv[2]).toInt() : 0;
    view.resize(800, height > 0 ? height : 2400);
    view.show();
    if (!test::waitWithDeletes(
            [&] { return view.isExposed() && controller != nullptr && controller->initialized; })) {
        std::fprintf(stderr, "the controller did not start\n");
        return 1;
    }

    // A configured installation with two groups it joined.
    controller->server = "https://relay.example";
    controller->displayName = "晨雾-42";
    for (const auto& [id, name, owner] :
         {std::tuple{"g1", "读书会", "someone"}, std::tuple{"g2", "周末出走", "else"}}) {
        Group group;
        group.groupId = id;
        group.server = controller->server;
        group.name = name;
        group.ownerId = owner;
        group.keyEpoch = 1;
        controller->store->saveGroup(group);
        controller->groups.push_back(group);
    }
    Q_EMIT controller->changed(ChatController::kAllChanges);
    // No policy can be checked without a service: the pages as local history shows them.
    controller->viewLocalHistory();
    if (!test::waitWithDeletes([&] { return shown(view, "group-tile-1"); })) {
        std::fprintf(stderr, "the home page did not show\n");
        return 1;
    }

    QQuickItem* home = test::findItem(view, QStringLiteral("home-page"));
    const char* ready = "home-list";
    if (scene == QStringLiteral("settings")) {
        QMetaObject::invokeMethod(home, "openSettings", Q_ARG(QVariant, false), Q_ARG(QVariant, QString()));
        ready = "device-sections";
    } else if (scene == QStringLiteral("join")) {
        QMetaObject::invokeMethod(home, "join");
        ready = "invite-code";
    } else if (scene != QStringLiteral("home")) {
        std::fprintf(stderr, "unknown scene %s\n", qPrintable(scene));
        return 2;
    }
    if (!test::waitWithDeletes([&] { return shown(view, ready); })) {
        std::fprintf(stderr, "the %s page did not show\n", qPrintable(scene));
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char bytes[256];
        const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(bytes, count);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            const QString failure = carryOut(view, line);
            std::printf("%s\n",
                        failure.isEmpty() ? "done" : qPrintable(QStringLiteral("failed: ") + failure));
            std::fflush(stdout);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = app.exec();
    AppRootModel::setFactory({});
    return status;
}
