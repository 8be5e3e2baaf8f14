/*
 * Holds the home page's tiles and exposes each field as a QML role. setTiles compares the new list
 * with the shown one by group storage ID, position by position. Any difference in count, group or
 * order resets the model. Equal sequences are updated in place, with one dataChanged per row that
 * names only the roles whose values differ. groupAt hands back the record behind a row for
 * opening.
 */
#include "ui/group_list_model.h"

#include <algorithm>
#include <utility>

namespace lumaret {

GroupListModel::GroupListModel(QObject* parent) : QAbstractListModel(parent) {}

int GroupListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_tiles.size());
}

QVariant GroupListModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes that belong to another model, are out of range, or have a parent, since the
    // list is flat.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const GroupTile& tile = _tiles[static_cast<std::size_t>(index.row())];
    switch (role) {
    case NameRole:
        return tile.name;
    case InitialRole:
        return tile.initial;
    case SubtitleRole:
        return tile.subtitle;
    case UnseenRole:
        return tile.unseen;
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupListModel::roleNames() const {
    return {{NameRole, "name"}, {InitialRole, "initial"}, {SubtitleRole, "subtitle"}, {UnseenRole, "unseen"}};
}

void GroupListModel::setTiles(std::vector<GroupTile> tiles) {
    // The four-iterator std::equal is false for ranges of different lengths, so an added or
    // removed group also resets the model.
    const bool sameGroups = std::equal(
        tiles.begin(), tiles.end(), _tiles.begin(), _tiles.end(),
        [](const GroupTile& a, const GroupTile& b) { return a.group.storageId() == b.group.storageId(); });
    if (!sameGroups) {
        beginResetModel();
        _tiles = std::move(tiles);
        endResetModel();
        return;
    }
    for (std::size_t row = 0; row < tiles.size(); ++row) {
        GroupTile& shown = _tiles[row];
        const GroupTile& now = tiles[row];
        QList<int> roles;
        if (shown.name != now.name) {
            roles << NameRole;
        }
        if (shown.initial != now.initial) {
            roles << InitialRole;
        }
        if (shown.subtitle != now.subtitle) {
            roles << SubtitleRole;
        }
        if (shown.unseen != now.unseen) {
            roles << UnseenRole;
        }
        // The record alone may change (a new sequence number): nothing shown differs, but the row
        // must open the current record.
        shown = now;
        if (!roles.isEmpty()) {
            const QModelIndex at = index(static_cast<int>(row));
            Q_EMIT dataChanged(at, at, roles);
        }
    }
}

std::optional<Group> GroupListModel::groupAt(int row) const {
    // A row out of range, such as -1 or a row past a list that has shrunk, yields nullopt.
    if (row < 0 || row >= static_cast<int>(_tiles.size())) {
        return std::nullopt;
    }
    return _tiles[static_cast<std::size_t>(row)].group;
}

} // namespace lumaret
