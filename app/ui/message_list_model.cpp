#include "ui/message_list_model.h"

#include "ui/clock_time.h"
#include "ui/emoji_glyph_model.h"

#include <QVariantMap>

#include <algorithm>

namespace lumaret {

QString messageStateLabel(const std::string& state) {
    if (state == "pending") {
        return QStringLiteral("等待发送");
    }
    if (state == "retired") {
        return QStringLiteral("旧密钥待发 · 未自动重发");
    }
    // A locked message is held by the service like a stored one; the user sees no difference.
    if (state == "stored" || state == "locked") {
        return QStringLiteral("已暂存");
    }
    return QStringLiteral("点对点收到");
}

namespace {

bool sameDisplay(const ChatMessage& a, const ChatMessage& b) {
    return a.text == b.text && a.state == b.state && a.createdAt == b.createdAt &&
           a.reactions == b.reactions && a.voice == b.voice && a.temporarySenderId() == b.temporarySenderId();
}

QVariantList reactionList(const ChatMessage& message) {
    QVariantList list;
    for (const ReactionSummary& reaction : message.reactions) {
        const QString emoji = QString::fromStdString(reaction.emoji);
        list.append(
            QVariantMap{{QStringLiteral("emoji"), emoji},
                        {QStringLiteral("count"), reaction.count},
                        {QStringLiteral("mine"), reaction.mine},
                        {QStringLiteral("accessibleName"), reactionChipLabel(emoji, reaction.count)}});
    }
    return list;
}

QString mineEmoji(const ChatMessage& message) {
    for (const ReactionSummary& reaction : message.reactions) {
        if (reaction.mine) {
            return QString::fromStdString(reaction.emoji);
        }
    }
    return {};
}

} // namespace

QString MessageListModel::keyOf(const std::string& storageId, const ChatMessage& message) {
    return QString::fromStdString(storageId + ":" + message.envelope.messageId);
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) {
        return {};
    }
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    const ChatMessage& m = row.message;
    switch (role) {
    case KeyRole:
        return row.key;
    case MessageIdRole:
        return QString::fromStdString(m.envelope.messageId);
    case TextRole:
        return QString::fromStdString(m.text);
    case SenderRole:
        return QString::fromStdString(m.temporarySenderId());
    case TimeRole:
        return clockTime(m.createdAt);
    case StateRole:
        return QString::fromStdString(m.state);
    case StateLabelRole:
        return messageStateLabel(m.state);
    case VoiceRole:
        return m.voice.has_value();
    case VoiceKeyRole:
        return QStringLiteral("voice:") + row.key;
    case VoiceDurationRole:
        return QVariant::fromValue<qint64>(m.voice ? m.voice->durationMs : 0);
    case ReactionsRole:
        return reactionList(m);
    case MineEmojiRole:
        return mineEmoji(m);
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{KeyRole, "key"},
            {MessageIdRole, "messageId"},
            {TextRole, "text"},
            {SenderRole, "sender"},
            {TimeRole, "time"},
            {StateRole, "deliveryState"},
            {StateLabelRole, "stateLabel"},
            {VoiceRole, "hasVoice"},
            {VoiceKeyRole, "voiceKey"},
            {VoiceDurationRole, "voiceDurationMs"},
            {ReactionsRole, "reactions"},
            {MineEmojiRole, "mineEmoji"}};
}

void MessageListModel::apply(const std::vector<ChatMessage>& messages, const std::string& storageId) {
    const int before = count();
    std::vector<QString> keys;
    keys.reserve(messages.size());
    QSet<QString> wanted;
    for (const ChatMessage& message : messages) {
        keys.push_back(keyOf(storageId, message));
        wanted.insert(keys.back());
    }

    // Removals first, from the bottom, in contiguous runs.
    for (int i = count() - 1; i >= 0;) {
        if (wanted.contains(_rows[static_cast<std::size_t>(i)].key)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !wanted.contains(_rows[static_cast<std::size_t>(first - 1)].key)) {
            --first;
        }
        beginRemoveRows({}, first, i);
        _rows.erase(_rows.begin() + first, _rows.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    QSet<QString> present;
    for (const Row& r : _rows) {
        present.insert(r.key);
    }
    // Then row by row: keep, move up from further down, or insert a run of new rows at once.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const int row = static_cast<int>(i);
        if (i < _rows.size() && _rows[i].key == keys[i]) {
            if (!sameDisplay(_rows[i].message, messages[i])) {
                _rows[i].message = messages[i];
                const QModelIndex at = index(row);
                Q_EMIT dataChanged(at, at);
            }
            continue;
        }
        const auto found = std::find_if(_rows.begin() + static_cast<std::ptrdiff_t>(i), _rows.end(),
                                        [&](const Row& r) { return r.key == keys[i]; });
        if (found != _rows.end()) {
            const int from = static_cast<int>(found - _rows.begin());
            beginMoveRows({}, from, from, {}, row);
            Row moved = std::move(*found);
            _rows.erase(found);
            _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
            endMoveRows();
            if (!sameDisplay(_rows[i].message, messages[i])) {
                _rows[i].message = messages[i];
                const QModelIndex at = index(row);
                Q_EMIT dataChanged(at, at);
            }
            continue;
        }
        std::size_t end = i + 1;
        while (end < messages.size() && !present.contains(keys[end])) {
            ++end;
        }
        std::vector<Row> fresh;
        fresh.reserve(end - i);
        for (std::size_t k = i; k < end; ++k) {
            fresh.push_back(Row{keys[k], messages[k]});
        }
        beginInsertRows({}, row, static_cast<int>(end) - 1);
        _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
        i = end - 1;
    }
    if (count() != before) {
        Q_EMIT countChanged();
    }
}

} // namespace lumaret
