#include "ui/message_list_model.h"

#include "ui/clock_time.h"
#include "ui/emoji_glyph_model.h"
#include "ui/shown_text.h"

#include <QVariantMap>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace lumaret {

QString messageStateLabel(const std::string& state) {
    if (state == "pending") {
        return QStringLiteral("等待发送");
    }
    if (state == "retired") {
        return QStringLiteral("旧密钥待发 · 未自动重发");
    }
    if (state == "refused") {
        return QStringLiteral("服务拒收 · 未自动重发");
    }
    // A locked message is held by the service like a stored one; the user sees no difference.
    if (state == "stored" || state == "locked") {
        return QStringLiteral("已暂存");
    }
    return QStringLiteral("点对点收到");
}

namespace {

QVariantList reactionList(const std::vector<ReactionSummary>& reactions) {
    QVariantList list;
    for (const ReactionSummary& reaction : reactions) {
        const QString emoji = QString::fromStdString(reaction.emoji);
        list.append(
            QVariantMap{{QStringLiteral("emoji"), emoji},
                        {QStringLiteral("count"), reaction.count},
                        {QStringLiteral("mine"), reaction.mine},
                        {QStringLiteral("accessibleName"), reactionChipLabel(emoji, reaction.count)}});
    }
    return list;
}

QString mineEmoji(const std::vector<ReactionSummary>& reactions) {
    for (const ReactionSummary& reaction : reactions) {
        if (reaction.mine) {
            return QString::fromStdString(reaction.emoji);
        }
    }
    return {};
}

} // namespace

MessageListModel::Row MessageListModel::Row::of(const ChatMessage& message) {
    return Row{message.envelope.messageId,
               message.text,
               message.temporarySenderId(),
               message.createdAt,
               message.state,
               message.reactions,
               message.voice ? std::optional<std::int64_t>(message.voice->durationMs) : std::nullopt,
               message.revision};
}

bool MessageListModel::Row::shows(const ChatMessage& message) const {
    // The same revision is the same message, shown the same: its fields need no look.
    if (revision != 0 && revision == message.revision) {
        return true;
    }
    const bool sameVoice =
        message.voice ? voiceDurationMs && *voiceDurationMs == message.voice->durationMs : !voiceDurationMs;
    return text == message.text && state == message.state && createdAt == message.createdAt &&
           reactions == message.reactions && sameVoice && sender == message.temporarySenderId();
}

QString MessageListModel::_keyOf(const Row& row) const {
    return _keyPrefix + QString::fromStdString(row.messageId);
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) {
        return {};
    }
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case KeyRole:
        return _keyOf(row);
    case MessageIdRole:
        return QString::fromStdString(row.messageId);
    case TextRole:
        return QString::fromStdString(row.text);
    case SenderRole:
        return shownText(row.sender, kShownTemporaryIdUnits);
    case TimeRole:
        return clockTime(row.createdAt);
    case StateRole:
        return QString::fromStdString(row.state);
    case StateLabelRole:
        return messageStateLabel(row.state);
    case VoiceRole:
        return row.voiceDurationMs.has_value();
    case VoiceKeyRole:
        return QStringLiteral("voice:") + _keyOf(row);
    case VoiceDurationRole:
        return QVariant::fromValue<qint64>(row.voiceDurationMs.value_or(0));
    case ReactionsRole:
        return reactionList(row.reactions);
    case MineEmojiRole:
        return mineEmoji(row.reactions);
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
    if (storageId != _storageId) {
        if (!_rows.empty()) {
            // Rows of another group share no key with these: all of them go.
            beginRemoveRows({}, 0, count() - 1);
            _rows.clear();
            endRemoveRows();
        }
        _storageId = storageId;
        _keyPrefix = QString::fromStdString(storageId + ":");
    }
    if (_rows.empty()) {
        // Opening a chat: one insertion of every row, with no keys to match.
        if (!messages.empty()) {
            beginInsertRows({}, 0, static_cast<int>(messages.size()) - 1);
            _rows.reserve(messages.size());
            for (const ChatMessage& message : messages) {
                _rows.push_back(Row::of(message));
            }
            endInsertRows();
        }
        if (count() != before) {
            Q_EMIT countChanged();
        }
        return;
    }

    // Replaces row `i` when the message shows differently now.
    const auto update = [&](std::size_t i) {
        if (!_rows[i].shows(messages[i])) {
            _rows[i] = Row::of(messages[i]);
            const QModelIndex at = index(static_cast<int>(i));
            Q_EMIT dataChanged(at, at);
        }
    };
    // The usual change keeps every row where it stands and adds any new ones at the end (a text
    // arrives, a row is confirmed or reacted to): rows are matched by place, without the look-ups
    // by ID that a removal or a move needs, which cost more than the rest for a long chat.
    if (messages.size() >= _rows.size() && std::equal(_rows.begin(), _rows.end(), messages.begin(),
                                                      [](const Row& row, const ChatMessage& message) {
                                                          return (row.revision != 0 &&
                                                                  row.revision == message.revision) ||
                                                                 row.messageId == message.envelope.messageId;
                                                      })) {
        const std::size_t kept = _rows.size();
        for (std::size_t i = 0; i < kept; ++i) {
            update(i);
        }
        if (messages.size() > kept) {
            beginInsertRows({}, static_cast<int>(kept), static_cast<int>(messages.size()) - 1);
            for (std::size_t i = kept; i < messages.size(); ++i) {
                _rows.push_back(Row::of(messages[i]));
            }
            endInsertRows();
            Q_EMIT countChanged();
        }
        return;
    }

    // The message IDs wanted, viewed in `messages`, which stays as it is during the call.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        wanted.insert(message.envelope.messageId);
    }
    const auto isWanted = [&](const Row& row) { return wanted.contains(row.messageId); };

    // Removals first, from the bottom, in contiguous runs.
    for (int i = count() - 1; i >= 0;) {
        if (isWanted(_rows[static_cast<std::size_t>(i)])) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !isWanted(_rows[static_cast<std::size_t>(first - 1)])) {
            --first;
        }
        beginRemoveRows({}, first, i);
        _rows.erase(_rows.begin() + first, _rows.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    // The IDs of the rows kept, viewed in `messages` too (rows move below).
    std::unordered_set<std::string_view> present;
    present.reserve(_rows.size());
    for (const Row& r : _rows) {
        present.insert(*wanted.find(r.messageId));
    }
    const auto idOf = [&](std::size_t i) -> const std::string& { return messages[i].envelope.messageId; };
    // Then row by row: keep, move up from further down, or insert a run of new rows at once.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const int row = static_cast<int>(i);
        if (i < _rows.size() && _rows[i].messageId == idOf(i)) {
            update(i);
            continue;
        }
        const auto found = std::find_if(_rows.begin() + static_cast<std::ptrdiff_t>(i), _rows.end(),
                                        [&](const Row& r) { return r.messageId == idOf(i); });
        if (found != _rows.end()) {
            const int from = static_cast<int>(found - _rows.begin());
            beginMoveRows({}, from, from, {}, row);
            Row moved = std::move(*found);
            _rows.erase(found);
            _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
            endMoveRows();
            update(i);
            continue;
        }
        std::size_t end = i + 1;
        while (end < messages.size() && !present.contains(idOf(end))) {
            ++end;
        }
        std::vector<Row> fresh;
        fresh.reserve(end - i);
        for (std::size_t k = i; k < end; ++k) {
            fresh.push_back(Row::of(messages[k]));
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
