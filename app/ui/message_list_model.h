#pragma once

#include "core/records.h"

#include <QAbstractListModel>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// The delivery state under a message ("pending" → "等待发送", …; anything else was received from a
// peer).
QString messageStateLabel(const std::string& state);

// The chat's messages as the list shows them, one row per message keyed by the group's storage ID
// and the message ID. A new list from the controller is applied as removals, moves, inserts and
// changes of single rows, never as a reset, so the list keeps its position and every bubble keeps
// its own state (a copy tick, a playing voice) while rows come and go around it.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat screen")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        MessageIdRole,
        TextRole,
        SenderRole,
        TimeRole,
        StateRole,
        StateLabelRole,
        VoiceRole,
        VoiceKeyRole,
        VoiceDurationRole,
        ReactionsRole,
        MineEmojiRole,
    };

    // What a bubble shows of one message; the envelope and a voice's media key stay with the
    // controller.
    struct Row {
        std::string messageId;
        std::string text;
        std::string sender;
        std::int64_t createdAt = 0;
        std::string state;
        std::vector<ReactionSummary> reactions;
        std::optional<std::int64_t> voiceDurationMs; // set for a voice message
        std::uint64_t revision = 0;                  // the message's, when it was taken

        static Row of(const ChatMessage& message);
        // Whether `message` would show exactly as this row does.
        bool shows(const ChatMessage& message) const;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(_rows.size()); }
    const std::vector<Row>& rows() const { return _rows; }

    // Brings the rows to `messages` of the group `storageId` in their order.
    void apply(const std::vector<ChatMessage>& messages, const std::string& storageId);

Q_SIGNALS:
    void countChanged();

private:
    // A row's key: the group's storage ID, ":" and its message ID. The rows are all of one group,
    // so they are told apart by their message IDs alone.
    QString _keyOf(const Row& row) const;

    std::vector<Row> _rows;
    std::string _storageId;
    QString _keyPrefix; // the storage ID and ":"
};

} // namespace lumaret
