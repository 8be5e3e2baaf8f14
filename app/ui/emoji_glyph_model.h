#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <string_view>

namespace lumaret {

// Catalogue texts are UTF-8 views; the views want QStrings.
inline QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The catalogue's Chinese short name of `emoji`, or the emoji itself when the catalogue lacks it.
QString emojiName(const QString& emoji);
// A reaction chip's accessible label: "名称，N 人回应".
QString reactionChipLabel(const QString& emoji, int count);
// A picker button's accessible label: "名称，回应", or "名称，取消回应" for the own reaction.
QString reactionPickLabel(const QString& emoji, bool selected);
// The catalogue image of `emoji` in the application's resources; empty when it has none.
QUrl emojiImage(const QString& emoji);

// What EmojiGlyph and the reaction views read about one emoji.
class EmojiGlyphModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString name(const QString& emoji) const { return emojiName(emoji); }
    Q_INVOKABLE QUrl image(const QString& emoji) const { return emojiImage(emoji); }
    Q_INVOKABLE QString chipLabel(const QString& emoji, int count) const {
        return reactionChipLabel(emoji, count);
    }
    Q_INVOKABLE QString pickLabel(const QString& emoji, bool selected) const {
        return reactionPickLabel(emoji, selected);
    }
};

} // namespace lumaret
