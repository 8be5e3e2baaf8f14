/*
 * Builds two views over the compiled emoji table: EmojiIndex maps each emoji text to its row and
 * its table position for exact lookups, and EmojiSearch keeps one lower-cased search text per row
 * for substring filtering. EmojiCatalog's static functions build each view once, on its first
 * call, and route contains, indexOf, find and filter through it, so a lookup never pays for the
 * search texts. A query must pass through normalizeQuery first, which lower-cases with the same
 * lowerUtf8 as the row texts; otherwise a byte search could miss rows whose texts differ only in
 * case.
 */
#include "emoji_catalog.h"

#include "text_util.h"

#include <QString>

namespace lumaret {

namespace {

// Full Unicode lower-casing ("Å" in "flag: Åland Islands" too), the same for rows and queries.
std::string lowerUtf8(std::string_view text) {
    // The text makes a round trip through UTF-16 so that QString::toLower can apply Unicode case
    // rules rather than ASCII ones.
    const QByteArray bytes =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

EmojiIndex::EmojiIndex(std::span<const EmojiEntry> rows) {
    _byEmoji.reserve(rows.size());
    _positions.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // emplace keeps the first row when an emoji appears twice, so find and indexOf both report
        // the earliest such row.
        _byEmoji.emplace(rows[i].emoji, &rows[i]);
        _positions.emplace(rows[i].emoji, static_cast<int>(i));
    }
}

int EmojiIndex::indexOf(std::string_view emoji) const {
    const auto it = _positions.find(emoji);
    return it == _positions.end() ? -1 : it->second;
}

const EmojiEntry* EmojiIndex::find(std::string_view emoji) const {
    const auto it = _byEmoji.find(emoji);
    return it == _byEmoji.end() ? nullptr : it->second;
}

EmojiSearch::EmojiSearch(std::span<const EmojiEntry> rows) : _rows(rows) {
    _texts.reserve(rows.size());
    std::string joined;
    for (const EmojiEntry& row : rows) {
        joined.clear();
        // The emoji itself is part of the text, so pasting the character finds its row. Parts are
        // joined with single blanks, so a query can span a field boundary, for example the end of
        // the English name and the start of the category.
        for (std::string_view part : {row.emoji, row.name, row.englishName, row.category, row.keywords}) {
            if (!joined.empty())
                joined += ' ';
            joined += part;
        }
        _texts.push_back(lowerUtf8(joined));
    }
}

std::vector<const EmojiEntry*> EmojiSearch::filter(std::string_view query,
                                                   std::optional<std::string_view> category) const {
    std::vector<const EmojiEntry*> results;
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        const EmojiEntry& row = _rows[i];
        // The category is compared byte for byte with the row's value, without lower-casing.
        if (category && row.category != *category)
            continue;
        // Both sides are valid UTF-8, so a byte match is a match of whole characters.
        if (!query.empty() && _texts[i].find(query) == std::string::npos)
            continue;
        results.push_back(&row);
    }
    return results;
}

const EmojiIndex& EmojiCatalog::index() {
    // A function-local static is built once, on the first call, even when several threads call at
    // once. It keeps pointers into entries(), whose table is never freed.
    static const EmojiIndex built(entries());
    return built;
}

const EmojiSearch& EmojiCatalog::search() {
    static const EmojiSearch built(entries());
    return built;
}

bool EmojiCatalog::contains(std::string_view emoji) {
    return index().find(emoji) != nullptr;
}

int EmojiCatalog::indexOf(std::string_view emoji) {
    return index().indexOf(emoji);
}

const EmojiEntry* EmojiCatalog::find(std::string_view emoji) {
    return index().find(emoji);
}

std::string EmojiCatalog::normalizeQuery(std::string_view text) {
    // trimUnicode also drops a U+FEFF that QString::trimmed would keep.
    return lowerUtf8(trimUnicode(text));
}

std::vector<const EmojiEntry*> EmojiCatalog::filter(std::string_view query,
                                                    std::optional<std::string_view> category) {
    // The query is not normalised here; an unnormalised query with upper-case letters matches
    // nothing that has been lower-cased.
    return search().filter(query, category);
}

} // namespace lumaret
