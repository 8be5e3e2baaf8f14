/*
 * Keeps the ID of the message the reaction UI is open on, checked against a MessageListModel's
 * rows. open accepts only an ID present in the rows; after each removal or reset, and when the
 * model is set, check clears the ID and emits gone if its message has left. mineEmoji searches the
 * rows linearly on every call.
 */
#include "ui/reaction_target.h"

namespace lumaret {

void ReactionTarget::setMessages(MessageListModel* messages) {
    if (_messages == messages) {
        return;
    }
    if (_messages != nullptr) {
        // Drops every connection from the old model to this target, both removal and reset.
        disconnect(_messages, nullptr, this, nullptr);
    }
    _messages = messages;
    if (_messages != nullptr) {
        // Rows leave only by removal or a reset; moves and changes keep the message.
        connect(_messages, &QAbstractItemModel::rowsRemoved, this, &ReactionTarget::check);
        connect(_messages, &QAbstractItemModel::modelReset, this, &ReactionTarget::check);
    }
    Q_EMIT messagesChanged();
    // Checked at once, so an ID the new model lacks is cleared and reported as gone.
    check();
}

const MessageListModel::Row* ReactionTarget::find(const QString& messageId) const {
    if (_messages == nullptr || messageId.isEmpty()) {
        return nullptr;
    }
    const std::string id = messageId.toStdString();
    for (const MessageListModel::Row& row : _messages->rows()) {
        if (row.messageId == id) {
            return &row;
        }
    }
    return nullptr;
}

bool ReactionTarget::open(const QString& messageId) {
    if (find(messageId) == nullptr) {
        return false;
    }
    // Reopening the same message succeeds without signalling a change.
    if (_messageId != messageId) {
        _messageId = messageId;
        Q_EMIT messageIdChanged();
    }
    return true;
}

void ReactionTarget::clear() {
    if (_messageId.isEmpty()) {
        return;
    }
    _messageId.clear();
    Q_EMIT messageIdChanged();
}

QString ReactionTarget::mineEmoji() const {
    const MessageListModel::Row* row = find(_messageId);
    if (row == nullptr) {
        return {};
    }
    for (const ReactionSummary& reaction : row->reactions) {
        if (reaction.mine) {
            return QString::fromStdString(reaction.emoji);
        }
    }
    return {};
}

void ReactionTarget::check() {
    if (_messageId.isEmpty() || find(_messageId) != nullptr) {
        return;
    }
    clear();
    Q_EMIT gone();
}

} // namespace lumaret
