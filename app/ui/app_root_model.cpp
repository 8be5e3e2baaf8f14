/*
 * Builds the application root. Its parts come from a replaceable factory or from the real
 * platform; it then creates the theme, privacy shield and snack-bar models and relays controller
 * and appearance notifications as changed(). start() launches initialization once. The gate
 * decision combines controller state with a count of open connection settings pages. Any gate
 * action the parts leave empty falls back to a controller or platform action, and the destructor
 * disposes controller and appearance before the parts go away.
 */
#include "ui/app_root_model.h"

#include "ui/clipboard_text.h"
#include "ui/emoji_licenses.h"

#include "build_settings.h"
#include "core/async/qt_timer_factory.h"
#include "core/async/spawn.h"
#include "engine/chat_controller.h"
#include "services/app_actions.h"
#include "services/default_connection.h"
#include "services/keychain_secure_store.h"
#include "voice/voice_playback.h"

#include <QLocale>

namespace lumaret {

bool gateShown(const GateState& state) {
    // All six conditions must hold. For example, an initialized, configured and blocked
    // installation shows the gate only while not configuring, not viewing local history, and with
    // no settings page open.
    return state.initialized && state.configured && !state.participationAllowed &&
           !state.viewingLocalHistory && !state.configuring && !state.connectionSettingsOpen;
}

QString gateMessage(const std::optional<UpgradeRequiredException>& block) {
    // With no block yet, the gate shows the pending-check text.
    return block ? QString::fromStdString(block->message()) : UpgradeGateModel::kPendingMessage;
}

bool gateUpdateRequired(const std::optional<UpgradeRequiredException>& block) {
    // A retryable block calls for a re-check, not an update, and no block calls for neither.
    return block && !block->retryable();
}

namespace {

AppRootParts realParts() {
    AppRootParts parts;
    // One keychain store instance is shared by the controller and the appearance.
    auto store = std::make_shared<KeychainSecureStore>();
    parts.clock = std::make_shared<SystemClock>();
    parts.timers = std::make_shared<QtTimerFactory>();
    parts.lifecycle = std::make_shared<AppLifecycle>();
    ChatControllerOptions options;
    options.secureStore = store;
    options.lifecycle = parts.lifecycle;
    options.clock = parts.clock;
    options.timers = parts.timers;
    parts.controller = std::make_unique<ChatController>(std::move(options));
    parts.appearance = std::make_unique<AppAppearance>(store);
    parts.applicationState = std::make_unique<GuiApplicationStateSource>();
    // Playback folders a crashed run left behind.
    parts.startupCleanup = [] { return VoicePlayback::cleanupAbandonedFiles(); };
    return parts;
}

AppRootModel::Factory& factorySlot() {
    // Empty until setFactory stores one; an empty factory makes the constructor use realParts().
    static AppRootModel::Factory factory;
    return factory;
}

QCoro::Task<> openUpdatePage() {
    co_await AppActions::openUpdatePage();
}

} // namespace

void AppRootModel::setFactory(Factory factory) {
    factorySlot() = std::move(factory);
}

AppRootModel::AppRootModel(QObject* parent)
    : QObject(parent), _parts(factorySlot() ? factorySlot()() : realParts()) {
    registerEmojiLicenses();
    // One locale for the toolkit's own texts (dates, numbers, standard buttons): English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    _theme = new ThemeModel(_parts.clock, _parts.timers, this);
    // The theme starts from the appearance's current palette, which is warm until load() or
    // select() applies another.
    _theme->setPalette(_parts.appearance->palette());
    _shield = new PrivacyShield(*_parts.applicationState, this);
    _snackBar = new SnackBarQueue(_parts.timers, this);
    // Controller change kinds are forwarded unchanged.
    connect(_parts.controller.get(), &ChatController::changed, this, &AppRootModel::changed);
    // The theme is updated before changed() is emitted, so views reacting to it already read the
    // new palette.
    connect(_parts.appearance.get(), &AppAppearance::changed, this, [this] {
        _theme->setPalette(_parts.appearance->palette());
        Q_EMIT changed(ChatController::kAllChanges);
    });
    connect(_parts.applicationState.get(), &ApplicationStateSource::stateChanged, this,
            &AppRootModel::forwardLifecycle);
}

AppRootModel::~AppRootModel() {
    // Both are disposed before _parts is destroyed; the appearance's dispose() also disconnects
    // every changed() listener.
    _parts.controller->dispose();
    _parts.appearance->dispose();
}

void AppRootModel::start() {
    // _started makes repeated calls no-ops, so initialization, load and cleanup run once per root.
    if (_started) {
        return;
    }
    _started = true;
    // Neither is awaited: the views follow their notifications.
    spawn(_parts.controller->initialize());
    spawn(_parts.appearance->load());
    if (_parts.startupCleanup) {
        // The empty handler swallows any cleanup failure.
        spawn(_parts.startupCleanup(), [](std::exception_ptr) {}); // never stops the start
    }
}

bool AppRootModel::isGateShown() const {
    const ChatController& c = *_parts.controller;
    // _settingsOpen counts pages, so two open pages keep the gate away until both are closed.
    return gateShown({c.initialized, c.configured(), c.participationAllowed(), c.viewingLocalHistory,
                      c.configuring(), _settingsOpen > 0});
}

void AppRootModel::settingsOpened() {
    ++_settingsOpen;
    Q_EMIT changed(ChatController::Change::Participation);
}

void AppRootModel::settingsClosed() {
    // A close without a matching open is ignored, so the count never goes below zero.
    if (_settingsOpen > 0) {
        --_settingsOpen;
        Q_EMIT changed(ChatController::Change::Participation);
    }
}

void AppRootModel::feedGate(UpgradeGateModel& gate) const {
    const ChatController& c = *_parts.controller;
    const DefaultConnection& builtIn = c.builtInConnection();
    // otherService is true only when the build offers its own service and the controller points at
    // a different server.
    const bool otherService = builtIn.offered() && !builtIn.isForServer(c.server);
    gate.setInputs(gateMessage(c.policyBlock), c.policyRefreshing, gateUpdateRequired(c.policyBlock),
                   otherService);
}

void AppRootModel::forwardLifecycle(Qt::ApplicationState state) {
    // Parts from a factory may leave the lifecycle null; state changes are then dropped.
    if (!_parts.lifecycle) {
        return;
    }
    // Each Qt state maps to one lifecycle state; notably, Active reports Resumed and Suspended
    // reports Paused.
    switch (state) {
    case Qt::ApplicationActive:
        _parts.lifecycle->report(LifecycleState::Resumed);
        break;
    case Qt::ApplicationInactive:
        _parts.lifecycle->report(LifecycleState::Inactive);
        break;
    case Qt::ApplicationHidden:
        _parts.lifecycle->report(LifecycleState::Hidden);
        break;
    case Qt::ApplicationSuspended:
        _parts.lifecycle->report(LifecycleState::Paused);
        break;
    }
}

UpgradeGateModel::Actions AppRootModel::gateActions() const {
    ChatController* controller = _parts.controller.get();
    // Starts from the parts' actions and fills in only empty members, so a factory can override
    // any single action.
    UpgradeGateModel::Actions actions = _parts.gateActions;
    if (!actions.viewHistory) {
        actions.viewHistory = [controller] { controller->viewLocalHistory(); };
    }
    if (!actions.retry) {
        actions.retry = [controller] { return controller->retryConnection(); };
    }
    if (!actions.openUpdate) {
        actions.openUpdate = [] { return openUpdatePage(); };
    }
    if (!actions.copy) {
        actions.copy = copyToClipboard;
    }
    if (!actions.useDefaultService) {
        actions.useDefaultService = [controller] {
            // An empty access code takes the build's own for its own service.
            return controller->configure(controller->builtInConnection().server(), std::string());
        };
    }
    return actions;
}

} // namespace lumaret
