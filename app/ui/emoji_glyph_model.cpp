/*
 * Turns catalogue entries into the names, accessible labels and resource URLs the emoji views
 * show. Each lookup uses the emoji's UTF-8 bytes as the key.
 */
#include "ui/emoji_glyph_model.h"

#include "core/emoji_catalog.h"

namespace lumaret {

QString emojiName(const QString& emoji) {
    const EmojiEntry* entry = EmojiCatalog::find(emoji.toStdString());
    // An emoji missing from the catalogue is its own name.
    return entry != nullptr ? fromView(entry->name) : emoji;
}

QString reactionChipLabel(const QString& emoji, int count) {
    return emojiName(emoji) + QStringLiteral("，") + QString::number(count) + QStringLiteral(" 人回应");
}

QString reactionPickLabel(const QString& emoji, bool selected) {
    return emojiName(emoji) + QStringLiteral("，") +
           (selected ? QStringLiteral("取消回应") : QStringLiteral("回应"));
}

QUrl emojiImage(const QString& emoji) {
    const EmojiEntry* entry = EmojiCatalog::find(emoji.toStdString());
    // A missing entry and an entry without an asset both give an empty URL.
    if (entry == nullptr || entry->asset.empty()) {
        return {};
    }
    // The asset path is taken relative to the resource root.
    return QUrl(QStringLiteral("qrc:/") + fromView(entry->asset));
}

} // namespace lumaret
