/*
 * Tests the reaction picker model's catalogue, search and category filtering, selection labels and
 * picker height. Results are read row by row through the model's roles. One test keeps a copy of
 * the rows current from only the row removal and insertion signals. It then checks that copy, and
 * the model's own rows, against the catalogue's own filter for the same query and category.
 */
#include "ui/emoji_glyph_model.h"
#include "ui/reaction_picker_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {
namespace {

// Reads every row's EmojiRole in row order, so a result compares as an ordered list of emoji
// strings.
QStringList emojis(const ReactionPickerModel& model) {
    QStringList out;
    for (int i = 0; i < model.count(); ++i) {
        out.append(model.data(model.index(i), ReactionPickerModel::EmojiRole).toString());
    }
    return out;
}

TEST(ReactionPickerModelTest, StartsCollapsedWithTheWholeCatalogueAndFixedLists) {
    ReactionPickerModel model;
    EXPECT_FALSE(model.expanded());
    // The collapsed model lists the whole catalogue, with no query or category narrowing it.
    EXPECT_EQ(model.count(), 3944);
    EXPECT_EQ(model.quickReactions(), QStringList({"👍", "\u2764\uFE0F", "😂", "😮", "😢", "🙏"}));
    EXPECT_EQ(model.categories(), QStringList({"表情与情感", "人物与手势", "动物与自然", "食物与饮品",
                                               "旅行与地点", "活动与运动", "物品", "符号", "旗帜"}));
    // Expanding twice leaves the picker expanded, so expand sets the state rather than toggling
    // it.
    model.expand();
    model.expand();
    EXPECT_TRUE(model.expanded());
}

TEST(ReactionPickerModelTest, SearchTrimsIgnoresCaseAndCategoriesNarrowAndWiden) {
    ReactionPickerModel model;
    struct Step {
        const char* name;
        std::function<void()> act;
        QString query;
        QString category;
        std::function<void(const QStringList&)> check;
    };
    const auto contains = [](const char* emoji) {
        return [emoji](const QStringList& r) { EXPECT_TRUE(r.contains(QString::fromUtf8(emoji))) << emoji; };
    };
    // All steps share one model, so each step's expected query and category carry over from
    // earlier steps: "all widens, search kept" still holds the query typed two steps before.
    const Step steps[] = {
        {"case and blanks ignored", [&] { model.search("  Thumbs UP "); }, "thumbs up", "", contains("👍")},
        {"Chinese words", [&] { model.search("笑哭"); }, "笑哭", "", contains("😂")},
        {"category narrows the search", [&] { model.chooseCategory("动物与自然"); }, "笑哭", "动物与自然",
         [](const QStringList& r) { EXPECT_TRUE(r.isEmpty()); }},
        {"all widens, search kept", [&] { model.chooseAll(); }, "笑哭", "", contains("😂")},
        {"category without a search",
         [&] {
             // The search is cleared first so that the category alone decides the rows.
             model.search("");
             model.chooseCategory("旗帜");
         },
         "", "旗帜",
         [](const QStringList& r) {
             EXPECT_GT(r.size(), 200);
             EXPECT_FALSE(r.contains(QStringLiteral("😂")));
         }},
        {"choosing it again keeps it", [&] { model.chooseCategory("旗帜"); }, "", "旗帜",
         [](const QStringList& r) { EXPECT_GT(r.size(), 200); }},
        {"no match",
         [&] {
             // Back to all categories first, so the empty result comes from the query alone.
             model.chooseAll();
             model.search("zzzz-nothing");
         },
         "zzzz-nothing", "", [](const QStringList& r) { EXPECT_TRUE(r.isEmpty()); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // The stored query is the trimmed, lower-cased text: "  Thumbs UP " is kept as "thumbs
        // up".
        EXPECT_EQ(model.query(), step.query);
        EXPECT_EQ(model.category(), step.category);
        step.check(emojis(model));
    }
}

TEST(ReactionPickerModelTest, SelectedEmojiIsMarkedWithItsRemovalLabel) {
    ReactionPickerModel model;
    model.search("笑哭了");
    model.setSelectedEmoji(QStringLiteral("😂"));
    // indexOf gives -1 when the emoji is absent, and the assertion then stops before index(-1) is
    // used.
    const int row = static_cast<int>(emojis(model).indexOf(QStringLiteral("😂")));
    ASSERT_GE(row, 0);
    EXPECT_TRUE(model.data(model.index(row), ReactionPickerModel::SelectedRole).toBool());
    EXPECT_EQ(model.data(model.index(row), ReactionPickerModel::AccessibleNameRole).toString(),
              QStringLiteral("笑哭了，取消回应"));
    EXPECT_EQ(reactionPickLabel(QStringLiteral("👍"), false), QStringLiteral("拇指向上，回应"));
    // Outside the catalogue the emoji names itself and has no image.
    EXPECT_EQ(emojiName(QStringLiteral("\u2764")), QStringLiteral("\u2764"));
    EXPECT_TRUE(emojiImage(QStringLiteral("\u2764")).isEmpty());
    // The image file is named after the emoji's code point in lower-case hex: 👍 is U+1F44D, so
    // 1f44d.png.
    EXPECT_EQ(emojiImage(QStringLiteral("👍")), QUrl(QStringLiteral("qrc:/assets/emojis/72x72/1f44d.png")));
}

// A view follows the results through the model's removals and insertions alone: a copy kept up
// to date from those signals must end equal to the results, and no reset may come.
TEST(ReactionPickerModelTest, ResultChangesArriveAsRowRemovalsAndInsertions) {
    ReactionPickerModel model;
    // Starts as a copy of the full results; from here only the signals below change it.
    QStringList follower = emojis(model);
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
        // first and last are inclusive: a removal of rows 3 to 5 drops 3 entries starting at index
        // 3.
        follower.remove(first, last - first + 1);
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row) {
            // Rows are read after the insertion, in ascending order, so each insert lands at its
            // final index.
            follower.insert(row, model.data(model.index(row), ReactionPickerModel::EmojiRole).toString());
        }
    });
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"a letter narrows", [&] { model.search("c"); }},
        {"a second one narrows further", [&] { model.search("ca"); }},
        {"a different word: some leave, some come", [&] { model.search("dog"); }},
        {"backspace to nothing brings all back", [&] { model.search(""); }},
        {"a category", [&] { model.chooseCategory("旗帜"); }},
        {"another category: all leave, others come", [&] { model.chooseCategory("食物与饮品"); }},
        {"no match", [&] { model.search("zzzz-nothing"); }},
        {"from no match to matches", [&] { model.search("tea"); }},
        {"everything again",
         [&] {
             model.search("");
             model.chooseAll();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        const QStringList results = emojis(model);
        QStringList expected;
        // An empty category means no category filter (nullopt), as the model treats chooseAll.
        const std::string category = model.category().toStdString();
        for (const EmojiEntry* entry : EmojiCatalog::filter(
                 model.query().toStdString(),
                 category.empty() ? std::nullopt : std::optional<std::string_view>(category))) {
            expected.append(
                QString::fromUtf8(entry->emoji.data(), static_cast<qsizetype>(entry->emoji.size())));
        }
        EXPECT_EQ(results, expected);
        EXPECT_EQ(follower, results);
    }
    // Any reset would let a view skip the removal and insertion bookkeeping this test checks.
    EXPECT_EQ(resets, 0);
}

TEST(ReactionPickerModelTest, HeightFollowsTheWindowAndTheKeyboard) {
    struct Case {
        double window, keyboard, top;
        bool expanded;
        double height;
    };
    // Window, keyboard, top inset, expanded flag, expected height: in a 900 window collapsed gives
    // 252 and expanded 560; in a 150 window both states give 120.
    const Case cases[] = {
        {900, 0, 0, false, 252},  {900, 0, 0, true, 560}, {500, 0, 24, true, 428},
        {500, 300, 0, true, 152}, {150, 0, 0, true, 120}, {150, 0, 0, false, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.keyboard << " " << c.expanded);
        EXPECT_EQ(reactionPickerHeight(c.window, c.keyboard, c.top, c.expanded), c.height);
    }
}

} // namespace
} // namespace lumaret
