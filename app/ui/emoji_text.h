#pragma once

#include <QFont>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>

namespace lumaret {

// A stretch of message text: a run set in the text faces, or one character sequence (a grapheme
// cluster) drawn as a colour emoji image.
struct EmojiTextPiece {
    QString text;
    bool colourEmoji = false;

    bool operator==(const EmojiTextPiece&) const = default;
};

// Splits `text` into runs for the text faces and the sequences the colour emoji face draws. A
// sequence goes to the colour face when that face covers its first character and either the
// sequence asks for emoji presentation (U+FE0F, as in ☀️ or 1️⃣) or no text face covers that
// character (👍, 🇨🇳): the text faces also carry monochrome forms of symbols such as ☀, which
// win in the usual fallback order. A sequence longer than any emoji (a chain of many joiners, a
// base under thousands of marks) is never one image: its parts between joiners are placed one by
// one, and a part that is still too long stays in the text. `families` is the theme's chain, text
// faces first and the colour face last.
QList<EmojiTextPiece> splitColourEmoji(const QString& text, const QStringList& families);

// The size one colour emoji sequence takes in `colourFace` (the colour face alone, at the text's
// pixel size): its advance, and its height above the baseline (the image hangs below the baseline
// by the face's descent).
QSizeF colourEmojiSize(const QString& sequence, const QFont& colourFace);

// The sequence drawn in `colourFace` for a device pixel ratio, with its baseline at
// colourEmojiSize().height(). The colour face keeps its glyphs as large compressed
// bitmaps that the text engine decodes again for every occurrence it lays out or draws; drawing
// each sequence once and placing the image keeps a body of a thousand emoji as cheap as a body of
// text. Images and sizes are kept for every view within one bound in bytes that counts their keys
// too; safe to call from the render thread.
QImage colourEmojiImage(const QString& sequence, const QFont& colourFace, qreal devicePixelRatio);

// What the emoji caches hold, counted from their contents: the text of every key and the bytes of
// every value.
struct ColourEmojiCacheUse {
    qsizetype entries = 0;
    qsizetype bytes = 0;
};
ColourEmojiCacheUse colourEmojiCacheUse();

// The bound on what the emoji caches keep. Tests lower it; 0 restores the program's own.
qsizetype colourEmojiCacheBudget();
void setColourEmojiCacheBudget(qsizetype bytes);

} // namespace lumaret
