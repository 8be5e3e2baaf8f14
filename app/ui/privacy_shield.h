#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// Where the shield learns whether the window is the active one. The real source follows
// QGuiApplication; tests drive a fake, because the offscreen platform is always active.
class ApplicationStateSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual Qt::ApplicationState current() const = 0;

Q_SIGNALS:
    void stateChanged(Qt::ApplicationState state);
};

class GuiApplicationStateSource final : public ApplicationStateSource {
    Q_OBJECT

public:
    explicit GuiApplicationStateSource(QObject* parent = nullptr);
    Qt::ApplicationState current() const override;
};

// Covers the content whenever the application is not the active one. It starts from the
// state the application is really in, so a window that opens in the background opens covered.
class PrivacyShield : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the application root")
    Q_PROPERTY(bool obscured READ obscured NOTIFY obscuredChanged)

public:
    explicit PrivacyShield(ApplicationStateSource& source, QObject* parent = nullptr);
    bool obscured() const { return _obscured; }

Q_SIGNALS:
    void obscuredChanged();

private:
    void update(Qt::ApplicationState state);

    bool _obscured = false;
};

} // namespace lumaret
