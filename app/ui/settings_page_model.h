#pragma once

#include "ui/page_model.h"

#include <QPointer>
#include <QString>

#include <optional>

namespace lumaret {

// The settings page's rules: the fields' first texts, the address-change rule that empties the
// access code when another service is typed, save-and-connect, the palette and rotation-limit
// choices, and the device identity. The view closes the page with true on `savedConnected`.
class SettingsPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool firstRun READ firstRun WRITE setFirstRun NOTIFY changed)
    Q_PROPERTY(QString suggestedServer READ suggestedServer WRITE setSuggestedServer NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString inviteNote READ inviteNote NOTIFY changed)
    Q_PROPERTY(QString server READ server WRITE addressChanged NOTIFY fieldsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY changed)
    Q_PROPERTY(bool codeHelpVisible READ codeHelpVisible CONSTANT)
    Q_PROPERTY(int paletteIndex READ paletteIndex NOTIFY changed)
    Q_PROPERTY(int rotationIndex READ rotationIndex NOTIFY changed)
    Q_PROPERTY(QString currentAlias READ currentAlias NOTIFY changed)
    Q_PROPERTY(QString usedLine READ usedLine NOTIFY changed)
    Q_PROPERTY(QString pushStatus READ pushStatus NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
    Q_PROPERTY(bool defaultServiceOffered READ defaultServiceOffered NOTIFY fieldsChanged)

public:
    static const QString kUnreachable;
    static const QString kPaletteNotSaved;
    // The choices of the rotation control, in its order.
    static constexpr std::int64_t kRotationLimits[] = {1, 10, 50};

    explicit SettingsPageModel(QObject* parent = nullptr);
    ~SettingsPageModel() override;

    // The address in its normalised form; none when it is not a service address.
    static std::optional<std::string> normalizedAddress(const QString& text);

    bool firstRun() const { return _firstRun; }
    void setFirstRun(bool firstRun);
    QString suggestedServer() const { return _suggestedServer.value_or(QString()); }
    void setSuggestedServer(const QString& server);
    QString title() const { return _firstRun ? QStringLiteral("连接你的聊天空间") : QStringLiteral("设置"); }
    // Why a first run that came from an invitation lands here, with the invitation's service; empty
    // otherwise.
    QString inviteNote() const;
    QString server() const { return _server; }
    QString code() const { return _code; }
    void setCode(const QString& code);
    bool saving() const { return _saving; }
    QString saveLabel() const { return _saving ? QStringLiteral("正在连接…") : QStringLiteral("保存并连接"); }
    bool codeHelpVisible() const;
    int paletteIndex() const;
    int rotationIndex() const;
    QString currentAlias() const;
    QString usedLine() const;
    QString pushStatus() const;
    QString deviceId() const;
    // The address field names another service than the build's own.
    bool defaultServiceOffered() const;

    // The page is first shown: fills both fields once.
    Q_INVOKABLE void open();
    // Every edit of the address field.
    Q_INVOKABLE void addressChanged(const QString& text);
    Q_INVOKABLE void save();
    // Puts the build's own service in the fields (its code is filled in by the controller) and
    // saves: one action back from a service that cannot be reached.
    Q_INVOKABLE void useDefaultService();
    Q_INVOKABLE void selectPalette(int index);
    Q_INVOKABLE void selectRotation(int index);
    Q_INVOKABLE void copyDeviceId();

    QCoro::Task<> saveTask();
    QCoro::Task<> selectPaletteTask(int index);
    QCoro::Task<> selectRotationTask(int index);

Q_SIGNALS:
    void fieldsChanged();
    // The save ended connected: the page closes with true.
    void savedConnected();

protected:
    // The service and its status, the temporary ID and its rotation, the push state.
    ChatController::Changes shownChanges() const override {
        return ChatController::Change::Connection | ChatController::Change::Notice |
               ChatController::Change::Identity | ChatController::Change::Push;
    }

private:
    bool _firstRun = false;
    std::optional<QString> _suggestedServer;
    bool _opened = false;
    QString _server;
    QString _code;
    std::optional<std::string> _lastAddress;
    bool _saving = false;
    // The root told that a connection settings page is open, until this page goes away.
    QPointer<AppRootModel> _heldRoot;
};

} // namespace lumaret
