/*
 * Derives the chat page's state from the controller and runs the page's actions. Free functions
 * turn plain inputs into view texts and flags, so the rules can be checked without a controller.
 * ChatScreenModel feeds them in refresh, which runs on each controller change once setRoot has
 * connected it. Actions run as spawned coroutines: runFlagged holds a per-action flag so a second
 * request while one runs is dropped, and each task checks a LifeGuard from _life before touching
 * the model, so results arriving after the model is destroyed are discarded. Failures go to the
 * root's snack bar.
 */
#include "ui/chat_screen_model.h"

#include "ui/app_root_model.h"
#include "ui/composer_key_rule.h"
#include "ui/freed_memory.h"
#include "ui/shown_text.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "engine/chat_controller.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QMimeData>

namespace lumaret {

ChatScreenView chatScreenView(const ChatScreenInputs& in) {
    ChatScreenView view;
    view.canSend = in.hasGroup && in.canSendToGroup;
    if (!view.canSend) {
        // The banner names the first cause that applies: participation not allowed, then a nonzero
        // key epoch, then epoch 0. Only that last case gives the owner the rekey button.
        if (!in.participationAllowed) {
            view.banner = QStringLiteral("本机历史 · 只读，参与验证完成前不能发送。");
        } else if (in.keyEpoch != 0) {
            view.banner = QStringLiteral("当前群密钥尚未就绪，请等待群主补发后重新同步。");
        } else {
            view.banner = QStringLiteral("本群正在等待群主更新密钥，历史保留。");
            view.rekeyButton = in.owner;
        }
    }
    view.stripConnected = in.signalingConnected;
    // Direct and relay counts appear only while signaling is connected; otherwise the strip tells
    // a group that can still queue messages from a read-only one.
    if (in.signalingConnected) {
        view.strip = QStringLiteral("直连 %1 · 中继 %2 · 离线同步已连接").arg(in.direct).arg(in.relay);
    } else if (view.canSend) {
        view.strip = QStringLiteral("正在恢复连接 · 本机可继续编辑和排队");
    } else {
        view.strip = QStringLiteral("只读历史 · 当前不能发送");
    }
    if (in.hasGroup) {
        // Without a group the area stays None. With messages it is List; with none, Loading while
        // the first sync may still deliver history, else Empty.
        view.messageArea = in.messageCount > 0    ? ChatMessageArea::List
                           : in.awaitingFirstSync ? ChatMessageArea::Loading
                                                  : ChatMessageArea::Empty;
    }
    view.inviteButton = in.owner;
    view.inviteEnabled = in.owner && view.canSend;
    // Everyone gets the network entry. Owners add invites, and then rekey and grant only when
    // participation is allowed, in that order.
    view.menu = {QStringLiteral("network")};
    if (in.owner) {
        view.menu.append(QStringLiteral("invites"));
        if (in.participationAllowed) {
            view.menu.append({QStringLiteral("rekey"), QStringLiteral("grant")});
        }
    }
    return view;
}

// Example: 0→5 jumps (first fill), 5→6 and 6→5 glide, 5→0 jumps, and 5→5 stays.
ListEndMove listEndMove(int before, int after) {
    if (before == after) {
        return ListEndMove::Stay;
    }
    return before > 0 && after > 0 ? ListEndMove::Glide : ListEndMove::Jump;
}

QString chatMenuText(const QString& value) {
    if (value == QStringLiteral("network")) {
        return QStringLiteral("连接状态");
    }
    if (value == QStringLiteral("invites")) {
        return QStringLiteral("管理邀请");
    }
    if (value == QStringLiteral("rekey")) {
        return QStringLiteral("更新本群密钥");
    }
    // Any value other than the first three, an unknown one included, gets the grant text.
    return QStringLiteral("为已升级成员补发密钥");
}

QString temporaryIdLine(const QString& displayName, std::optional<std::int64_t> limit) {
    return QStringLiteral("临时ID：") + displayName + QStringLiteral(" · 每 ") +
           QString::number(limit.value_or(1)) + QStringLiteral(" 条自动更换");
}

QList<DiagnosticsRow> diagnosticsRows(const ConnectionReport& report, int quarantinedCount) {
    // Each count becomes the number followed by the line unit. The last connect time is shown in
    // ms, or as a no-data text when absent.
    const auto lines = [](std::int64_t n) { return QString::number(n) + QStringLiteral(" 条"); };
    return {
        {QStringLiteral("信令连接"),
         report.signalingConnected ? QStringLiteral("已连接") : QStringLiteral("等待重连")},
        {QStringLiteral("P2P 直连"), lines(report.direct)},
        {QStringLiteral("TURN 中继"), lines(report.relay)},
        {QStringLiteral("连接中 / 路径未确认"), lines(report.connecting)},
        {QStringLiteral("最近建连耗时"), report.lastConnectMs
                                             ? QString::number(*report.lastConnectMs) + QStringLiteral(" ms")
                                             : QStringLiteral("暂无数据")},
        {QStringLiteral("隔离的异常消息"), lines(quarantinedCount)},
    };
}

QString invitationExpiry(std::int64_t expiresAtMs) {
    // fromMSecsSinceEpoch gives local time, so the expiry is formatted in the user's zone.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(expiresAtMs);
    return QStringLiteral("到期 ") + at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void copyToChatClipboard(const QString& text, bool secret) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        // Throws StateError; copyInviteCode and copyMessage catch it and report through the snack
        // bar.
        throw StateError("no clipboard");
    }
    auto* data = new QMimeData;
    data->setText(text);
    if (secret) {
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    }
    // setMimeData takes ownership of the QMimeData, so it is not deleted here.
    clipboard->setMimeData(data);
    // The clipboard does not report a refused write; reading it back is the only check there is.
    if (clipboard->text() != text) {
        throw StateError("clipboard refused the text");
    }
}

ChatScreenModel::ChatScreenModel(QObject* parent)
    : QObject(parent), _messages(new MessageListModel(this)), _copy(copyToChatClipboard) {}

ChatScreenModel::~ChatScreenModel() {
    // The page is being left: its rows and delegates are freed now, the group's messages when
    // its close has run.
    releaseFreedMemorySoon();
}

void ChatScreenModel::setRoot(AppRootModel* root) {
    // Setting the same root does nothing. With a null root only rootChanged fires, and the derived
    // state keeps its last values.
    if (root == _root) {
        return;
    }
    // The old controller connection is dropped before the new one is made, so refresh never runs
    // for two roots at once.
    disconnect(_rootConnection);
    _root = root;
    if (_root != nullptr) {
        _rootConnection =
            connect(&_root->controller(), &ChatController::changed, this, &ChatScreenModel::refresh);
        // A refresh covering every change kind follows at once, so the page does not wait for the
        // controller's next notification.
        refresh(ChatController::kAllChanges);
    }
    Q_EMIT rootChanged();
}

int ChatScreenModel::composerMaxLength() const {
    return kComposerMaxLength;
}

ChatController* ChatScreenModel::controller() const {
    return _root != nullptr ? &_root->controller() : nullptr;
}

std::shared_ptr<AppLifecycle> ChatScreenModel::lifecycle() const {
    return _root != nullptr ? _root->controller().lifecycle() : nullptr;
}

void ChatScreenModel::refresh(ChatController::Changes kinds) {
    // Push state is not shown here. The group list is: whether the open group can be sent to
    // reads its listed record.
    if (!(kinds & ~ChatController::Changes(ChatController::Change::Push))) {
        return;
    }
    // refresh is reached only through the connection made in setRoot or the call right after it,
    // both with a non-null root, so controller() is not null here.
    const ChatController& c = *controller();
    ChatScreenInputs in;
    in.hasGroup = c.activeGroup.has_value();
    in.owner = c.isOwner();
    in.participationAllowed = c.participationAllowed();
    in.canSendToGroup = in.hasGroup && c.canSendToGroup(*c.activeGroup);
    in.keyEpoch = in.hasGroup ? c.activeGroup->keyEpoch : 0;
    in.signalingConnected = c.connectionReport.signalingConnected;
    in.direct = c.connectionReport.direct;
    in.relay = c.connectionReport.relay;
    // Without a group the count is 0 even if the controller still holds messages, so the area is
    // never chosen from a stale list.
    in.messageCount = in.hasGroup ? static_cast<int>(c.messages.size()) : 0;
    in.awaitingFirstSync = c.awaitingFirstSync;
    _view = chatScreenView(in);
    _hasGroup = in.hasGroup;
    _groupName = in.hasGroup ? shownText(c.activeGroup->name, kShownGroupNameUnits) : QString();
    _memberLine = QString::number(c.members.size()) + QStringLiteral(" 位成员 · 加密群聊");
    _notice = c.notice ? shownText(*c.notice, kShownNoticeUnits) : QString();
    // The previous ID and line are kept so a replaced temporary ID can hand its old line to
    // temporaryIdReplaced.
    const QString oldId = _temporaryId;
    const QString oldLine = _temporaryIdLine;
    _temporaryId = shownText(c.displayName, kShownTemporaryIdUnits);
    _temporaryIdLine = lumaret::temporaryIdLine(
        _temporaryId, c.aliasRotation ? std::optional<std::int64_t>(c.aliasRotation->limit) : std::nullopt);
    // Both branches are lvalues, so the controller's messages are passed on, not copied.
    static const std::vector<ChatMessage> kNoMessages;
    // Only a new list or another open group changes the rows: the open group's record alone (a
    // member refresh, a key sync, a push hint for another group) does not, and matching every row
    // again for it costs as much as a change.
    std::optional<std::string> shownGroup;
    if (in.hasGroup) {
        shownGroup = c.activeGroup->storageId();
    }
    // Example: a member refresh of the open group leaves shownGroup equal to _rowsGroup with no
    // Messages flag, so the rows stay. Opening another group or closing it (nullopt) differs and
    // reapplies; with no group the rows are emptied under an empty ID.
    if (kinds.testFlag(ChatController::Change::Messages) || shownGroup != _rowsGroup) {
        _messages->apply(in.hasGroup ? c.messages : kNoMessages, shownGroup.value_or(std::string()));
        _rowsGroup = std::move(shownGroup);
    }
    Q_EMIT changed();
    // The first ID read, with the old one empty, never signals a replacement.
    if (!oldId.isEmpty() && oldId != _temporaryId) {
        Q_EMIT temporaryIdReplaced(oldLine);
    }
    // Any change of the count, up or down, scrolls to the end; reactions and states alone do not.
    const int count = static_cast<int>(c.messages.size());
    // _lastMessageCount starts at 0, so the first refresh that brings messages jumps rather than
    // glides.
    const ListEndMove move = listEndMove(_lastMessageCount, count);
    _lastMessageCount = count;
    if (move != ListEndMove::Stay) {
        Q_EMIT scrollToEnd(move == ListEndMove::Glide);
    }
}

QString ChatScreenModel::messageArea() const {
    // None maps to an empty string, as does any value the switch does not return for.
    switch (_view.messageArea) {
    case ChatMessageArea::None:
        break;
    case ChatMessageArea::Loading:
        return QStringLiteral("loading");
    case ChatMessageArea::Empty:
        return QStringLiteral("empty");
    case ChatMessageArea::List:
        return QStringLiteral("list");
    }
    return {};
}

QVariantList ChatScreenModel::menuEntries() const {
    QVariantList entries;
    // Entries keep the view's menu order, each paired with its display text.
    for (const QString& value : _view.menu) {
        entries.append(
            QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("text"), chatMenuText(value)}});
    }
    return entries;
}

QVariantMap ChatScreenModel::composerKey(int key, int modifiers, bool keyDown, bool repeat, bool composing,
                                         const QString& text, int selectionStart, int selectionEnd) const {
    ComposerKey event;
    // Translates Qt key codes and modifier bits into a ComposerKey, lets composerKeyDecision
    // choose, and names the chosen action as a string for the page.
    event.enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    event.shift = (modifiers & Qt::ShiftModifier) != 0;
    // Alt and Meta count as control too, so any of the three marks the event as controlled.
    event.control = (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    event.keyDown = keyDown;
    event.repeat = repeat;
    event.composing = composing;
    // Shift+Tab arrives as Backtab on most platforms, as Tab with Shift on some.
    const bool tabKey = key == Qt::Key_Tab || key == Qt::Key_Backtab;
    event.backtab = tabKey && (key == Qt::Key_Backtab || event.shift);
    event.tab = tabKey && !event.backtab;
    event.list = listKeyOf(key, Qt::KeyboardModifiers(modifiers), true);
    const ComposerKeyDecision decision = composerKeyDecision(event);
    QVariantMap answer{{QStringLiteral("handled"), decision.handled}, {QStringLiteral("action"), QString()}};
    if (decision.action == ComposerKeyAction::FocusNext) {
        answer[QStringLiteral("action")] = QStringLiteral("focusNext");
    } else if (decision.action == ComposerKeyAction::FocusPrevious) {
        answer[QStringLiteral("action")] = QStringLiteral("focusPrevious");
    } else if (decision.action == ComposerKeyAction::ScrollList) {
        answer[QStringLiteral("action")] = QStringLiteral("scrollList");
    } else if (decision.action == ComposerKeyAction::Send) {
        answer[QStringLiteral("action")] = QStringLiteral("send");
    } else if (decision.action == ComposerKeyAction::LineBreak) {
        answer[QStringLiteral("action")] = QStringLiteral("lineBreak");
        // Only the line break action edits text here. When insertLineBreak yields no edit, edited
        // is false and text and cursor are absent from the answer.
        const auto edit = insertLineBreak(text, selectionStart, selectionEnd);
        answer[QStringLiteral("edited")] = edit.has_value();
        if (edit) {
            answer[QStringLiteral("text")] = edit->text;
            answer[QStringLiteral("cursor")] = edit->cursor;
        }
    }
    return answer;
}

void ChatScreenModel::showError(std::exception_ptr error) const {
    // Without a root the error is dropped silently; showText below does the same.
    if (_root != nullptr) {
        _root->snackBar()->showError(error);
    }
}

void ChatScreenModel::showText(const QString& text, std::int64_t showMs) const {
    if (_root != nullptr) {
        _root->snackBar()->showText(text, showMs);
    }
}

bool clearsDraftAfterSend(const QString& sent, const QString& draftNow, bool succeeded) {
    // Example: sent "hi" with the draft still "hi" clears the composer; a draft of "hi there" or
    // an empty draft keeps it.
    return succeeded && !draftNow.isEmpty() && draftNow == sent;
}

void ChatScreenModel::setDraft(const QString& draft) {
    // Equal text emits nothing, so a binding that writes back the same draft does not signal
    // again.
    if (_draft == draft) {
        return;
    }
    _draft = draft;
    Q_EMIT draftChanged();
}

void ChatScreenModel::send(const QString& text) {
    ChatController* c = controller();
    // Whitespace-only text, or no root, sends nothing.
    if (text.trimmed().isEmpty() || c == nullptr) {
        return;
    }
    // The text goes untrimmed; the composer is cleared only if it still holds this text.
    const std::string sent = text.toStdString();
    // Passes true for succeeded because onSuccess runs only when the send did not throw. _draft is
    // read when the send ends, not now, so text typed meanwhile keeps the composer.
    runFlagged(
        &ChatScreenModel::_sending, [c, sent] { return c->send(sent); },
        [this, text] {
            if (clearsDraftAfterSend(text, _draft, true)) {
                Q_EMIT clearDraft();
            }
        });
}

void ChatScreenModel::react(const QString& messageId, const QString& emoji) {
    spawn(reactTask(messageId, emoji));
}

QCoro::Task<> ChatScreenModel::reactTask(QString messageId, QString emoji) {
    // Reactions need send rights, read from the view of the last refresh.
    if (!_view.canSend || controller() == nullptr) {
        co_return;
    }
    // The guard is taken before awaiting, so a failure arriving after the model is gone shows
    // nothing.
    const LifeGuard guard = _life.guard();
    std::exception_ptr failure;
    try {
        QCoro::Task<> task = controller()->toggleReaction(messageId.toStdString(), emoji.toStdString());
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard && failure) {
        showError(failure);
    }
}

void ChatScreenModel::clearError() {
    if (controller() != nullptr) {
        controller()->clearError();
    }
}

void ChatScreenModel::runFlagged(bool ChatScreenModel::*flag, Action action,
                                 std::function<void()> onSuccess) {
    // A flag that is already set means the same action is running; the call is dropped, not
    // queued.
    if (this->*flag || controller() == nullptr) {
        return;
    }
    this->*flag = true;
    // changed fires so bindings on sending, rekeying and the other flags update before the action
    // starts.
    Q_EMIT changed();
    // The task is static and gets self and a guard instead of capturing this, so it can finish
    // after the model is destroyed without touching it.
    spawn(runFlaggedTask(this, _life.guard(), flag, std::move(action), std::move(onSuccess)));
}

QCoro::Task<> ChatScreenModel::runFlaggedTask(ChatScreenModel* self, LifeGuard guard,
                                              bool ChatScreenModel::*flag, Action action,
                                              std::function<void()> onSuccess) {
    std::exception_ptr failure;
    try {
        QCoro::Task<> task = action();
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the model is gone, the flag and signals are left alone and any failure is dropped with
    // it.
    if (!guard) {
        co_return;
    }
    // The flag is cleared before onSuccess runs, so a success handler may start the same action
    // again.
    self->*flag = false;
    Q_EMIT self->changed();
    if (failure) {
        self->showError(failure);
    } else if (onSuccess) {
        onSuccess();
    }
}

void ChatScreenModel::grantPendingKeys() {
    ChatController* c = controller();
    // c may be null; runFlagged then returns before the action is ever called.
    runFlagged(&ChatScreenModel::_granting, [c] { return c->grantPendingKeys(); });
}

void ChatScreenModel::retryConnection() {
    ChatController* c = controller();
    runFlagged(&ChatScreenModel::_retrying, [c] { return c->retryConnection(); });
}

void ChatScreenModel::rekey() {
    ChatController* c = controller();
    // The rotation's own end is the only sign that it worked: the service drops the group's
    // connections as it takes the new keys.
    runFlagged(
        &ChatScreenModel::_rekeying, [c] { return c->rekeyActiveGroup(); },
        [this] { showText(QStringLiteral("已更新本群密钥")); });
}

void ChatScreenModel::createInvite() {
    spawn(createInviteTask());
}

QCoro::Task<> ChatScreenModel::createInviteTask() {
    ChatController* c = controller();
    // Checks and sets _inviting itself instead of going through runFlagged, since the result fills
    // the invite fields.
    if (_inviting || c == nullptr || !c->activeGroup) {
        co_return;
    }
    const LifeGuard guard = _life.guard();
    // The group is copied before awaiting, so switching groups during creation does not change
    // which group the invite and its shown name belong to.
    const Group group = *c->activeGroup;
    _inviting = true;
    Q_EMIT changed();
    std::exception_ptr failure;
    Invite invite;
    std::string code;
    try {
        QCoro::Task<Invite> task = c->createInvite(group);
        invite = co_await task;
        // Encoding sits inside the try, so an encode failure is reported the same way as a failed
        // creation.
        code = invite.encodeCompact();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) {
        co_return;
    }
    _inviting = false;
    Q_EMIT changed();
    if (failure) {
        showError(failure);
        co_return;
    }
    // The three invite fields are set together before inviteChanged; inviteReady then opens the
    // sheet.
    _inviteCode = QString::fromStdString(code);
    _inviteId = QString::fromStdString(invite.inviteId);
    _inviteGroupName = shownText(group.name, kShownGroupNameUnits);
    Q_EMIT inviteChanged();
    Q_EMIT inviteReady();
}

void ChatScreenModel::copyInviteCode() {
    try {
        // Any throw from _copy, a test replacement included, shows that error and skips the
        // confirmation.
        _copy(_inviteCode, true);
    } catch (...) {
        showError(std::current_exception());
        return;
    }
    showText(QStringLiteral("邀请码已复制，请私下分享"));
}

bool ChatScreenModel::copyMessage(const QString& text) {
    try {
        _copy(text, false);
    } catch (...) {
        // Unlike copyInviteCode, this shows a fixed retry text instead of the thrown error, and
        // returns false.
        showText(QStringLiteral("复制失败，请重试"));
        return false;
    }
    // A confirmation the user just caused: it only needs to be seen, not read at length.
    showText(QStringLiteral("消息已复制"), kCopiedShowMs);
    return true;
}

void ChatScreenModel::revokeInvite(const QString& inviteId) {
    ChatController* c = controller();
    if (c == nullptr || !c->activeGroup) {
        return;
    }
    // The group is copied into the action, so the revoke targets the group open now even if
    // another opens while it runs.
    const Group group = *c->activeGroup;
    runFlagged(
        &ChatScreenModel::_revoking,
        [c, group, id = inviteId.toStdString()] { return c->revokeInvite(group, id); },
        [this, inviteId] { Q_EMIT inviteRevoked(inviteId); });
}

QVariantMap ChatScreenModel::invitations() const {
    ChatController* c = controller();
    // Without a controller, an open group or a store, the answer is ok false with no rows.
    if (c == nullptr || !c->activeGroup || !c->store) {
        return {{QStringLiteral("ok"), false}};
    }
    QVariantList rows;
    try {
        for (const InvitationRow& row : c->store->invitations(*c->activeGroup)) {
            const QString id = QString::fromStdString(row.inviteId);
            // The title uses the first 8 characters of the invite ID.
            rows.append(QVariantMap{{QStringLiteral("inviteId"), id},
                                    {QStringLiteral("title"), QStringLiteral("邀请 ") + id.left(8)},
                                    {QStringLiteral("subtitle"), invitationExpiry(row.expiresAt)}});
        }
    } catch (...) {
        // A store error discards any rows gathered so far.
        return {{QStringLiteral("ok"), false}};
    }
    return {{QStringLiteral("ok"), true}, {QStringLiteral("rows"), rows}};
}

QVariantMap ChatScreenModel::diagnostics() const {
    ChatController* c = controller();
    // Without a controller the answer is an empty map, with no ok key.
    if (c == nullptr) {
        return {};
    }
    QVariantList rows;
    for (const DiagnosticsRow& row : diagnosticsRows(c->connectionReport, c->quarantinedCount)) {
        rows.append(QVariantMap{{QStringLiteral("label"), row.label}, {QStringLiteral("value"), row.value}});
    }
    return {{QStringLiteral("rows"), rows},
            {QStringLiteral("summary"), QString::fromStdString(c->connectionReport.summary)}};
}

bool ChatScreenModel::beginVoice() {
    ChatController* c = controller();
    // Send rights are checked against the controller directly, not the cached view.
    if (_recording || c == nullptr || !c->activeGroup || !c->canSendToGroup(*c->activeGroup)) {
        return false;
    }
    // voiceSend later compares the open group with this storage ID.
    _voiceGroup = c->activeGroup->storageId();
    _recording = true;
    Q_EMIT changed();
    return true;
}

void ChatScreenModel::endVoice() {
    // Closing an already closed sheet emits nothing.
    if (_recording) {
        _recording = false;
        Q_EMIT changed();
    }
}

namespace {

QCoro::Task<> sendVoiceTo(ChatController* c, LifeGuard guard, std::string storageId,
                          std::shared_ptr<SecretBytes> wav) {
    // Checked when the send runs, not when voiceSend was made: a destroyed model, or a group that
    // was switched or closed, fails with FormatError instead of sending to another group.
    if (!guard || !c->activeGroup || c->activeGroup->storageId() != storageId) {
        throw FormatError("聊天已经切换，请在原群重新录制");
    }
    // wav stays alive across the await because the coroutine frame holds its shared_ptr parameter.
    QCoro::Task<> task = c->sendVoice(wav->view());
    co_await task;
}

QCoro::Task<SecretBytes> loadVoiceOf(ChatController* c, std::string messageId) {
    // Searches the controller's current list by message ID; a message that is no longer listed
    // throws StateError.
    for (const ChatMessage& message : c->messages) {
        if (message.envelope.messageId == messageId) {
            QCoro::Task<SecretBytes> task = c->loadVoice(message);
            co_return co_await task;
        }
    }
    throw StateError("voice message not found");
}

} // namespace

ChatScreenModel::VoiceSend ChatScreenModel::voiceSend() const {
    ChatController* c = controller();
    // The controller, guard and group are captured by value now, so the returned function outlives
    // the sheet and still fails correctly after the group changes.
    const LifeGuard guard = _life.guard();
    const std::string storageId = _voiceGroup;
    return [c, guard, storageId](std::shared_ptr<SecretBytes> wav) {
        return sendVoiceTo(c, guard, storageId, std::move(wav));
    };
}

QCoro::Task<SecretBytes> ChatScreenModel::loadVoice(std::string messageId) const {
    // The message is looked up among the controller's current messages.
    return loadVoiceOf(controller(), std::move(messageId));
}

} // namespace lumaret
