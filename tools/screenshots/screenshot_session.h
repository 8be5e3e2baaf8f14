#pragma once

#include "ui/app_root_model.h"

#include "e2e/dev_relay.h"
#include "held_voice_processor.h"
#include "support/memory_secure_store.h"
#include "ui/voice_view_fakes.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaret::screenshots {

// An application state the tool sets (the privacy cover shows while it is not Active).
class ScriptedApplicationState final : public ApplicationStateSource {
public:
    Qt::ApplicationState current() const override { return _state; }
    void set(Qt::ApplicationState state) {
        _state = state;
        Q_EMIT stateChanged(state);
    }

private:
    Qt::ApplicationState _state = Qt::ApplicationActive;
};

// A failure that ends the run with a message naming the scene.
class SceneFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One profile of the real program: the root view, a fresh data folder, an in-memory keyring,
// the development relay as its service. Scenes drive it through the views' keys.
class Session {
public:
    Session(test::RelayRuntime relay, QString outputFolder);
    ~Session();

    ChatController& controller() const;
    // A second installation on the same relay (its own data folder and keyring, no window), the
    // other member of the conversations the chat screens show. Started on first use.
    ChatController& peer();
    AppRootModel& model() const;
    const test::RelayRuntime& relay() const { return _relay; }
    ScriptedApplicationState& applicationState() const { return *_applicationState; }
    QQuickView& view() const { return *_view; }
    // The microphone and speaker the voice views use: fakes the scenes feed.
    test::VoiceRig& voice() { return _voice; }
    // The profile's keyring (in memory); a scene can make it fail as a missing keyring does.
    test::MemorySecureStore& keychain() { return *_keychain; }
    // The voice changer of those fakes; answers at once unless a scene holds it.
    HeldVoiceProcessor& voiceChanger() { return *_voiceChanger; }

    // Quits the program and starts it again on the same data folder and keyring, as a user
    // would after closing the window. With `relayReachable` false, nothing answers at the
    // relay's address any more (as when the service is down or the network is gone).
    // With `startCompletes` false the start is not expected to get past the keyring.
    void restart(bool relayReachable, bool startCompletes = true);

    // The item with this key; throws when it is missing after `waitMs`.
    QQuickItem* item(const QString& key, int waitMs = 15000) const;
    bool shown(const QString& key) const;
    void waitShown(const QString& key, int waitMs = 15000) const;
    void waitGone(const QString& key, int waitMs = 15000) const;
    void waitFor(const std::function<bool()>& done, const QString& what, int waitMs = 30000) const;
    void click(const QString& key);
    // Holds the mouse on the item until `shownKey` appears, then lets go.
    void longPress(const QString& key, const QString& shownKey);
    void rightClick(const QString& key);
    // Calls a QML function of the item with this key.
    void call(const QString& key, const char* function);
    // Opens the chat page's menu and chooses the entry of this value.
    void chooseMenu(const QString& value);
    // Leaves every page above the home page by its back buttons.
    void goHome();

    // Grabs the window in both palettes as "<index>-<name>-<palette>.png".
    void shoot(const QString& name);
    const std::vector<QString>& written() const { return _written; }

private:
    // Waits for the item and the page transition, scrolls it into view: its centre in the window.
    QPoint aimAt(const QString& key);
    void showPalette(AppPalette palette);
    void start(bool startCompletes = true);

    test::RelayRuntime _relay;
    QDir _output;
    QTemporaryDir _data;
    std::shared_ptr<test::MemorySecureStore> _keychain = std::make_shared<test::MemorySecureStore>();
    test::VoiceRig _voice;
    std::shared_ptr<HeldVoiceProcessor> _voiceChanger = std::make_shared<HeldVoiceProcessor>();
    bool _relayReachable = true;
    ScriptedApplicationState* _applicationState = nullptr;
    ChatController* _controller = nullptr;
    std::unique_ptr<QQuickView> _view;
    QTemporaryDir _peerData;
    std::unique_ptr<ChatController> _peer;
    QObject* _root = nullptr;
    int _shots = 0;
    std::vector<QString> _written;
};

// A screen is blank when every pixel has one colour (nothing was drawn on the background).
bool isBlank(const QImage& image);

} // namespace lumaret::screenshots
