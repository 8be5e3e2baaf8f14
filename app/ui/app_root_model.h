#pragma once

#include "ui/app_appearance.h"
#include "ui/privacy_shield.h"
#include "ui/snack_bar_queue.h"
#include "ui/theme_model.h"
#include "ui/upgrade_gate_model.h"

#include "core/errors.h"
#include "engine/app_lifecycle.h"
#include "engine/chat_controller.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace lumaret {

class ChatController;

// What decides between the upgrade gate and the pages.
struct GateState {
    bool initialized = false;
    bool configured = false;
    bool participationAllowed = false;
    bool viewingLocalHistory = false;
    bool configuring = false;
    bool connectionSettingsOpen = false;
};

// The gate replaces every page only once start-up has loaded the policy floor, on a configured
// installation, while participation is blocked and the user has not chosen the local history.
// Not while connection settings are being saved: the new service's policy is still being
// checked, and a page waiting for that save (a join) would be discarded with the navigator.
// Nor while the connection settings are open: a save that did not connect keeps that page, where
// the user corrects the address or goes back to the build's own service.
bool gateShown(const GateState& state);
// The gate's paragraph under the headline: the block's message, or the pending-check text.
QString gateMessage(const std::optional<UpgradeRequiredException>& block);
// An update (not a re-check) is what the user needs.
bool gateUpdateRequired(const std::optional<UpgradeRequiredException>& block);

// The parts the root owns. Built by the default factory from the real platform; tests swap the
// factory before the root view is created.
struct AppRootParts {
    std::unique_ptr<ChatController> controller;
    std::unique_ptr<AppAppearance> appearance;
    std::unique_ptr<ApplicationStateSource> applicationState;
    std::shared_ptr<AppLifecycle> lifecycle; // fed from applicationState; may be null
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<TimerFactory> timers;
    UpgradeGateModel::Actions gateActions; // empty members take the real actions
    // Run once at start without waiting; its failure is ignored (left empty by tests).
    std::function<QCoro::Task<>()> startupCleanup;
};

// The application root behind the QML type AppRoot: owns the one controller and the one
// appearance store, disposes both when it goes away, and tells the view whether the gate or the
// pages are shown.
class AppRootModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::ThemeModel* theme READ theme CONSTANT)
    Q_PROPERTY(lumaret::PrivacyShield* shield READ shield CONSTANT)
    Q_PROPERTY(lumaret::SnackBarQueue* snackBar READ snackBar CONSTANT)
    Q_PROPERTY(bool gateShown READ isGateShown NOTIFY changed)
    Q_PROPERTY(bool darkPalette READ darkPalette NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)

public:
    using Factory = std::function<AppRootParts()>;
    // Replaces the factory used by roots created afterwards; an empty one restores the default.
    static void setFactory(Factory factory);

    explicit AppRootModel(QObject* parent = nullptr);
    ~AppRootModel() override;

    ChatController& controller() const { return *_parts.controller; }
    AppAppearance& appearance() const { return *_parts.appearance; }
    ThemeModel* theme() const { return _theme; }
    PrivacyShield* shield() const { return _shield; }
    SnackBarQueue* snackBar() const { return _snackBar; }
    bool isGateShown() const;
    bool darkPalette() const { return _parts.appearance->palette() == AppPalette::black; }
    QString title() const { return QStringLiteral("露玛瑞 Lumaret"); }

    // Starts the controller and the appearance on the first show; later calls do nothing.
    Q_INVOKABLE void start();
    // A connection settings page opens and closes; the gate waits while one is open.
    void settingsOpened();
    void settingsClosed();
    // The gate's view model reads its inputs and actions from here.
    void feedGate(UpgradeGateModel& gate) const;
    UpgradeGateModel::Actions gateActions() const;

Q_SIGNALS:
    // The controller's change kinds; an appearance change counts as every kind, since every page
    // may draw with the palette.
    void changed(lumaret::ChatController::Changes kinds);

private:
    void forwardLifecycle(Qt::ApplicationState state);

    AppRootParts _parts;
    ThemeModel* _theme = nullptr;
    PrivacyShield* _shield = nullptr;
    SnackBarQueue* _snackBar = nullptr;
    bool _started = false;
    int _settingsOpen = 0;
};

} // namespace lumaret
