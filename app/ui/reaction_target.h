#pragma once

#include "ui/message_list_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// The message the chat page's reaction picker answers for, held by its ID rather than by the
// list row that showed it: rows come and go as messages arrive and the list scrolls, the picker
// stays. When the message leaves the list (or the list empties as the group closes), `gone`
// asks the page to close the picker.
class ReactionTarget : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::MessageListModel* messages READ messages WRITE setMessages NOTIFY messagesChanged)
    Q_PROPERTY(QString messageId READ messageId NOTIFY messageIdChanged)

public:
    using QObject::QObject;

    MessageListModel* messages() const { return _messages; }
    void setMessages(MessageListModel* messages);
    QString messageId() const { return _messageId; }

    // Takes the message as the target when the list shows it; false otherwise.
    Q_INVOKABLE bool open(const QString& messageId);
    Q_INVOKABLE void clear();
    // The viewer's own reaction to the target, or "" (the picker highlights it).
    Q_INVOKABLE QString mineEmoji() const;

Q_SIGNALS:
    void messagesChanged();
    void messageIdChanged();
    void gone();

private:
    const MessageListModel::Row* find(const QString& messageId) const;
    void check();

    QPointer<MessageListModel> _messages;
    QString _messageId;
};

} // namespace lumaret
