#pragma once

#include "ui/message_list_model.h"
#include "ui/snack_bar_queue.h"

#include "core/async/life_token.h"
#include "core/bytes.h"
#include "engine/chat_controller.h"
#include "mesh/connection_report.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret {

class AppLifecycle;
class AppRootModel;

// What decides the page's rights and the texts that follow from them.
struct ChatScreenInputs {
    bool hasGroup = false;
    bool owner = false;
    bool participationAllowed = false;
    bool canSendToGroup = false;
    std::int64_t keyEpoch = 0;
    bool signalingConnected = false;
    int direct = 0;
    int relay = 0;
    int messageCount = 0;
    bool awaitingFirstSync = false; // the open group's history may still be on its way
};

// What the message area shows: the list, a loading line while the first synchronisation of a
// group without messages runs, or the empty state of a group that has none.
enum class ChatMessageArea { None, Loading, Empty, List };

struct ChatScreenView {
    bool canSend = false;
    QString banner; // empty: no read-only banner
    bool rekeyButton = false;
    QString strip;
    bool stripConnected = false;
    bool inviteButton = false;
    bool inviteEnabled = false;
    QStringList menu; // entry values in display order
    ChatMessageArea messageArea = ChatMessageArea::None;
};

ChatScreenView chatScreenView(const ChatScreenInputs& in);

// How the list goes to its end when the message count changes from `before` to `after`: a list
// that already showed messages glides there; a list shown for the first time starts at its end,
// so its oldest rows are never drawn on the way.
enum class ListEndMove { Stay, Jump, Glide };
ListEndMove listEndMove(int before, int after);
// The menu entry's text for its value ("network", "invites", "rekey", "grant").
QString chatMenuText(const QString& value);
// "临时ID：…· 每 N 条自动更换"; N is 1 without a temporary-ID state.
QString temporaryIdLine(const QString& displayName, std::optional<std::int64_t> limit);

struct DiagnosticsRow {
    QString label;
    QString value;
    bool operator==(const DiagnosticsRow&) const = default;
};
// The connection report sheet's six rows.
QList<DiagnosticsRow> diagnosticsRows(const ConnectionReport& report, int quarantinedCount);
// "到期 " and the expiry as local "yyyy-MM-dd HH:mm".
QString invitationExpiry(std::int64_t expiresAtMs);

// Whether the composer is cleared once a send of `sent` has ended: only after a send that succeeded
// and only while the draft still holds exactly the text that went (text typed while the send ran
// stays; a failed send keeps everything).
bool clearsDraftAfterSend(const QString& sent, const QString& draftNow, bool succeeded);

// Puts `text` on the clipboard; `secret` asks clipboard managers to keep it out of their history.
// Fails when the clipboard did not take it.
void copyToChatClipboard(const QString& text, bool secret);

// The chat page's model: reads the controller on every notification, derives what the page
// shows, and runs the page's operations, each single-flight with its own running flag. Failures
// of operations started here go to the snack bar; results arriving after the page is gone are
// dropped.
class ChatScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::AppRootModel* root READ root WRITE setRoot NOTIFY rootChanged)
    Q_PROPERTY(lumaret::MessageListModel* messages READ messages CONSTANT)
    Q_PROPERTY(bool hasGroup READ hasGroup NOTIFY changed)
    Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
    Q_PROPERTY(QString memberLine READ memberLine NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString banner READ banner NOTIFY changed)
    // "list", "loading", "empty", or "" without an open group.
    Q_PROPERTY(QString messageArea READ messageArea NOTIFY changed)
    Q_PROPERTY(bool rekeyButton READ rekeyButton NOTIFY changed)
    Q_PROPERTY(QString strip READ strip NOTIFY changed)
    // The connection report sheet's rows and summary, following the report as the strip does.
    Q_PROPERTY(QVariantMap connectionReport READ diagnostics NOTIFY changed)
    Q_PROPERTY(bool stripConnected READ stripConnected NOTIFY changed)
    Q_PROPERTY(bool inviteButton READ inviteButton NOTIFY changed)
    Q_PROPERTY(bool inviteEnabled READ inviteEnabled NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY changed)
    Q_PROPERTY(QString temporaryId READ temporaryId NOTIFY changed)
    Q_PROPERTY(QString temporaryIdLine READ temporaryIdLine NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled NOTIFY changed)
    Q_PROPERTY(bool inviting READ inviting NOTIFY changed)
    Q_PROPERTY(bool revoking READ revoking NOTIFY changed)
    Q_PROPERTY(bool rekeying READ rekeying NOTIFY changed)
    Q_PROPERTY(int composerMaxLength READ composerMaxLength CONSTANT)
    // The composer's text as it stands (the page binds it).
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY inviteChanged)
    Q_PROPERTY(QString inviteId READ inviteId NOTIFY inviteChanged)
    Q_PROPERTY(QString inviteGroupName READ inviteGroupName NOTIFY inviteChanged)

public:
    // Sends the composer's copy of a recording; the callee copies what it keeps, the composer
    // zero-fills the copy once the send has ended.
    using VoiceSend = std::function<QCoro::Task<>(std::shared_ptr<SecretBytes>)>;

    // How long the "copied" confirmation stays up.
    static constexpr std::int64_t kCopiedShowMs = 2000;

    explicit ChatScreenModel(QObject* parent = nullptr);
    ~ChatScreenModel() override;

    AppRootModel* root() const { return _root; }
    void setRoot(AppRootModel* root);
    ChatController* controller() const;
    // The application's lifecycle as the voice views observe it; may be null.
    std::shared_ptr<AppLifecycle> lifecycle() const;

    MessageListModel* messages() const { return _messages; }
    bool hasGroup() const { return _hasGroup; }
    QString groupName() const { return _groupName; }
    QString memberLine() const { return _memberLine; }
    bool canSend() const { return _view.canSend; }
    QString banner() const { return _view.banner; }
    QString messageArea() const;
    bool rekeyButton() const { return _view.rekeyButton; }
    QString strip() const { return _view.strip; }
    bool stripConnected() const { return _view.stripConnected; }
    bool inviteButton() const { return _view.inviteButton; }
    bool inviteEnabled() const { return _view.inviteEnabled && !_inviting; }
    QString notice() const { return _notice; }
    bool noticeShown() const { return !_notice.isEmpty(); }
    QString temporaryId() const { return _temporaryId; }
    QString temporaryIdLine() const { return _temporaryIdLine; }
    bool sending() const { return _sending; }
    bool recording() const { return _recording; }
    bool microphoneEnabled() const { return _view.canSend && !_recording; }
    bool inviting() const { return _inviting; }
    bool revoking() const { return _revoking; }
    bool rekeying() const { return _rekeying; }
    int composerMaxLength() const;
    QString draft() const { return _draft; }
    void setDraft(const QString& draft);
    QString inviteCode() const { return _inviteCode; }
    QString inviteId() const { return _inviteId; }
    QString inviteGroupName() const { return _inviteGroupName; }

    // The menu's entries, built when it opens: [{value, text}].
    Q_INVOKABLE QVariantList menuEntries() const;
    Q_INVOKABLE QString menuText(const QString& value) const { return chatMenuText(value); }
    // One key event of the composer. Answers {handled, action ("send", "lineBreak", "focusNext",
    // "focusPrevious", "scrollList" or ""), text, cursor, edited}; for "lineBreak" `edited` says
    // whether the text changed.
    Q_INVOKABLE QVariantMap composerKey(int key, int modifiers, bool keyDown, bool repeat, bool composing,
                                        const QString& text, int selectionStart, int selectionEnd) const;

    // Sends the composer's text; `clearDraft` empties the composer when the rule above says so.
    Q_INVOKABLE void send(const QString& text);
    Q_INVOKABLE void react(const QString& messageId, const QString& emoji);
    QCoro::Task<> reactTask(QString messageId, QString emoji);
    Q_INVOKABLE void clearError();
    Q_INVOKABLE void grantPendingKeys();
    Q_INVOKABLE void retryConnection();
    Q_INVOKABLE void rekey();
    // Creates an invitation; `inviteReady` opens its sheet.
    Q_INVOKABLE void createInvite();
    QCoro::Task<> createInviteTask();
    Q_INVOKABLE void copyInviteCode();
    // Revokes one of the open group's invitations; `inviteRevoked(id)` closes the sheet.
    Q_INVOKABLE void revokeInvite(const QString& inviteId);
    // The open group's stored invitations for the manager: [{inviteId, title, subtitle}];
    // `ok` false when there is no group or the store could not be read.
    Q_INVOKABLE QVariantMap invitations() const;
    // The report as it stands now: {rows: [{label, value}], summary}.
    Q_INVOKABLE QVariantMap diagnostics() const;
    // Copies a message's text with the "消息已复制" snack bar; false (and the failure shown) when
    // the clipboard refused it.
    Q_INVOKABLE bool copyMessage(const QString& text);

    // The voice sheet opens (remembering the open group) and closes.
    Q_INVOKABLE bool beginVoice();
    Q_INVOKABLE void endVoice();
    // Sends a recording to the group open when the sheet opened, or fails when it changed.
    VoiceSend voiceSend() const;
    // The decrypted voice of one of the open group's messages.
    QCoro::Task<SecretBytes> loadVoice(std::string messageId) const;

    void showError(std::exception_ptr error) const;
    void showText(const QString& text, std::int64_t showMs = SnackBarQueue::kShowMs) const;

    // Tests replace the clipboard.
    using Copy = std::function<void(const QString& text, bool secret)>;
    void setCopy(Copy copy) { _copy = std::move(copy); }

Q_SIGNALS:
    void changed();
    void rootChanged();
    void inviteChanged();
    void draftChanged();
    void clearDraft();
    void inviteReady();
    void inviteRevoked(const QString& inviteId);
    // The temporary ID changed: its old line fades out.
    void temporaryIdReplaced(const QString& oldLine);
    // The message count changed: the list goes to its end, gliding there when `animated`.
    void scrollToEnd(bool animated);

private:
    // Re-reads what `kinds` cover; the message rows only when the messages or the group changed.
    void refresh(ChatController::Changes kinds);
    using Action = std::function<QCoro::Task<>()>;
    // Runs `action` while `flag` is set (nothing when it already is); failures to the snack bar.
    void runFlagged(bool ChatScreenModel::*flag, Action action, std::function<void()> onSuccess = {});
    static QCoro::Task<> runFlaggedTask(ChatScreenModel* self, LifeGuard guard, bool ChatScreenModel::*flag,
                                        Action action, std::function<void()> onSuccess);

    AppRootModel* _root = nullptr;
    QMetaObject::Connection _rootConnection;
    MessageListModel* _messages = nullptr;
    std::optional<std::string> _rowsGroup; // storage ID of the group whose rows `_messages` holds
    ChatScreenView _view;
    bool _hasGroup = false;
    QString _groupName;
    QString _memberLine;
    QString _notice;
    QString _temporaryId;
    QString _temporaryIdLine;
    int _lastMessageCount = 0;
    QString _draft;
    bool _sending = false;
    bool _recording = false;
    bool _inviting = false;
    bool _revoking = false;
    bool _rekeying = false;
    bool _retrying = false;
    bool _granting = false;
    std::string _voiceGroup; // storage ID of the group open when the voice sheet opened
    QString _inviteCode;
    QString _inviteId;
    QString _inviteGroupName;
    Copy _copy;
    LifeToken _life;
};

} // namespace lumaret
