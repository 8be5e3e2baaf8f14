/*
 * Checks the EmojiCatalog table, exact-text lookup through contains, find and indexOf, the image
 * and licence files shipped beside it, and search through normalizeQuery and filter. The helpers
 * support the checks: hex prints bytes so failures show exact code units, contains tests a filter
 * result by emoji text, and pngSize reads a PNG header. Asset paths resolve against kAppDir, which
 * is derived from the test data directory.
 */
#include "core/emoji_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

using namespace lumaret;

namespace {

// The committed assets, found lexically from tests/data (which need not exist yet).
const std::filesystem::path kAppDir =
    std::filesystem::path(LUMARET_TEST_DATA_DIR).parent_path().parent_path() / "app";

// Two lower-case hex digits per byte, high nibble first; for example, the byte 0x9f becomes "9f".
std::string hex(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool contains(const std::vector<const EmojiEntry*>& rows, std::string_view emoji) {
    return std::ranges::any_of(rows, [&](const EmojiEntry* row) { return row->emoji == emoji; });
}

// Width and height from a PNG's IHDR chunk, or {0, 0} when the file is not a PNG.
std::pair<int, int> pngSize(const std::filesystem::path& file) {
    // The first 24 bytes hold the 8-byte signature, a 4-byte chunk length, the chunk type "IHDR"
    // at offset 12, then big-endian width and height. A missing or shorter file leaves in failed,
    // so it returns {0, 0}.
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!in || !std::equal(signature, signature + 8, head) || std::string_view((char*)head + 12, 4) != "IHDR")
        return {0, 0};
    auto be32 = [&](int at) {
        return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    return {be32(16), be32(20)};
}

} // namespace

// Pins the exact row count and uses set insertion to flag any emoji text that appears twice.
TEST(EmojiCatalog, HoldsEveryFullyQualifiedEmojiOnce) {
    const auto rows = EmojiCatalog::entries();
    EXPECT_EQ(rows.size(), 3944u);
    std::set<std::string_view> seen;
    for (const EmojiEntry& row : rows)
        EXPECT_TRUE(seen.insert(row.emoji).second) << "duplicate " << row.emoji;
}

// Pins the first rows' texts and shows that indexOf returns a row's position in entries().
TEST(EmojiCatalog, FirstRowsMatchTheirPublishedForm) {
    struct Case {
        int index;
        std::string_view emoji, name, englishName, asset;
    };
    const Case cases[] = {
        {0, "😀", "嘿嘿", "grinning face", "assets/emojis/72x72/1f600.png"},
        {1, "😃", "哈哈", "grinning face with big eyes", "assets/emojis/72x72/1f603.png"},
        {2, "😄", "大笑", "grinning face with smiling eyes", "assets/emojis/72x72/1f604.png"},
        {3, "😁", "嘻嘻", "beaming face with smiling eyes", "assets/emojis/72x72/1f601.png"},
        {4, "😆", "斜眼笑", "grinning squinting face", "assets/emojis/72x72/1f606.png"},
        {5, "😅", "苦笑", "grinning face with sweat", "assets/emojis/72x72/1f605.png"},
    };
    for (const Case& c : cases) {
        const EmojiEntry& row = EmojiCatalog::entries()[c.index];
        EXPECT_EQ(row.emoji, c.emoji) << c.index;
        EXPECT_EQ(row.name, c.name) << c.index;
        EXPECT_EQ(row.englishName, c.englishName) << c.index;
        EXPECT_EQ(row.category, "表情与情感") << c.index;
        EXPECT_EQ(row.asset, c.asset) << c.index;
        EXPECT_EQ(EmojiCatalog::indexOf(c.emoji), c.index);
    }
    // keywords starts with the short name and English name, then lists the search words, all
    // separated by " | ".
    EXPECT_EQ(EmojiCatalog::entries()[0].keywords,
              "嘿嘿 | grinning face | 嘿嘿 | 笑脸 | 脸 | 高兴 | cheerful | cheery | face | grin | grinning | "
              "happy | laugh | nice | smile | smiling | teeth");
}

// The hex of each literal is checked first with ASSERT, so a wrongly encoded source file stops the
// row before the catalog lookup is blamed. The heart is the one six-byte form here.
TEST(EmojiCatalog, QuickSixArePresentWithTheirExactCodePoints) {
    struct Case {
        std::string_view emoji, utf8Hex, asset;
    };
    const Case cases[] = {
        {"👍", "f09f918d", "assets/emojis/72x72/1f44d.png"},
        {"❤️", "e29da4efb88f", "assets/emojis/72x72/2764.png"},
        {"😂", "f09f9882", "assets/emojis/72x72/1f602.png"},
        {"😮", "f09f98ae", "assets/emojis/72x72/1f62e.png"},
        {"😢", "f09f98a2", "assets/emojis/72x72/1f622.png"},
        {"🙏", "f09f998f", "assets/emojis/72x72/1f64f.png"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(hex(c.emoji), c.utf8Hex);
        const EmojiEntry* row = EmojiCatalog::find(c.emoji);
        ASSERT_NE(row, nullptr) << c.utf8Hex;
        EXPECT_EQ(hex(row->emoji), c.utf8Hex);
        EXPECT_EQ(row->asset, c.asset);
    }
}

// Lookup compares exact bytes: a missing or extra U+FE0F, a pair of emoji or an empty string is
// not found. All three lookups agree on every row.
TEST(EmojiCatalog, LookupIsByExactText) {
    struct Case {
        std::string_view text;
        bool known;
    };
    const Case cases[] = {
        {"❤️", true},
        {"\xe2\x9d\xa4", false},                 // ❤ without U+FE0F
        {"\xf0\x9f\x91\x8d\xef\xb8\x8f", false}, // 👍 with a U+FE0F it does not take
        {"👍🏽", true},
        {"🎉", true},
        {"🏳️‍🌈", true},
        {"a", false},
        {"", false},
        {"😀😀", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EmojiCatalog::contains(c.text), c.known) << hex(c.text);
        EXPECT_EQ(EmojiCatalog::find(c.text) != nullptr, c.known) << hex(c.text);
        EXPECT_EQ(EmojiCatalog::indexOf(c.text) >= 0, c.known) << hex(c.text);
    }
    EXPECT_EQ(EmojiCatalog::indexOf("not an emoji"), -1);
}

// File names are lower-case code points joined by "-". Some sequences drop U+FE0F and the rainbow
// flag keeps it, so the name cannot come from stripping it everywhere.
TEST(EmojiCatalog, AssetNamesFollowTheImageSetNaming) {
    struct Case {
        std::string_view emoji, asset;
    };
    const Case cases[] = {
        {"#️⃣", "assets/emojis/72x72/23-20e3.png"},
        {"🏳️‍🌈", "assets/emojis/72x72/1f3f3-fe0f-200d-1f308.png"},
        {"☺️", "assets/emojis/72x72/263a.png"},
        {"👍🏽", "assets/emojis/72x72/1f44d-1f3fd.png"},
        {"🇨🇳", "assets/emojis/72x72/1f1e8-1f1f3.png"},
    };
    for (const Case& c : cases) {
        const EmojiEntry* row = EmojiCatalog::find(c.emoji);
        ASSERT_NE(row, nullptr) << hex(c.emoji);
        EXPECT_EQ(row->asset, c.asset);
    }
}

// The category position never goes down from row to row, and the final check shows that the last
// row belongs to the last category.
TEST(EmojiCatalog, RowsComeGroupedInCategoryDisplayOrder) {
    std::size_t current = 0;
    for (const EmojiEntry& row : EmojiCatalog::entries()) {
        const auto* at = std::ranges::find(EmojiCatalog::categories, row.category);
        ASSERT_NE(at, EmojiCatalog::categories.end()) << row.emoji << " " << row.category;
        const auto position = static_cast<std::size_t>(at - EmojiCatalog::categories.begin());
        ASSERT_GE(position, current) << row.emoji;
        current = position;
    }
    EXPECT_EQ(current, EmojiCatalog::categories.size() - 1);
}

// Every row needs a name and English name that begin its keywords. Rows with an empty asset are
// skipped, and every other row must be a 72x72 PNG on disk. withImage > 0 keeps the loop from
// passing with no images.
TEST(EmojiCatalog, EveryNamedImageIsAShippedSquarePng) {
    int withImage = 0;
    for (const EmojiEntry& row : EmojiCatalog::entries()) {
        EXPECT_FALSE(row.name.empty()) << row.emoji;
        EXPECT_FALSE(row.englishName.empty()) << row.emoji;
        EXPECT_TRUE(
            row.keywords.starts_with(std::string(row.name) + " | " + std::string(row.englishName) + " | "))
            << row.emoji;
        if (row.asset.empty())
            continue; // drawn as the character
        ++withImage;
        ASSERT_TRUE(row.asset.starts_with("assets/emojis/72x72/")) << row.asset;
        const auto size = pngSize(kAppDir / row.asset);
        EXPECT_EQ(size, std::make_pair(72, 72)) << row.asset;
    }
    EXPECT_GT(withImage, 0);
}

TEST(EmojiCatalog, LicenceTextsShipWithTheImages) {
    for (const char* file : {"LICENSE-TWEMOJI-GRAPHICS.txt", "LICENSE-TWEMOJI-CODE.txt",
                             "LICENSE-UNICODE.txt", "LICENSE-CLDR.txt", "NOTICE.txt"}) {
        const auto path = kAppDir / "assets" / "emojis" / "licenses" / file;
        ASSERT_TRUE(std::filesystem::exists(path)) << file;
        // More than 100 bytes, so an empty placeholder file fails.
        EXPECT_GT(std::filesystem::file_size(path), 100u) << file;
    }
}

// Trimming covers U+3000, U+FEFF and U+0085 as well as ASCII whitespace, and lower-casing reaches
// non-ASCII letters such as Å.
TEST(EmojiSearch, QueryIsTrimmedAndLowerCased) {
    struct Case {
        std::string_view text, normalised;
    };
    const Case cases[] = {
        {"  Grinning\t", "grinning"},
        {"\u3000笑脸 ", "笑脸"},
        {"\ufeff笑脸\u0085\ufeff", "笑脸"},
        {"ÅLAND", "åland"},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmojiCatalog::normalizeQuery(c.text), c.normalised) << c.text;
}

// A row is found by its English name, Chinese search word, short name, its own emoji, its category
// text or an English search word.
TEST(EmojiSearch, FindsRowsByAnyOfTheirTexts) {
    struct Case {
        std::string_view query;
        std::string_view expected;
    };
    const Case cases[] = {
        {"GRINNING FACE", "😀"}, // English name, any case
        {"笑脸", "😀"},          // Chinese search word
        {"嘿嘿", "😀"},          // Chinese short name
        {"😀", "😀"},             // the emoji itself
        {"表情与情感", "😅"},    // the category text
        {"+1", "👍"},            // an English search word
        {"åland", "🇦🇽"},        // non-ASCII letters are lowered as well
        {"red heart", "❤️"},
    };
    for (const Case& c : cases) {
        const auto results = EmojiCatalog::filter(EmojiCatalog::normalizeQuery(c.query));
        EXPECT_TRUE(contains(results, c.expected)) << c.query;
    }
}

// An empty query returns every row in order. is_sorted on the row pointers checks that results
// keep entry order, and each "face" hit contains "face" in its normalised keywords. A category
// only narrows the results to a subset, and a query that matches nothing, or a category with no
// match, returns an empty list.
TEST(EmojiSearch, ResultsKeepCatalogueOrderAndHonourTheCategory) {
    const auto all = EmojiCatalog::filter("");
    ASSERT_EQ(all.size(), EmojiCatalog::entries().size());
    EXPECT_EQ(all.front(), &EmojiCatalog::entries().front());

    const auto faces = EmojiCatalog::filter("face");
    ASSERT_FALSE(faces.empty());
    EXPECT_TRUE(std::ranges::is_sorted(faces));
    for (const EmojiEntry* row : faces)
        EXPECT_NE(EmojiCatalog::normalizeQuery(row->keywords).find("face"), std::string::npos) << row->emoji;

    const auto animalFaces = EmojiCatalog::filter("face", std::string_view("动物与自然"));
    ASSERT_FALSE(animalFaces.empty());
    EXPECT_LT(animalFaces.size(), faces.size());
    for (const EmojiEntry* row : animalFaces) {
        EXPECT_EQ(row->category, "动物与自然");
        EXPECT_TRUE(contains(faces, row->emoji));
    }

    const auto flags = EmojiCatalog::filter("", std::string_view("旗帜"));
    EXPECT_TRUE(contains(flags, "🇨🇳"));
    EXPECT_FALSE(contains(flags, "😀"));

    EXPECT_TRUE(EmojiCatalog::filter("zzzz-no-such-emoji").empty());
    EXPECT_TRUE(EmojiCatalog::filter("grinning", std::string_view("旗帜")).empty());
}
