/*
 * Stores the typed group name, signalling only on a real change, and shows its length against the
 * limit.
 */
#include "ui/create_group_form.h"

namespace lumaret {

void CreateGroupForm::setName(const QString& name) {
    if (_name == name) {
        return;
    }
    _name = name;
    Q_EMIT nameChanged();
}

QString CreateGroupForm::counter() const {
    return QStringLiteral("%1 / %2").arg(_name.size()).arg(kMaxLength);
}

} // namespace lumaret
