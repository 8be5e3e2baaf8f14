#pragma once

#include "core/records.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace lumaret {

// What one home tile shows for a joined group, and the record it opens.
struct GroupTile {
    QString name; // bounded for showing; `group` keeps the whole one
    QString initial;
    QString subtitle;
    bool unseen = false;
    Group group;

    bool operator==(const GroupTile&) const = default;
};

// The home page's tiles as list rows with one role per thing a tile shows, so that each tile binds
// typed values instead of reading a script map built for it. A change that keeps the groups and
// their order updates only the rows that differ (a tile stays, with its focus); any other change
// lays the rows out anew. Either way the rows equal the tiles given last.
class GroupListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page model owns its group list")

public:
    enum Role { NameRole = Qt::UserRole + 1, InitialRole, SubtitleRole, UnseenRole };
    Q_ENUM(Role)

    explicit GroupListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setTiles(std::vector<GroupTile> tiles);
    const std::vector<GroupTile>& tiles() const { return _tiles; }
    // The record behind row `row`; none for a row that no longer exists.
    std::optional<Group> groupAt(int row) const;

private:
    std::vector<GroupTile> _tiles;
};

} // namespace lumaret
