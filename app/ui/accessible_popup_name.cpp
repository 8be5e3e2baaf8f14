/*
 * Writes the name into the target item's attached Accessible.name whenever either property
 * changes.
 */
#include "ui/accessible_popup_name.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>

namespace lumaret {

void AccessiblePopupName::setTarget(QQuickItem* target) {
    if (_target == target) {
        return;
    }
    _target = target;
    apply();
    Q_EMIT changed();
}

void AccessiblePopupName::setName(const QString& name) {
    if (_name == name) {
        return;
    }
    _name = name;
    apply();
    Q_EMIT changed();
}

void AccessiblePopupName::apply() {
    QQmlContext* context = qmlContext(this);
    // Without a target or a QML context nothing is written. A later change to either property
    // tries again.
    if (_target == nullptr || context == nullptr) {
        return;
    }
    // The attached property, resolved through this element's own imports (QtQuick's Accessible).
    QQmlProperty(_target, QStringLiteral("Accessible.name"), context).write(_name);
}

} // namespace lumaret
