#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumaret {

// One catalogue row. The texts live in the compiled table and are never freed.
struct EmojiEntry {
    std::string_view emoji;
    std::string_view name;        // Chinese short name
    std::string_view englishName; // English short name
    std::string_view category;    // one of EmojiCatalog::categories()
    std::string_view keywords;    // search words joined with " | "
    std::string_view asset;       // "assets/emojis/72x72/….png"; every entry ships one
};

// Lookup maps over a list of rows, built in one pass.
class EmojiIndex {
public:
    explicit EmojiIndex(std::span<const EmojiEntry> rows);

    int indexOf(std::string_view emoji) const;
    const EmojiEntry* find(std::string_view emoji) const;

private:
    std::unordered_map<std::string_view, const EmojiEntry*> _byEmoji;
    std::unordered_map<std::string_view, int> _positions;
};

// The lower-cased search text of every row, for the picker's filter. Kept apart from the lookup
// maps so that reading reactions never pays for lower-casing the whole catalogue.
class EmojiSearch {
public:
    explicit EmojiSearch(std::span<const EmojiEntry> rows);

    // Rows, in table order, of `category` (all when none) whose lower-cased emoji, names, category
    // and keywords joined by blanks contain `query`. `query` must already be normalised
    // (EmojiCatalog::normalizeQuery); an empty query matches every row.
    std::vector<const EmojiEntry*> filter(std::string_view query,
                                          std::optional<std::string_view> category = std::nullopt) const;

private:
    std::span<const EmojiEntry> _rows;
    std::vector<std::string> _texts;
};

// The built-in catalogue of 3,944 emoji. Lookups compare exact text, so "❤" without U+FE0F is not
// the catalogue's "❤️".
class EmojiCatalog {
public:
    // Display order of the `category` values.
    static constexpr std::array<std::string_view, 9> categories = {"表情与情感", "人物与手势", "动物与自然",
                                                                   "食物与饮品", "旅行与地点", "活动与运动",
                                                                   "物品",       "符号",       "旗帜"};

    static std::span<const EmojiEntry> entries();
    static bool contains(std::string_view emoji);
    static int indexOf(std::string_view emoji); // -1 when absent
    static const EmojiEntry* find(std::string_view emoji);

    // The picker's search term: trimmed and lower-cased.
    static std::string normalizeQuery(std::string_view text);
    // The picker's filter over the whole catalogue; see EmojiSearch::filter.
    static std::vector<const EmojiEntry*> filter(std::string_view query,
                                                 std::optional<std::string_view> category = std::nullopt);

private:
    // Each built on first use and immutable afterwards.
    static const EmojiIndex& index();
    static const EmojiSearch& search();
};

} // namespace lumaret
