/*
 * Drives one profile of the real program for the screenshot tool, from start-up through the
 * scenes' clicks to the saved images. The constructor installs a factory that builds the
 * controller, appearance and scripted application state each time the root model is made, and
 * keeps raw pointers to them that restart clears. start loads the root view and waits for it,
 * while restart tears the view down and starts again on the same data folder and keyring. Every
 * wait goes through waitFor, which pumps the event loop until a condition holds or throws
 * SceneFailure. shoot grabs the window in each palette and rejects single-colour images.
 */
#include "screenshot_session.h"

#include "core/async/clock.h"
#include "core/async/qt_timer_factory.h"
#include "core/base64.h"
#include "core/crypto_service.h"
#include "core/json.h"
#include "engine/chat_controller.h"
#include "services/secure_store.h"
#include "support/no_peer_session.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTest>

namespace lumaret::screenshots {

// Compares every pixel with the top-left one. A null image also counts as blank, so a failed grab
// is caught the same way.
bool isBlank(const QImage& image) {
    if (image.isNull()) {
        return true;
    }
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// One installation on the relay: its data folder and keyring, real time.
ChatControllerOptions profileOptions(const test::RelayRuntime& relay, const QTemporaryDir& data,
                                     std::shared_ptr<SecureStore> keychain,
                                     std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<TimerFactory> timers) {
    ChatControllerOptions options;
    options.clock = std::move(clock);
    options.timers = std::move(timers);
    options.secureStore = std::move(keychain);
    options.databaseDirectory = data.path().toStdString();
    options.mediaFolder = (data.path() + QStringLiteral("/media")).toStdString();
    options.defaultConnection = DefaultConnection(relay.baseUrl, relay.accessCode);
    options.apiOptions = test::relayApiOptions(relay);
    options.policyKey = test::relayPolicyKey();
    // A real peer session gathers candidates on every interface; the screens need none.
    options.peerSessionFactory = test::noPeerSessions();
    return options;
}

// Service-client settings whose requests go to a loopback port where nothing listens: every
// connection is refused at once, as when the relay is down.
std::function<ApiClientOptions(const std::string&)> unreachableApiOptions(const test::RelayRuntime& relay) {
    // The system picks a free loopback port and it is released at once, so later connections to it
    // are refused instead of hanging until a timeout.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) {
        throw SceneFailure("cannot find a free loopback port");
    }
    const quint16 port = probe.serverPort();
    probe.close();
    // Captures the relay by value because the returned function outlives the caller's reference.
    // Each call builds a new client that still trusts the relay's CA, so only the address differs
    // from the reachable setup.
    return [relay, port](const std::string&) {
        HttpClientOptions http;
        http.extraCaCertificates = relay.ca;
        ApiClientOptions api;
        api.client =
            std::make_unique<HttpClient>(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)),
                                         QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)}, http);
        return api;
    };
}

} // namespace

Session::Session(test::RelayRuntime relay, QString outputFolder)
    : _relay(std::move(relay)), _output(outputFolder) {
    // mkpath(".") creates the output folder if it is missing and succeeds if it already exists.
    if (!_data.isValid() || !_output.mkpath(QStringLiteral("."))) {
        throw SceneFailure("cannot create the data or output folder");
    }
    // No real microphone or speaker on a build machine: the voice views get fakes.
    _voice.processor = [changer = _voiceChanger] { return changer; };
    _voice.install();
    // The factory reads _relayReachable only when it is called. That is why restart sets the flag
    // before calling start, so the new value applies to the next controller. The keyring is shared
    // across restarts, so the profile persists.
    AppRootModel::setFactory([this] {
        AppRootParts parts;
        parts.clock = std::make_shared<SystemClock>();
        parts.timers = std::make_shared<QtTimerFactory>();
        ChatControllerOptions options = profileOptions(_relay, _data, _keychain, parts.clock, parts.timers);
        if (!_relayReachable) {
            options.apiOptions = unreachableApiOptions(_relay);
        }
        parts.controller = std::make_unique<ChatController>(std::move(options));
        _controller = parts.controller.get();
        parts.appearance = std::make_unique<AppAppearance>(_keychain);
        auto state = std::make_unique<ScriptedApplicationState>();
        _applicationState = state.get();
        parts.applicationState = std::move(state);
        return parts;
    });
    start();
}

void Session::start(bool startCompletes) {
    _view = std::make_unique<QQuickView>();
    _view->setTitle(QStringLiteral("露玛瑞 · Lumaret"));
    QString errors;
    _root = test::loadAppRoot(*_view, &errors);
    if (_root == nullptr) {
        throw SceneFailure("the root view did not load: " + errors.toStdString());
    }
    // A fixed 960x720 size gives every screenshot the same dimensions.
    _view->resize(960, 720);
    _view->show();
    waitFor([this] { return _view->isExposed(); }, QStringLiteral("the window to show"));
    // With startCompletes false, only the window is awaited, because the controller is not
    // expected to finish initializing.
    if (startCompletes) {
        waitFor([this] { return _controller->initialized; }, QStringLiteral("start-up"));
    }
}

void Session::restart(bool relayReachable, bool startCompletes) {
    // Closing the window ends the program's root model and with it the controller, which
    // closes the database before the next start opens it again.
    _view.reset();
    // These pointers refer to objects owned by the destroyed root and would dangle. They must be
    // cleared before start refills them through the factory.
    _root = nullptr;
    _controller = nullptr;
    _applicationState = nullptr;
    // Flushes deleteLater calls so the old controller is really gone, and its database closed,
    // before the new one opens the same folder.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    _relayReachable = relayReachable;
    start(startCompletes);
}

Session::~Session() {
    // The peer is disposed before the view and factory go. The factory is then reset because its
    // lambda captures this.
    if (_peer) {
        _peer->dispose();
        _peer.reset();
    }
    _view.reset();
    AppRootModel::setFactory({});
    VoiceDevices::set({});
}

ChatController& Session::controller() const {
    return *_controller;
}

ChatController& Session::peer() {
    if (_peer) {
        return *_peer;
    }
    // The peer gets its own in-memory keyring, preset with a random 32-byte identity seed and
    // connection settings for the same relay and access code. Its data lives in _peerData, apart
    // from the main profile.
    auto keychain = std::make_shared<test::MemorySecureStore>();
    keychain->setText(secure_names::kIdentitySeed, b64(CryptoService().randomBytes(32)));
    keychain->setText(secure_names::kConnectionSettings,
                      compactJson(Json{{"v", 1}, {"server", _relay.baseUrl}, {"code", _relay.accessCode}}));
    _peer = std::make_unique<ChatController>(profileOptions(
        _relay, _peerData, keychain, std::make_shared<SystemClock>(), std::make_shared<QtTimerFactory>()));
    // Initialization gets 30 seconds, and then the peer must also report online before it is
    // returned.
    test::runTask(_peer->initialize(), 30000);
    waitFor([this] { return _peer->online; }, QStringLiteral("the second installation to connect"));
    return *_peer;
}

AppRootModel& Session::model() const {
    // Relies on the root object's "model" property. It is valid only after start has set _root.
    return *_root->property("model").value<AppRootModel*>();
}

void Session::waitFor(const std::function<bool()>& done, const QString& what, int waitMs) const {
    QDeadlineTimer deadline(waitMs);
    // The condition is checked before the deadline, so a condition that is already true returns at
    // once even with a zero wait. Each round processes events for up to 20 ms and flushes deferred
    // deletes.
    while (!done()) {
        if (deadline.hasExpired()) {
            throw SceneFailure("timed out waiting for " + what.toStdString());
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QQuickItem* Session::item(const QString& key, int waitMs) const {
    QQuickItem* found = nullptr;
    // The lambda stores the lookup result in found by reference, so the item that ended the wait
    // is the one returned.
    waitFor([&] { return (found = test::findItem(*_view, key)) != nullptr; }, key, waitMs);
    return found;
}

bool Session::shown(const QString& key) const {
    return test::itemShown(*_view, key);
}

void Session::waitShown(const QString& key, int waitMs) const {
    waitFor([&] { return shown(key); }, key + QStringLiteral(" to show"), waitMs);
}

void Session::waitGone(const QString& key, int waitMs) const {
    waitFor([&] { return !shown(key); }, key + QStringLiteral(" to go"), waitMs);
}

QPoint Session::aimAt(const QString& key) {
    // Waiting for the page transition to settle keeps the click from landing on an item that is
    // still sliding. For a 200x40 item, the local centre (100,20) is mapped to window coordinates
    // after scrolling.
    waitShown(key);
    waitFor([this] { return test::navigatorSettled(*_view); }, QStringLiteral("the page transition"));
    QQuickItem* target = item(key);
    test::scrollIntoView(target);
    return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
}

void Session::click(const QString& key) {
    QTest::mouseClick(_view.get(), Qt::LeftButton, Qt::NoModifier, aimAt(key));
}

void Session::rightClick(const QString& key) {
    QTest::mouseClick(_view.get(), Qt::RightButton, Qt::NoModifier, aimAt(key));
}

void Session::longPress(const QString& key, const QString& shownKey) {
    const QPoint at = aimAt(key);
    QTest::mousePress(_view.get(), Qt::LeftButton, Qt::NoModifier, at);
    // The button stays down until the expected item appears, so the hold lasts exactly as long as
    // the view needs.
    waitShown(shownKey);
    QTest::mouseRelease(_view.get(), Qt::LeftButton, Qt::NoModifier, at);
}

void Session::call(const QString& key, const char* function) {
    // Invoked with no arguments; invokeMethod returns false when no such function exists on the
    // item.
    if (!QMetaObject::invokeMethod(item(key), function)) {
        throw SceneFailure("cannot call " + std::string(function) + " on " + key.toStdString());
    }
}

void Session::chooseMenu(const QString& value) {
    click(QStringLiteral("chat-menu"));
    // The entries are made as the menu opens: wait for it to stand open, then choose one.
    QQuickItem* entry = item(QStringLiteral("chat-menu-") + value);
    // An opacity of exactly 1.0 means the menu's fade-in has finished. The extra 300 ms lets it
    // settle before the entry's triggered is invoked directly.
    waitFor([&] { return entry->isVisible() && entry->window() != nullptr && entry->opacity() == 1.0; },
            QStringLiteral("the menu to open"));
    QTest::qWait(300);
    QMetaObject::invokeMethod(entry, "triggered");
}

void Session::goHome() {
    // Presses back at most 8 times, using the chat page's own back button when it is shown. If the
    // home list still is not there, waitShown throws.
    for (int page = 0; page < 8 && !shown(QStringLiteral("home-list")); ++page) {
        click(shown(QStringLiteral("chat-back")) ? QStringLiteral("chat-back")
                                                 : QStringLiteral("back-button"));
        waitFor([this] { return test::navigatorSettled(*_view); }, QStringLiteral("the page transition"));
    }
    waitShown(QStringLiteral("home-list"));
}

void Session::showPalette(AppPalette palette) {
    AppAppearance& appearance = model().appearance();
    test::runTask(appearance.select(palette));
    // Selecting a palette starts a blend, and the grab must wait until the theme stops animating.
    waitFor([this] { return !model().theme()->animating(); }, QStringLiteral("the palette blend"));
}

void Session::shoot(const QString& name) {
    // The counter rises once per shot, so both palettes share one index. A third call named "chat"
    // writes "03-chat-<palette>.png" for each palette, and 100 or more gives three digits.
    ++_shots;
    for (const AppPalette palette : {AppPalette::warm, AppPalette::black}) {
        showPalette(palette);
        // Let bindings, layouts and animations (dialogs fading in) settle before the grab.
        QTest::qWait(400);
        const QImage image = _view->grabWindow();
        const QString file = _output.filePath(QStringLiteral("%1-%2-%3.png")
                                                  .arg(_shots, 2, 10, QLatin1Char('0'))
                                                  .arg(name, QString::fromStdString(paletteName(palette))));
        // The blank check runs before saving, so a blank image never reaches the output folder.
        if (isBlank(image)) {
            throw SceneFailure(file.toStdString() + " is blank");
        }
        if (!image.save(file)) {
            throw SceneFailure("cannot write " + file.toStdString());
        }
        _written.push_back(file);
    }
    // Returns to the warm palette so the next scene starts as the previous one did.
    showPalette(AppPalette::warm);
}

} // namespace lumaret::screenshots
