#include "ui/reaction_picker_model.h"

#include "ui/emoji_glyph_model.h"

#include "core/quick_reactions.h"

#include <algorithm>

namespace lumaret {

namespace {

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

double reactionPickerHeight(double windowHeight, double bottomInset, double topInset, bool expanded) {
    const double available = std::max(windowHeight - bottomInset - topInset - 48, 120.0);
    return std::min(available, expanded ? 560.0 : 252.0);
}

ReactionPickerModel::ReactionPickerModel(QObject* parent) : QAbstractListModel(parent) {
    const auto all = EmojiCatalog::entries();
    _results.reserve(all.size());
    for (const EmojiEntry& entry : all) {
        _results.push_back(&entry);
    }
}

int ReactionPickerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ReactionPickerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) {
        return {};
    }
    const QString emoji = fromView(_results[static_cast<std::size_t>(index.row())]->emoji);
    switch (role) {
    case EmojiRole:
        return emoji;
    case SelectedRole:
        return emoji == _selected;
    case AccessibleNameRole:
        return reactionPickLabel(emoji, emoji == _selected);
    default:
        return {};
    }
}

QHash<int, QByteArray> ReactionPickerModel::roleNames() const {
    return {{EmojiRole, "emoji"}, {SelectedRole, "selected"}, {AccessibleNameRole, "accessibleName"}};
}

void ReactionPickerModel::setSelectedEmoji(const QString& emoji) {
    if (emoji == _selected) {
        return;
    }
    _selected = emoji;
    if (!_results.empty()) {
        Q_EMIT dataChanged(index(0), index(count() - 1), {SelectedRole, AccessibleNameRole});
    }
    Q_EMIT selectedEmojiChanged();
}

QStringList ReactionPickerModel::quickReactions() const {
    QStringList list;
    for (const auto emoji : kQuickReactions) {
        list.append(fromView(emoji));
    }
    return list;
}

QStringList ReactionPickerModel::categories() const {
    QStringList list;
    for (const auto name : EmojiCatalog::categories) {
        list.append(fromView(name));
    }
    return list;
}

void ReactionPickerModel::expand() {
    if (!_expanded) {
        _expanded = true;
        Q_EMIT changed();
    }
}

void ReactionPickerModel::search(const QString& text) {
    _query = QString::fromStdString(EmojiCatalog::normalizeQuery(text.toStdString()));
    filter();
}

void ReactionPickerModel::chooseCategory(const QString& name) {
    _category = name;
    filter();
}

void ReactionPickerModel::chooseAll() {
    _category.clear();
    filter();
}

void ReactionPickerModel::filter() {
    const std::string query = _query.toStdString();
    const std::string category = _category.toStdString();
    std::optional<std::string_view> only;
    if (!category.empty()) {
        only = category;
    }
    beginResetModel();
    _results = EmojiCatalog::filter(query, only);
    endResetModel();
    Q_EMIT changed();
}

} // namespace lumaret
