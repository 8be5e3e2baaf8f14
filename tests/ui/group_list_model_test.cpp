#include "ui/group_list_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lumaret {
namespace {

GroupTile tile(const char* id, const char* name, bool unseen = false, std::int64_t lastSeq = 0) {
    GroupTile t;
    t.name = QString::fromUtf8(name);
    t.initial = t.name.left(1);
    t.subtitle = QStringLiteral("邀请加入的群聊");
    t.unseen = unseen;
    t.group.groupId = id;
    t.group.server = "https://relay.example";
    t.group.name = name;
    t.group.lastSeq = lastSeq;
    return t;
}

// The rows as a tile reads them, role by role, next to what they should show.
void expectRowsShow(const GroupListModel& model, const std::vector<GroupTile>& tiles) {
    ASSERT_EQ(model.rowCount(), static_cast<int>(tiles.size()));
    for (int row = 0; row < model.rowCount(); ++row) {
        SCOPED_TRACE(row);
        const QModelIndex at = model.index(row);
        const GroupTile& t = tiles[static_cast<std::size_t>(row)];
        EXPECT_EQ(model.data(at, GroupListModel::NameRole).toString(), t.name);
        EXPECT_EQ(model.data(at, GroupListModel::InitialRole).toString(), t.initial);
        EXPECT_EQ(model.data(at, GroupListModel::SubtitleRole).toString(), t.subtitle);
        EXPECT_EQ(model.data(at, GroupListModel::UnseenRole).toBool(), t.unseen);
        const std::optional<Group> group = model.groupAt(row);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->groupId, t.group.groupId);
        EXPECT_EQ(group->lastSeq, t.group.lastSeq);
        EXPECT_TRUE(*group == t.group);
    }
}

// Each step gives the list new tiles: a change within the same groups in the same order touches
// only the rows that show something new (a tile keeps its item and its keyboard focus), anything
// else lays the rows out anew. After every step the rows show exactly the tiles given, as a
// fresh list would.
TEST(GroupListModelTest, ChangesWithinTheSameGroupsUpdateOnlyTheirRows) {
    struct Step {
        const char* name;
        std::vector<GroupTile> tiles;
        bool reset;
        std::vector<std::pair<int, QList<int>>> changed; // row, roles
    };
    const std::vector<Step> steps = {
        {"first groups", {tile("a", "周末"), tile("b", "读书会")}, true, {}},
        {"the same again", {tile("a", "周末"), tile("b", "读书会")}, false, {}},
        {"one group unseen",
         {tile("a", "周末"), tile("b", "读书会", true)},
         false,
         {{1, {GroupListModel::UnseenRole}}}},
        {"one group renamed",
         {tile("a", "旅行"), tile("b", "读书会", true)},
         false,
         {{0, {GroupListModel::NameRole, GroupListModel::InitialRole}}}},
        {"only the record behind a tile",
         {tile("a", "旅行", false, 7), tile("b", "读书会", true)},
         false,
         {}},
        {"a new group first",
         {tile("c", "阳台"), tile("a", "旅行", false, 7), tile("b", "读书会", true)},
         true,
         {}},
        {"the order changes",
         {tile("a", "旅行", false, 7), tile("c", "阳台"), tile("b", "读书会", true)},
         true,
         {}},
        {"a group left", {tile("a", "旅行", false, 7), tile("b", "读书会", true)}, true, {}},
        {"no groups", {}, true, {}},
    };
    GroupListModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        resets.clear();
        changes.clear();
        model.setTiles(step.tiles);
        EXPECT_EQ(resets.size(), step.reset ? 1 : 0);
        std::vector<std::pair<int, QList<int>>> changed;
        for (const QList<QVariant>& change : changes) {
            const QModelIndex from = change[0].value<QModelIndex>();
            EXPECT_EQ(from, change[1].value<QModelIndex>());
            changed.emplace_back(from.row(), change[2].value<QList<int>>());
        }
        EXPECT_EQ(changed, step.changed);
        expectRowsShow(model, step.tiles);
    }
}

} // namespace
} // namespace lumaret
