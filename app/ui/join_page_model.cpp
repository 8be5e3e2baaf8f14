/*
 * Drives joining a group from an invitation code: join parses the code into a preview, then joins
 * at once, asks whether to use another service, or opens settings first. The step records which
 * question the view was asked, so answerOtherServer and settingsClosed act only in their own step
 * and otherwise do nothing. Each path ends in finish, which clears busy and the step. joinPreview
 * runs as a coroutine and, if the guard taken before its await reports the page gone, returns
 * without touching the model.
 */
#include "ui/join_page_model.h"

#include "ui/app_root_model.h"
#include "ui/shown_text.h"

#include "core/async/spawn.h"
#include "engine/chat_controller.h"

#include <QClipboard>
#include <QGuiApplication>

namespace lumaret {

const QString JoinPageModel::kOtherServerTitle = QStringLiteral("邀请码使用另一个服务");

QString JoinPageModel::otherServerText(const QString& server) {
    return QStringLiteral("目标地址：\n") + server +
           QStringLiteral(
               "\n\n只有信任这个服务时才继续。接下来需要单独填写它的接入码，不会自动发送当前服务的接入码。");
}

JoinPageModel::JoinPageModel(QObject* parent) : PageModel(parent) {}

JoinPageModel::~JoinPageModel() = default;

void JoinPageModel::setCode(const QString& code) {
    // An equal code returns early, so codeChanged fires only on a real change.
    if (code == _code) {
        return;
    }
    _code = code;
    Q_EMIT codeChanged();
}

QString JoinPageModel::previewName() const {
    return _preview ? shownText(_preview->name, kShownGroupNameUnits) : QString();
}

QString JoinPageModel::previewServer() const {
    return _preview ? shownText(_preview->server, kShownServerUnits) : QString();
}

void JoinPageModel::paste() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = clipboard != nullptr ? clipboard->text() : QString();
    // An empty or absent clipboard leaves the current code as it is.
    if (!text.isEmpty()) {
        setCode(text);
    }
}

void JoinPageModel::join() {
    // A second join while one runs, or a page without a root, is ignored.
    if (_busy || root() == nullptr) {
        return;
    }
    _busy = true;
    Q_EMIT changed();
    ChatController& c = controller();
    try {
        _preview = c.parseInvite(_code.toStdString());
    } catch (...) {
        showError(std::current_exception()); // the preview keeps the last code that parsed
        finish();
        return;
    }
    Q_EMIT changed();
    // Connected to a different service: the join waits for answerOtherServer.
    if (c.configured() && _preview->server != c.server) {
        _step = Step::AskingOtherServer;
        Q_EMIT askOtherServer(kOtherServerTitle, otherServerText(previewServer()));
        return;
    }
    // Nothing configured yet: settings open as a first run with the invitation's service
    // suggested, and the join waits for settingsClosed.
    if (!c.configured()) {
        _step = Step::InSettings;
        Q_EMIT openSettings(true, QString::fromStdString(_preview->server));
        return;
    }
    spawn(joinPreview());
}

void JoinPageModel::answerOtherServer(bool proceed) {
    if (_step != Step::AskingOtherServer) {
        return;
    }
    if (!proceed) {
        finish();
        return;
    }
    _step = Step::InSettings;
    // Not a first run, since a service is already configured here.
    Q_EMIT openSettings(false, QString::fromStdString(_preview->server));
}

void JoinPageModel::settingsClosed(bool saved) {
    if (_step != Step::InSettings) {
        return;
    }
    if (!saved) {
        finish();
        return;
    }
    spawn(joinPreview());
}

QCoro::Task<> JoinPageModel::joinPreview() {
    // The step returns to Idle before the await, so a late answer from the view finds no question
    // open; busy stays set until finish.
    _step = Step::Idle;
    const LifeGuard alive = guard();
    const Invite invite = *_preview;
    std::optional<Group> group;
    std::exception_ptr failure;
    try {
        // A join action set for tests replaces the controller's join.
        QCoro::Task<Group> joining = _joinAction ? _joinAction(invite) : controller().join(invite);
        group = co_await joining;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    finish();
    if (failure) {
        showError(failure);
        co_return;
    }
    Q_EMIT joined(QVariant::fromValue(*group));
}

void JoinPageModel::finish() {
    _step = Step::Idle;
    _busy = false;
    Q_EMIT changed();
}

} // namespace lumaret
