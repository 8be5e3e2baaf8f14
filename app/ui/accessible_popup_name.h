#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// Names an item for screen readers from outside the place it is declared. A Popup is no Item, so
// QML cannot attach `Accessible` to it, and a sheet would be an unnamed dialog: this writes the name
// on the item that stands for the popup in the accessibility tree (its content item's parent). A
// ScrollView's own scroll bars are named the same way.
class AccessiblePopupName : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)

public:
    explicit AccessiblePopupName(QObject* parent = nullptr) : QObject(parent) {}

    QQuickItem* target() const { return _target; }
    void setTarget(QQuickItem* target);
    QString name() const { return _name; }
    void setName(const QString& name);

Q_SIGNALS:
    void changed();

private:
    void apply();

    QPointer<QQuickItem> _target;
    QString _name;
};

} // namespace lumaret
