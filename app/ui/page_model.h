#pragma once

#include "core/async/life_token.h"
#include "core/records.h"
#include "engine/chat_controller.h"

#include <QCoro/QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <exception>

namespace lumaret {

class AppRootModel;

// What every page's view model shares: the application root it reads, a change signal that
// follows the controller and the appearance, and a life token so that work finishing after the
// page has gone touches nothing.
class PageModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(lumaret::AppRootModel* root READ root WRITE setRoot NOTIFY rootChanged)

public:
    explicit PageModel(QObject* parent = nullptr);
    ~PageModel() override;

    AppRootModel* root() const { return _root; }
    void setRoot(AppRootModel* root);

Q_SIGNALS:
    void changed();
    void rootChanged();

protected:
    // Run once the root is known, before the first change signal.
    virtual void attached() {}
    // The change kinds this page shows; `changed` follows only these.
    virtual ChatController::Changes shownChanges() const { return ChatController::kAllChanges; }
    ChatController& controller() const;
    // Shows a failure of an operation this page started, while the page is shown.
    void showError(std::exception_ptr error) const;
    void showText(const QString& text) const;
    LifeGuard guard() const { return _life.guard(); }

private:
    AppRootModel* _root = nullptr;
    QMetaObject::Connection _rootConnection;
    LifeToken _life;
};

// How an awaited operation ended: its failure, or none.
struct Outcome {
    std::exception_ptr failure;
};

// Awaits `task` and hands back its failure instead of throwing it, so that the caller can show
// it after the await (no co_await inside a catch).
QCoro::Task<Outcome> failureOf(QCoro::Task<> task);

} // namespace lumaret

// Pages hand groups to each other (the join page to the home page) as QVariant.
Q_DECLARE_METATYPE(lumaret::Group)
