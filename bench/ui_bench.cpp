// The time from creating the QML engine to the first rendered frame of the home screen listing
// 20 groups (offscreen, software renderer), against the same for a minimal restyled window that
// shows one text (so both pay for text: the font database, a face and one layout).
// Also reports the process's resident memory with the home screen shown, and (untimed) how long
// the create-group dialog, made on first use, takes to show after the home screen asks for it.

#include "ui/app_root_model.h"

#include "engine/chat_controller.h"

#include "open_group.h"
#include "quick_bench.h"

#include "core/json.h"
#include "services/secure_store.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace lumaret;

using bench::residentKiB;
using bench::waitFor;

// Where one first frame's time went, in ms: making the view and its engine, compiling and
// creating the root (with all a root builds on its start), and showing it up to the frame asked
// for (layout, drawing, and whatever the event loop runs before that frame); and how many frames
// were drawn up to that one (each frame before it is one the user waited through).
struct FirstFrameParts {
    double viewMs = 0;
    double createMs = 0;
    double showMs = 0;
    int frames = 0;
};

// The medians of the times over the iterations, as counters of `state`.
class FirstFrameCounters {
public:
    void add(const FirstFrameParts& parts) { _parts.push_back(parts); }

    void report(benchmark::State& state) {
        if (_parts.empty()) {
            return;
        }
        state.counters["view_ms"] = median(&FirstFrameParts::viewMs);
        state.counters["create_ms"] = median(&FirstFrameParts::createMs);
        state.counters["show_ms"] = median(&FirstFrameParts::showMs);
        // The most any iteration needed: one start that needs a second frame is one too many.
        int frames = 0;
        for (const FirstFrameParts& parts : _parts) {
            frames = std::max(frames, parts.frames);
        }
        state.counters["frames"] = frames;
    }

private:
    double median(double FirstFrameParts::*part) {
        std::vector<double> values;
        for (const FirstFrameParts& parts : _parts) {
            values.push_back(parts.*part);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::vector<FirstFrameParts> _parts;
};

double msSince(const QElapsedTimer& timer, qint64& lastNs) {
    const qint64 now = timer.nsecsElapsed();
    const double ms = static_cast<double>(now - lastNs) / 1e6;
    lastNs = now;
    return ms;
}

// Loads `source` as the root of a fresh view and waits for the frame that shows `ready`. Returns
// the view (null when no such frame came), so that its teardown can be left out of the timing.
std::unique_ptr<QQuickView>
firstFrame(const QByteArray& source, const std::function<bool(QQuickView&)>& ready, FirstFrameParts& parts) {
    QElapsedTimer timer;
    timer.start();
    qint64 lastNs = 0;
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    parts.viewMs = msSince(timer, lastNs);
    auto* component = new QQmlComponent(view->engine(), view.get());
    const QUrl url(QStringLiteral("qrc:/bench/Root.qml"));
    component->setData(source, url);
    QObject* root = component->create();
    if (root == nullptr) {
        return nullptr;
    }
    view->setContent(url, component, root);
    parts.createMs = msSince(timer, lastNs);
    view->resize(960, 720);
    bool swapped = false;
    parts.frames = 0;
    QObject::connect(view.get(), &QQuickWindow::frameSwapped, [&] {
        // Up to the first frame that shows `ready`: the wait may see more drawn before it looks.
        if (!swapped) {
            ++parts.frames;
        }
        swapped = ready(*view);
    });
    view->show();
    if (!waitFor([&] { return swapped; })) {
        return nullptr;
    }
    parts.showMs = msSince(timer, lastNs);
    QObject::disconnect(view.get(), &QQuickWindow::frameSwapped, nullptr, nullptr);
    return view;
}

// Closes a view outside the timing: both sides of the pair leave their teardown out alike.
void closeUntimed(benchmark::State& state, std::unique_ptr<QQuickView> view) {
    state.PauseTiming();
    view.reset();
    test::drainEvents();
    state.ResumeTiming();
}

void BM_QmlFirstFrameBaseline(benchmark::State& state) {
    const QByteArray source = "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                              "Page { Material.theme: Material.Light; Material.primary: '#796144';"
                              " background: Rectangle { color: '#F7F3EB' }\n"
                              " Label { anchors.centerIn: parent; text: '露玛瑞' } }\n";
    FirstFrameCounters counters;
    for (auto _ : state) {
        FirstFrameParts parts;
        std::unique_ptr<QQuickView> view = firstFrame(
            source, [](QQuickView&) { return true; }, parts);
        if (!view) {
            state.SkipWithError("no frame");
            return;
        }
        counters.add(parts);
        closeUntimed(state, std::move(view));
    }
    counters.report(state);
}
BENCHMARK(BM_QmlFirstFrameBaseline)->Name("baseline/qml_first_frame")->Unit(benchmark::kMillisecond);

constexpr int kHomeGroups = 20;

// An installation that has been set up before: identity and connection settings in the keychain,
// temporary-ID state and 20 joined groups in the database. Its service is a loopback port that
// takes connections and never answers, so nothing the network does changes the first frame.
class ConfiguredProfile {
public:
    ConfiguredProfile() {
        _silent.listen(QHostAddress::LocalHost);
        _server = "https://127.0.0.1:" + std::to_string(_silent.serverPort());
        _keychain->setText(secure_names::kIdentitySeed, b64(CryptoService().randomBytes(32)));
        _keychain->setText(secure_names::kConnectionSettings,
                           compactJson(Json{{"v", 1}, {"server", _server}, {"code", ""}}));
        // The first start writes the remaining seeds and the temporary-ID state; the groups go
        // into the database as joining would have left them.
        std::unique_ptr<ChatController> setUp = makeController();
        test::runTask(setUp->initialize(), 30000);
        for (int i = 0; i < kHomeGroups; ++i) {
            Group group;
            group.groupId = "group-" + std::to_string(i);
            group.server = setUp->server;
            group.name = "聊天空间 " + std::to_string(i);
            group.ownerId = i % 2 == 0 ? setUp->identity->deviceId : "someone";
            group.keyEpoch = 1;
            setUp->store->saveGroup(group);
        }
        _ready = setUp->configured() && setUp->store->groups(setUp->server).size() == kHomeGroups;
        setUp->dispose();
        setUp.reset();
        test::drainEvents();
    }

    bool ready() const { return _ready; }

    // The parts the program's root makes for this installation. Every start verifies the service's
    // participation policy before the home screen shows (the upgrade gate stands meanwhile); here the
    // check passes the moment the start is done, so the first frame after it is the home screen's.
    AppRootParts parts() {
        AppRootParts parts;
        parts.clock = _clock;
        parts.timers = _timers;
        parts.controller = makeController();
        ChatController* controller = parts.controller.get();
        // Connected before the root model's own connection, so it runs first on each notification.
        QObject::connect(controller, &ChatController::changed, controller, [this, controller] {
            if (controller->initialized && !controller->participationAllowed()) {
                ChatControllerProbe::acceptPolicy(*controller, _policy);
            }
        });
        parts.appearance = std::make_unique<AppAppearance>(_keychain);
        parts.applicationState = std::make_unique<GuiApplicationStateSource>();
        return parts;
    }

private:
    std::unique_ptr<ChatController> makeController() {
        ChatControllerOptions options;
        options.clock = _clock;
        options.timers = _timers;
        options.secureStore = _keychain;
        options.databaseDirectory = _folder.path().toStdString();
        options.mediaFolder = (_folder.path() + QStringLiteral("/media")).toStdString();
        options.defaultConnection = DefaultConnection("", "");
        options.peerSessionFactory = test::noPeerSessions();
        options.apiOptions = [origin = _server](const std::string&) {
            ApiClientOptions api;
            api.client =
                std::make_unique<HttpClient>(QUrl(QString::fromStdString(origin)),
                                             QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)});
            return api;
        };
        return std::make_unique<ChatController>(std::move(options));
    }

    QTemporaryDir _folder;
    QTcpServer _silent;
    std::string _server;
    // Set to now: the policy's times are checked against the real clock when it is verified.
    std::shared_ptr<FakeClock> _clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> _timers = std::make_shared<FakeTimerFactory>(*_clock);
    std::shared_ptr<test::MemorySecureStore> _keychain = std::make_shared<test::MemorySecureStore>();
    SignedPolicy _policy = [this] {
        CryptoService crypto;
        return bench::selfSignedPolicy(crypto, _clock->wallMs());
    }();
    bool _ready = false;
};

// Outside the timing: the time from asking the shown home screen for the create dialog to the
// frame that shows its name field, the delay a user sees after pressing "创建群聊" the first time.
// Returns -1 when no such frame came.
double createDialogMs(QQuickView& view) {
    QQuickItem* home = test::findItem(view, QStringLiteral("home-page"));
    if (home == nullptr) {
        return -1;
    }
    bool shown = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view,
                     [&] { shown = test::itemShown(view, QStringLiteral("group-name-field")); });
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(home, "create");
    const bool came = waitFor([&] { return shown; });
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    QObject::disconnect(&view, &QQuickWindow::frameSwapped, &view, nullptr);
    return came ? ms : -1;
}

void BM_HomeFirstFrame(benchmark::State& state) {
    ConfiguredProfile profile;
    if (!profile.ready()) {
        state.SkipWithError("the installation could not be prepared");
        return;
    }
    AppRootModel::setFactory([&] { return profile.parts(); });
    long rss = -1;
    FirstFrameCounters counters;
    std::vector<double> dialogTimes;
    for (auto _ : state) {
        FirstFrameParts parts;
        std::unique_ptr<QQuickView> view = firstFrame(
            "import Lumaret.Ui\nAppRoot {}\n",
            [&](QQuickView& shown) {
                // The main face with its tiles, open to taking part (not the read-only one).
                const QQuickItem* join = test::findItem(shown, QStringLiteral("join-group"));
                if (join == nullptr || !join->isEnabled() ||
                    test::findItem(shown, QStringLiteral("group-tile-19")) == nullptr) {
                    return false;
                }
                rss = residentKiB();
                return true;
            },
            parts);
        if (!view) {
            state.SkipWithError("the home screen did not show");
            break;
        }
        state.PauseTiming();
        const double dialogMs = createDialogMs(*view);
        state.ResumeTiming();
        if (dialogMs < 0) {
            state.SkipWithError("the create dialog did not show");
            break;
        }
        counters.add(parts);
        dialogTimes.push_back(dialogMs);
        closeUntimed(state, std::move(view));
    }
    AppRootModel::setFactory({});
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    counters.report(state);
    if (!dialogTimes.empty()) {
        std::sort(dialogTimes.begin(), dialogTimes.end());
        state.counters["create_dialog_ms"] = dialogTimes[dialogTimes.size() / 2];
    }
}
BENCHMARK(BM_HomeFirstFrame)->Name("ui/first_frame")->Unit(benchmark::kMillisecond);

} // namespace
