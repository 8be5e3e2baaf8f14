/*
 * Backs the settings page by filling its address and code fields once, when open runs. Edits to
 * those fields pass through addressChanged and setCode, and saving hands both texts to the
 * ChatController as typed. Palette, rotation-limit and save actions run as coroutines whose
 * outcome reaches the user through showError or showText. The page tells the root it is open in
 * open() and tells the same root it has closed in the destructor, if that root still exists.
 */
#include "ui/settings_page_model.h"

#include "ui/app_root_model.h"
#include "ui/clipboard_text.h"
#include "ui/shown_text.h"

#include "core/async/spawn.h"
#include "engine/chat_controller.h"
#include "services/default_connection.h"

namespace lumaret {

const QString SettingsPageModel::kUnreachable = QStringLiteral("配置已保存，服务暂时不可达");
const QString SettingsPageModel::kPaletteNotSaved = QStringLiteral("主题未保存，请重试");

SettingsPageModel::SettingsPageModel(QObject* parent) : PageModel(parent) {}

SettingsPageModel::~SettingsPageModel() {
    if (_heldRoot) {
        _heldRoot->settingsClosed();
    }
}

// A text that normalizeServer rejects with FormatError counts as no address.
std::optional<std::string> SettingsPageModel::normalizedAddress(const QString& text) {
    try {
        return normalizeServer(text.toStdString());
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// changed is emitted even when the value is the same as before.
void SettingsPageModel::setFirstRun(bool firstRun) {
    _firstRun = firstRun;
    Q_EMIT changed();
}

// An empty text clears the suggestion, so inviteNote is empty and open() falls back to the
// controller's server.
void SettingsPageModel::setSuggestedServer(const QString& server) {
    _suggestedServer = server.isEmpty() ? std::nullopt : std::optional<QString>(server);
    Q_EMIT changed();
}

QString SettingsPageModel::inviteNote() const {
    if (!_firstRun || !_suggestedServer) {
        return QString();
    }
    return QStringLiteral("这个邀请码来自服务 %1。加入前需要先连接它：确认下面的连接资料，"
                          "保存并连接后会继续加入群聊。")
        .arg(shownText(*_suggestedServer, kShownServerUnits));
}

// Runs its body once per page and not at all without a root. A later call leaves the user's edits
// alone.
void SettingsPageModel::open() {
    if (_opened || root() == nullptr) {
        return;
    }
    _opened = true;
    _heldRoot = root();
    _heldRoot->settingsOpened();
    const ChatController& c = controller();
    _server = _suggestedServer.value_or(QString::fromStdString(c.suggestedServer()));
    // An invitation's service never inherits the access code of the current one.
    _code = _suggestedServer ? QString() : QString::fromStdString(c.registrationCode);
    _lastAddress = normalizedAddress(_server);
    Q_EMIT fieldsChanged();
}

void SettingsPageModel::addressChanged(const QString& text) {
    if (text == _server) {
        return;
    }
    _server = text;
    // Only a move to another valid address empties the code: typing through texts that are not
    // addresses yet, or a trailing "/", keeps it.
    const std::optional<std::string> address = normalizedAddress(text);
    if (address && address != _lastAddress) {
        _code.clear();
        _lastAddress = address;
    }
    Q_EMIT fieldsChanged();
}

void SettingsPageModel::setCode(const QString& code) {
    if (code == _code) {
        return;
    }
    _code = code;
    Q_EMIT fieldsChanged();
}

bool SettingsPageModel::codeHelpVisible() const {
    return DefaultConnection().available();
}

// Also 0 when there is no root, which is the warm palette's index.
int SettingsPageModel::paletteIndex() const {
    return root() != nullptr && root()->appearance().palette() == AppPalette::black ? 1 : 0;
}

// A missing rotation counts as the limit 1, which is index 0. A limit not in kRotationLimits also
// shows index 0.
int SettingsPageModel::rotationIndex() const {
    const std::int64_t limit =
        root() != nullptr && controller().aliasRotation ? controller().aliasRotation->limit : 1;
    for (int i = 0; i < 3; ++i) {
        if (kRotationLimits[i] == limit) {
            return i;
        }
    }
    return 0;
}

QString SettingsPageModel::currentAlias() const {
    return QStringLiteral("当前：") +
           (root() != nullptr ? shownText(controller().displayName, kShownTemporaryIdUnits) : QString());
}

QString SettingsPageModel::usedLine() const {
    const std::int64_t used =
        root() != nullptr && controller().aliasRotation ? controller().aliasRotation->used : 0;
    return QStringLiteral("当前ID已发 %1 条；更换档位不会重置已发条数。").arg(used);
}

QString SettingsPageModel::pushStatus() const {
    return root() != nullptr && controller().push ? QString::fromStdString(controller().push->statusText())
                                                  : QString();
}

QString SettingsPageModel::deviceId() const {
    return root() != nullptr && controller().identity
               ? QString::fromStdString(controller().identity->deviceId)
               : QString();
}

bool SettingsPageModel::defaultServiceOffered() const {
    if (root() == nullptr) {
        return false;
    }
    const DefaultConnection& builtIn = controller().builtInConnection();
    return builtIn.offered() && !builtIn.isForServer(_server.toStdString());
}

// Prefers the built-in service's normalised address and falls back to its raw one. The code is
// emptied even when addressChanged has not already cleared it.
void SettingsPageModel::useDefaultService() {
    if (!defaultServiceOffered() || _saving) {
        return;
    }
    const DefaultConnection& builtIn = controller().builtInConnection();
    addressChanged(QString::fromStdString(builtIn.normalizedServer().value_or(builtIn.server())));
    setCode(QString());
    save();
}

void SettingsPageModel::save() {
    spawn(saveTask());
}

// _saving refuses a second save while one is waiting, and saveLabel reads it to show the
// connecting text.
QCoro::Task<> SettingsPageModel::saveTask() {
    if (_saving || root() == nullptr) {
        co_return;
    }
    const LifeGuard alive = guard();
    _saving = true;
    Q_EMIT changed();
    ChatController& c = controller();
    // Both as typed: the controller normalises the address and trims and resolves the code.
    const std::exception_ptr failure =
        (co_await failureOf(c.configure(_server.toStdString(), _code.toStdString()))).failure;
    // When the guard reports that the page went away during the wait, the coroutine returns before
    // touching any member.
    if (!alive) {
        co_return;
    }
    _saving = false;
    Q_EMIT changed();
    if (failure) {
        showError(failure); // nothing was saved
        co_return;
    }
    if (c.online) {
        Q_EMIT savedConnected();
        co_return;
    }
    // Saved, but not connected: the user stays to correct the address or the code.
    showText(c.notice ? QString::fromStdString(*c.notice) : kUnreachable);
}

void SettingsPageModel::selectPalette(int index) {
    spawn(selectPaletteTask(index));
}

QCoro::Task<> SettingsPageModel::selectPaletteTask(int index) {
    // Any index outside 0..1 is ignored. Index 1 selects black and index 0 selects warm, matching
    // paletteIndex.
    if (root() == nullptr || index < 0 || index > 1) {
        co_return;
    }
    const LifeGuard alive = guard();
    const AppPalette palette = index == 1 ? AppPalette::black : AppPalette::warm;
    const std::exception_ptr failure = (co_await failureOf(root()->appearance().select(palette))).failure;
    if (!alive) {
        co_return;
    }
    if (failure) {
        showText(kPaletteNotSaved);
    }
    Q_EMIT changed(); // the control shows the palette that is in force
}

void SettingsPageModel::selectRotation(int index) {
    spawn(selectRotationTask(index));
}

QCoro::Task<> SettingsPageModel::selectRotationTask(int index) {
    // The index selects from kRotationLimits, so only 0..2 are accepted.
    if (root() == nullptr || index < 0 || index > 2) {
        co_return;
    }
    const LifeGuard alive = guard();
    const std::exception_ptr failure =
        (co_await failureOf(controller().setAliasRotationLimit(kRotationLimits[index]))).failure;
    if (!alive) {
        co_return;
    }
    showError(failure);
    Q_EMIT changed(); // a refused change puts the old segment back
}

// A clipboard failure is shown as a message rather than leaving the slot.
void SettingsPageModel::copyDeviceId() {
    try {
        copyToClipboard(deviceId());
    } catch (...) {
        showError(std::current_exception());
    }
}

} // namespace lumaret
