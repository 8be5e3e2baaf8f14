#pragma once

#include "engine/chat_controller.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// The create-group dialog's rules for the name as typed: its limit and counter, whether Enter
// creates, and whether a click outside may close the dialog.
class CreateGroupForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)
    Q_PROPERTY(QString counter READ counter NOTIFY nameChanged)
    Q_PROPERTY(bool enterCreates READ enterCreates NOTIFY nameChanged)
    Q_PROPERTY(bool outsideClickCloses READ outsideClickCloses NOTIFY nameChanged)

public:
    static constexpr int kMaxLength = ChatController::kMaxGroupNameLength;

    explicit CreateGroupForm(QObject* parent = nullptr) : QObject(parent) {}

    QString name() const { return _name; }
    void setName(const QString& name);
    int maximumLength() const { return kMaxLength; }
    QString counter() const;
    // Enter creates only a name the controller will take; "创建" still hands on any text, so a
    // blank name shows the controller's reason.
    bool enterCreates() const { return ChatController::isValidGroupName(_name); }
    // A click beside the dialog is easily made by mistake: it never discards a typed name (Escape
    // and "取消" still do).
    bool outsideClickCloses() const { return _name.isEmpty(); }

Q_SIGNALS:
    void nameChanged();

private:
    QString _name;
};

} // namespace lumaret
