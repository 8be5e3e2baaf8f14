#pragma once

#include "core/async/life_token.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace lumaret {

class AppRootModel;

// What the gate shows and its three single-flight actions. One instance lives exactly as long as
// the gate is shown, so its flags and status start empty each time the gate appears.
class UpgradeGateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::AppRootModel* root READ root WRITE setRoot NOTIFY rootChanged)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool messageVisible READ messageVisible NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool copying READ copying NOTIFY changed)
    Q_PROPERTY(QString openLabel READ openLabel NOTIFY changed)
    Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool statusVisible READ statusVisible NOTIFY changed)
    Q_PROPERTY(QString downloadUrl READ downloadUrl CONSTANT)
    Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY changed)
    Q_PROPERTY(bool defaultServiceOffered READ defaultServiceOffered NOTIFY changed)
    Q_PROPERTY(bool switching READ switching NOTIFY changed)

public:
    using AsyncAction = std::function<QCoro::Task<>()>;

    struct Actions {
        std::function<void()> viewHistory;
        AsyncAction retry;
        AsyncAction openUpdate;
        // Puts the download address on the clipboard; fails when it did not get there.
        std::function<void(const QString&)> copy;
        // Saves the build's own service as the connection.
        AsyncAction useDefaultService;
    };

    static const QString kPendingMessage;
    static const QString kUpdateHeadline;
    static const QString kUnknownHeadline;
    static const QString kOpenFailed;
    static const QString kCopied;
    static const QString kCopyFailed;
    static const QString kRetryFailed;
    static const QString kDefaultServiceFailed;

    explicit UpgradeGateModel(QObject* parent = nullptr);
    ~UpgradeGateModel() override;

    // Fed by the root on every change of the controller. `defaultServiceOffered`: the installation
    // uses another service than the build's own, which it could go back to.
    void setInputs(QString message, bool busy, bool updateRequired, bool defaultServiceOffered = false);
    void setActions(Actions actions);
    void setDownloadUrl(QString url) { _downloadUrl = std::move(url); }

    AppRootModel* root() const { return _root; }
    void setRoot(AppRootModel* root);

    QString headline() const { return _updateRequired ? kUpdateHeadline : kUnknownHeadline; }
    QString message() const { return _message; }
    bool messageVisible() const { return !_message.trimmed().isEmpty(); }
    bool busy() const { return _busy; }
    bool retrying() const { return _retrying; }
    bool checking() const { return _busy || _retrying; }
    bool opening() const { return _opening; }
    bool copying() const { return _copying; }
    QString openLabel() const;
    QString retryLabel() const;
    QString status() const { return _status.value_or(QString()); }
    bool statusVisible() const { return _status.has_value(); }
    QString downloadUrl() const { return _downloadUrl; }
    // Only a service that demands a newer build leads to the download page; one that cannot be
    // reached or verified offers the way back to the build's own service instead.
    bool defaultServiceOffered() const { return !_updateRequired && _defaultServiceOffered; }
    bool switching() const { return _switching; }
    bool updateRequired() const { return _updateRequired; }

    Q_INVOKABLE void viewHistory();
    Q_INVOKABLE void openUpdate();
    Q_INVOKABLE void copyUpdateUrl();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void useDefaultService();

    // The same actions as tasks, for tests that wait for their end.
    QCoro::Task<> openUpdateTask();
    QCoro::Task<> retryTask();
    QCoro::Task<> useDefaultServiceTask();

Q_SIGNALS:
    void changed();
    void rootChanged();

private:
    // Runs one of the single-flight actions: `flag` is its own running flag.
    QCoro::Task<> startAction(bool UpgradeGateModel::*flag, const AsyncAction& action, QString failureText);
    static QCoro::Task<> runAction(UpgradeGateModel* self, LifeGuard guard, AsyncAction action,
                                   bool UpgradeGateModel::*flag, QString failureText);
    void syncFromRoot();

    AppRootModel* _root = nullptr;
    QMetaObject::Connection _rootConnection;
    QString _message;
    bool _busy = false;
    bool _updateRequired = false;
    bool _defaultServiceOffered = false;
    bool _switching = false;
    bool _retrying = false;
    bool _opening = false;
    bool _copying = false;
    std::optional<QString> _status;
    QString _downloadUrl;
    Actions _actions;
    LifeToken _life;
};

} // namespace lumaret
