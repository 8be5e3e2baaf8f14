// The time from creating the QML engine to the first rendered frame of the home screen listing
// 20 groups (offscreen, software renderer), against the same for a minimal restyled window that
// shows one text (so both pay for text: the font database, a face and one layout).
// Also reports the process's resident memory with the home screen shown.

#include "ui/app_root_model.h"

#include "engine/chat_controller.h"

#include "quick_bench.h"

#include "support/fake_app_root.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

using namespace lumaret;

using bench::residentKiB;
using bench::waitFor;

// Loads `source` as the root of a fresh view and waits for the frame that shows `ready`.
bool firstFrame(const QByteArray& source, const std::function<void()>& afterLoad,
                const std::function<bool(QQuickView&)>& ready) {
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    auto* component = new QQmlComponent(view.engine(), &view);
    const QUrl url(QStringLiteral("qrc:/bench/Root.qml"));
    component->setData(source, url);
    QObject* root = component->create();
    if (root == nullptr) {
        return false;
    }
    view.setContent(url, component, root);
    view.resize(960, 720);
    bool swapped = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { swapped = ready(view); });
    view.show();
    afterLoad();
    return waitFor([&] { return swapped; });
}

void BM_QmlFirstFrameBaseline(benchmark::State& state) {
    const QByteArray source = "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                              "Page { Material.theme: Material.Light; Material.primary: '#796144';"
                              " background: Rectangle { color: '#F7F3EB' }\n"
                              " Label { anchors.centerIn: parent; text: '露玛瑞' } }\n";
    for (auto _ : state) {
        if (!firstFrame(
                source, [] {}, [](QQuickView&) { return true; })) {
            state.SkipWithError("no frame");
            return;
        }
    }
}
BENCHMARK(BM_QmlFirstFrameBaseline)->Name("baseline/qml_first_frame")->Unit(benchmark::kMillisecond);

void BM_HomeFirstFrame(benchmark::State& state) {
    QTemporaryDir folder;
    auto clock = std::make_shared<FakeClock>();
    auto timers = std::make_shared<FakeTimerFactory>(*clock);
    auto keychain = std::make_shared<test::MemorySecureStore>();
    ChatController* controller = nullptr;
    AppRootModel::setFactory([&] {
        AppRootParts parts = test::fakeAppRootParts(folder.path(), clock, timers, keychain);
        controller = parts.controller.get();
        return parts;
    });
    // A configured installation with 20 groups, as the controller holds them once started.
    auto configure = [&] {
        if (!waitFor([&] { return controller != nullptr && controller->initialized; })) {
            return;
        }
        controller->server = "https://relay.example";
        controller->displayName = "晨雾-42";
        controller->viewLocalHistory(); // no verified policy here: the main face, read-only
        for (int i = 0; i < 20; ++i) {
            Group group;
            group.groupId = "group-" + std::to_string(i);
            group.server = controller->server;
            group.name = "聊天空间 " + std::to_string(i);
            group.ownerId = i % 2 == 0 ? controller->identity->deviceId : "someone";
            controller->groups.push_back(group);
        }
        Q_EMIT controller->changed();
    };
    auto homeShown = [](QQuickView& view) {
        return test::findItem(view, QStringLiteral("group-tile-19")) != nullptr;
    };
    long rss = -1;
    for (auto _ : state) {
        controller = nullptr;
        const bool shown = firstFrame("import Lumaret.Ui\nAppRoot {}\n", configure, [&](QQuickView& view) {
            if (!homeShown(view)) {
                return false;
            }
            rss = residentKiB();
            return true;
        });
        if (!shown) {
            state.SkipWithError("the home screen did not show");
            break;
        }
    }
    AppRootModel::setFactory({});
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_HomeFirstFrame)->Name("ui/first_frame")->Unit(benchmark::kMillisecond);

} // namespace
