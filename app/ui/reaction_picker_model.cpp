/*
 * Holds the emoji picker's rows as pointers to catalogue entries, starting with every entry in
 * catalogue order. search, chooseCategory and chooseAll each store their part of the filter and
 * call filter, which asks the catalogue for the matching entries and hands them to replaceResults;
 * that turns the old rows into the new ones by removing and inserting runs, so views keep the
 * delegates of entries that stay. The selection is a plain emoji string compared with each row's
 * emoji, independent of the results.
 */
#include "ui/reaction_picker_model.h"

#include "ui/emoji_glyph_model.h"

#include "core/quick_reactions.h"

#include <algorithm>
#include <functional>

namespace lumaret {

// For example a window of 800 with a bottom inset of 300 and a top inset of 24 leaves 428: 252
// collapsed, 428 expanded; a window of 300 with a bottom inset of 200 gives 52, raised to 120.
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

// The selected and accessible-name roles of any row may depend on the selection, so one
// dataChanged spans all rows for just those two roles; an empty list skips it, as index(0) would
// be invalid.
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
    // Stored already normalised, so the query property shows the term the filter uses.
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
    // An empty category means no restriction, passed to the catalogue as no value at all.
    std::optional<std::string_view> only;
    if (!category.empty()) {
        only = category;
    }
    replaceResults(EmojiCatalog::filter(query, only));
    Q_EMIT changed();
}

void ReactionPickerModel::replaceResults(std::vector<const EmojiEntry*> next) {
    // Both lists are runs of the one catalogue array in its order, so entries compare by address.
    const auto stays = [&next](const EmojiEntry* entry) {
        // binary_search needs `next` sorted by address, which holds because it follows the
        // catalogue array's order.
        return std::binary_search(next.begin(), next.end(), entry, std::less<const EmojiEntry*>());
    };
    // Removals from the end, so that the rows before each run keep their numbers.
    for (int last = count() - 1; last >= 0;) {
        if (stays(_results[static_cast<std::size_t>(last)])) {
            --last;
            continue;
        }
        int first = last;
        // Widens the run upward over neighbours that also leave, so each contiguous run is one
        // removal.
        while (first > 0 && !stays(_results[static_cast<std::size_t>(first - 1)])) {
            --first;
        }
        beginRemoveRows({}, first, last);
        _results.erase(_results.begin() + first, _results.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }
    // What is left is a subsequence of `next`: each gap before a kept entry is one inserted run.
    for (std::size_t at = 0; at < next.size();) {
        if (at < _results.size() && _results[at] == next[at]) {
            ++at;
            continue;
        }
        // For example rows [A, C] and next [A, B, C, D]: at 1, C is found at 2 in next, so B is
        // inserted at 1; at 3 no row is left, so the run ends at next's end and D is inserted.
        const auto end = at < _results.size() ? std::find(next.begin() + static_cast<std::ptrdiff_t>(at),
                                                          next.end(), _results[at])
                                              : next.end();
        const auto first = next.begin() + static_cast<std::ptrdiff_t>(at);
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(end - next.begin()) - 1);
        _results.insert(_results.begin() + static_cast<std::ptrdiff_t>(at), first, end);
        endInsertRows();
        at = static_cast<std::size_t>(end - next.begin());
    }
}

} // namespace lumaret
