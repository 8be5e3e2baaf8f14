#pragma once

#include "ui/page_model.h"

#include "core/invite.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace lumaret {

// The join page's rules: paste, parse and preview, the question before another service is used,
// the settings round trip that connects first, and the join itself. One join at a time (`busy`).
// The view answers the two questions it is asked (`askOtherServer`, `openSettings`) through
// `answerOtherServer` and `settingsClosed`; leaving the page abandons the join.
class JoinPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString joinLabel READ joinLabel NOTIFY changed)
    Q_PROPERTY(bool previewVisible READ previewVisible NOTIFY changed)
    Q_PROPERTY(QString previewName READ previewName NOTIFY changed)
    Q_PROPERTY(QString previewServer READ previewServer NOTIFY changed)

public:
    using JoinAction = std::function<QCoro::Task<Group>(Invite)>;

    static const QString kOtherServerTitle;
    static QString otherServerText(const QString& server);

    explicit JoinPageModel(QObject* parent = nullptr);
    ~JoinPageModel() override;

    QString code() const { return _code; }
    void setCode(const QString& code);
    bool busy() const { return _busy; }
    QString joinLabel() const { return _busy ? QStringLiteral("正在加入…") : QStringLiteral("验证并加入"); }
    bool previewVisible() const { return _preview.has_value(); }
    // The invitation's name and service as the page shows them (bounded); the invitation keeps both.
    QString previewName() const;
    QString previewServer() const;
    const std::optional<Invite>& preview() const { return _preview; }

    // Replaces the whole code with the clipboard's text; nothing when it holds none.
    Q_INVOKABLE void paste();
    // "验证并加入".
    Q_INVOKABLE void join();
    // The answer to askOtherServer: true for "查看连接设置".
    Q_INVOKABLE void answerOtherServer(bool proceed);
    // The settings page asked for by openSettings has closed; `saved` after a connected save.
    Q_INVOKABLE void settingsClosed(bool saved);

    // Replaces ChatController::join (tests).
    void setJoinAction(JoinAction action) { _joinAction = std::move(action); }

Q_SIGNALS:
    void codeChanged();
    void askOtherServer(const QString& title, const QString& text);
    void openSettings(bool firstRun, const QString& suggestedServer);
    // Close the page with the joined group.
    void joined(const QVariant& group);

protected:
    // Whether the installation is set up, and for which service.
    ChatController::Changes shownChanges() const override {
        return ChatController::Change::Connection | ChatController::Change::Identity;
    }

private:
    enum class Step { Idle, AskingOtherServer, InSettings };

    void finish();
    QCoro::Task<> joinPreview();

    QString _code;
    bool _busy = false;
    Step _step = Step::Idle;
    std::optional<Invite> _preview;
    JoinAction _joinAction;
};

} // namespace lumaret
