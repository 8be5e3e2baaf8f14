/*
 * Backs the upgrade gate's text and buttons. An attached root feeds message and flags through
 * feedGate whenever participation or connection changes. It also supplies the actions once at
 * attach time. Retry, open and default-service each run single-flight through startAction, keyed
 * by a member-pointer flag. runAction awaits the action, turns any exception into a status text
 * and touches the model only while its LifeGuard holds. Copying runs synchronously and reports
 * success or failure in the same status line.
 */
#include "ui/upgrade_gate_model.h"

#include "ui/app_root_model.h"
#include "ui/shown_text.h"

#include "build_settings.h"
#include "core/async/spawn.h"

namespace lumaret {

const QString UpgradeGateModel::kPendingMessage = QStringLiteral("正在验证当前参与政策。本机聊天记录保留。");
const QString UpgradeGateModel::kUpdateHeadline = QStringLiteral("更新后才能继续聊天");
const QString UpgradeGateModel::kUnknownHeadline = QStringLiteral("暂时无法确认安全状态");
const QString UpgradeGateModel::kOpenFailed = QStringLiteral("无法打开下载页，请复制网址后在浏览器中打开。");
const QString UpgradeGateModel::kCopied = QStringLiteral("下载网址已复制，请粘贴到浏览器打开。");
const QString UpgradeGateModel::kCopyFailed = QStringLiteral("复制失败，请手动选中下面的网址复制。");
const QString UpgradeGateModel::kRetryFailed = QStringLiteral("暂时无法重新检查，请稍后重试。");
const QString UpgradeGateModel::kDefaultServiceFailed = QStringLiteral("未能改用默认服务，请稍后重试。");

namespace {

// An already finished task, returned when an action is skipped, so callers and tests can await
// every entry point the same way.
QCoro::Task<> nothing() {
    co_return;
}

} // namespace

UpgradeGateModel::UpgradeGateModel(QObject* parent)
    : QObject(parent), _message(kPendingMessage),
      _downloadUrl(QString::fromUtf8(settings::kDownloadPageUrl)) {}

UpgradeGateModel::~UpgradeGateModel() = default;

void UpgradeGateModel::setInputs(QString message, bool busy, bool updateRequired,
                                 bool defaultServiceOffered) {
    // A block's message may carry a service's text.
    _message = shownText(message, kShownNoticeUnits);
    _busy = busy;
    _updateRequired = updateRequired;
    _defaultServiceOffered = defaultServiceOffered;
    Q_EMIT changed();
}

void UpgradeGateModel::setActions(Actions actions) {
    _actions = std::move(actions);
}

void UpgradeGateModel::setRoot(AppRootModel* root) {
    if (root == _root) {
        return;
    }
    // Cutting the previous connection first means only the current root's changes reach this gate.
    disconnect(_rootConnection);
    _root = root;
    if (_root != nullptr) {
        // The gate shows the policy state and whether the service is the built-in one.
        _rootConnection = connect(_root, &AppRootModel::changed, this, [this](ChatController::Changes kinds) {
            if (kinds & (ChatController::Change::Participation | ChatController::Change::Connection)) {
                syncFromRoot();
            }
        });
        // Actions are taken at attach time; syncFromRoot then pulls the current inputs without
        // waiting for the root's next change.
        setActions(_root->gateActions());
        syncFromRoot();
    }
    Q_EMIT rootChanged();
}

void UpgradeGateModel::syncFromRoot() {
    if (_root != nullptr) {
        _root->feedGate(*this);
    }
}

QString UpgradeGateModel::openLabel() const {
    return _opening ? QStringLiteral("正在打开…") : QStringLiteral("打开下载页");
}

QString UpgradeGateModel::retryLabel() const {
    return checking() ? QStringLiteral("正在检查…") : QStringLiteral("重新检查");
}

void UpgradeGateModel::viewHistory() {
    if (_actions.viewHistory) {
        _actions.viewHistory();
    }
}

void UpgradeGateModel::openUpdate() {
    spawn(openUpdateTask());
}

void UpgradeGateModel::retry() {
    spawn(retryTask());
}

QCoro::Task<> UpgradeGateModel::openUpdateTask() {
    return startAction(&UpgradeGateModel::_opening, _actions.openUpdate, kOpenFailed);
}

QCoro::Task<> UpgradeGateModel::retryTask() {
    if (_busy) {
        return nothing(); // the controller's own check is running; its result will show
    }
    return startAction(&UpgradeGateModel::_retrying, _actions.retry, kRetryFailed);
}

void UpgradeGateModel::useDefaultService() {
    spawn(useDefaultServiceTask());
}

QCoro::Task<> UpgradeGateModel::useDefaultServiceTask() {
    // Never offered while an update is required, since defaultServiceOffered also checks
    // _updateRequired.
    if (!defaultServiceOffered()) {
        return nothing();
    }
    return startAction(&UpgradeGateModel::_switching, _actions.useDefaultService, kDefaultServiceFailed);
}

QCoro::Task<> UpgradeGateModel::startAction(bool UpgradeGateModel::*flag, const AsyncAction& action,
                                            QString failureText) {
    // A press while the same action runs, or with no action supplied, yields a finished task.
    // Otherwise the flag is set, the old status cleared and changed emitted before the action
    // starts, so the view shows the busy state at once.
    if (this->*flag || !action) {
        return nothing();
    }
    this->*flag = true;
    _status.reset();
    Q_EMIT changed();
    // runAction is static and takes the action by value, so the coroutine keeps its own copy even
    // if setActions replaces _actions meanwhile.
    return runAction(this, _life.guard(), action, flag, std::move(failureText));
}

QCoro::Task<> UpgradeGateModel::runAction(UpgradeGateModel* self, LifeGuard guard, AsyncAction action,
                                          bool UpgradeGateModel::*flag, QString failureText) {
    bool failed = false;
    try {
        // Both a throw from action() itself and a failure inside the awaited task land in the
        // catch below.
        QCoro::Task<> task = action();
        co_await task;
    } catch (...) {
        failed = true;
    }
    // The gate may have gone while the action ran (participation allowed, history chosen).
    if (!guard) {
        co_return;
    }
    if (failed) {
        self->_status = failureText;
    }
    // The flag clears on success and failure alike, so the next press can run; a success leaves
    // the status empty, as startAction cleared it.
    self->*flag = false;
    Q_EMIT self->changed();
}

void UpgradeGateModel::copyUpdateUrl() {
    // _copying still rejects a call made while copy is running, as its two changed emissions may
    // reach the view in between.
    if (_copying || !_actions.copy) {
        return;
    }
    _copying = true;
    Q_EMIT changed();
    try {
        _actions.copy(_downloadUrl);
        _status = kCopied;
    } catch (...) {
        _status = kCopyFailed;
    }
    _copying = false;
    Q_EMIT changed();
}

} // namespace lumaret
