#include "ui/emoji_text.h"

#include <QCache>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QRawFont>
#include <QTextBoundaryFinder>

#include <cmath>
#include <memory>

namespace lumaret {

namespace {

constexpr char32_t kEmojiPresentation = 0xFE0F;
constexpr QChar kJoiner(0x200D);
// Longer than any emoji sequence: the longest in use (a couple with two skin tones, a
// subdivision flag) take 15 UTF-16 units.
constexpr qsizetype kLongestEmojiUnits = 32;
// All the caches keep, keys included. Images of a 15-pixel emoji take about 1.5 KB; this keeps
// thousands of sequences at any ratio.
constexpr qsizetype kCacheBudget = 16 * 1024 * 1024;
// The sizes get an eighth of it: an entry takes a few hundred bytes, so thousands of sequences.
constexpr qsizetype kSizeShare = 8;
// What an entry costs beyond its key's characters and its value: the cache's node and hash slot,
// the key's header.
constexpr qsizetype kEntryOverhead = 96;

// The faces of one family chain, asked only which characters they cover.
struct Faces {
    QStringList families;
    QList<QRawFont> text;
    QRawFont colour;

    explicit Faces(const QStringList& chain) : families(chain) {
        for (qsizetype i = 0; i < chain.size(); ++i) {
            QFont font;
            font.setFamilies({chain.at(i)});
            font.setPixelSize(15);
            if (i + 1 < chain.size()) {
                text.append(QRawFont::fromFont(font));
            } else {
                colour = QRawFont::fromFont(font);
            }
        }
    }

    bool inTextFace(char32_t character) const {
        for (const QRawFont& face : text) {
            if (face.supportsCharacter(character)) {
                return true;
            }
        }
        return false;
    }
};

QMutex& cacheLock() {
    static QMutex lock;
    return lock;
}

// Both caches count in bytes: every entry costs its key, its value and kEntryOverhead.
struct Caches {
    QCache<QString, QSizeF> sizes;
    QCache<QString, QImage> images;

    Caches() { setBudget(kCacheBudget); }
    void setBudget(qsizetype bytes) {
        sizes.setMaxCost(bytes / kSizeShare);
        images.setMaxCost(bytes - bytes / kSizeShare);
    }
    qsizetype budget() const { return sizes.maxCost() + images.maxCost(); }
};

qsizetype keyCost(const QString& key) {
    return key.size() * qsizetype(sizeof(QChar)) + kEntryOverhead;
}

Caches& caches() {
    static Caches kept;
    return kept;
}

std::unique_ptr<Faces>& facesSlot() {
    static std::unique_ptr<Faces> faces;
    return faces;
}

// The faces hold font engines, which go with the application rather than at the program's exit.
void releaseFaces() {
    QMutexLocker locker(&cacheLock());
    facesSlot().reset();
}

const Faces& facesFor(const QStringList& families) {
    std::unique_ptr<Faces>& faces = facesSlot();
    if (!faces) {
        qAddPostRoutine(releaseFaces);
    }
    if (!faces || faces->families != families) {
        faces = std::make_unique<Faces>(families);
    }
    return *faces;
}

QString cacheKey(const QString& sequence, const QFont& font, qreal ratio) {
    return sequence + QLatin1Char('\x1f') + font.key() + QLatin1Char('\x1f') + QString::number(ratio);
}

bool asksForEmoji(QStringView sequence) {
    return sequence.contains(QChar(kEmojiPresentation));
}

} // namespace

QList<EmojiTextPiece> splitColourEmoji(const QString& text, const QStringList& families) {
    QList<EmojiTextPiece> pieces;
    if (families.size() < 2) {
        pieces.append({text, false});
        return pieces;
    }
    QMutexLocker locker(&cacheLock());
    const Faces& faces = facesFor(families);
    QString run;
    const auto place = [&](QStringView sequence) {
        const char32_t first = sequence.toUcs4().value(0);
        const bool colour = sequence.size() <= kLongestEmojiUnits && faces.colour.supportsCharacter(first) &&
                            (asksForEmoji(sequence) || !faces.inTextFace(first));
        if (!colour) {
            run += sequence;
            return;
        }
        if (!run.isEmpty()) {
            pieces.append({run, false});
            run.clear();
        }
        pieces.append({sequence.toString(), true});
    };
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        clusters.setPosition(start);
        qsizetype end = clusters.toNextBoundary();
        if (end <= start) {
            end = text.size();
        }
        const QStringView sequence = QStringView(text).mid(start, end - start);
        if (sequence.size() <= kLongestEmojiUnits) {
            place(sequence);
        } else {
            // No emoji is this long: a chain of joiners is drawn one part at a time, as the text
            // faces do with a sequence they have no glyph for, and a part still too long (a base
            // under a pile of marks) is text. One image of the whole would be as wide as the chain.
            qsizetype from = 0;
            for (qsizetype i = 0; i <= sequence.size(); ++i) {
                if (i < sequence.size() && sequence.at(i) != kJoiner) {
                    continue;
                }
                if (i > from) {
                    place(sequence.mid(from, i - from));
                }
                if (i < sequence.size()) {
                    run += kJoiner;
                }
                from = i + 1;
            }
        }
        start = end;
    }
    if (!run.isEmpty()) {
        pieces.append({run, false});
    }
    return pieces;
}

QSizeF colourEmojiSize(const QString& sequence, const QFont& colourFace) {
    QCache<QString, QSizeF>& sizes = caches().sizes;
    const QString key = cacheKey(sequence, colourFace, 0);
    QMutexLocker locker(&cacheLock());
    if (const QSizeF* known = sizes.object(key)) {
        return *known;
    }
    const QFontMetricsF metrics(colourFace);
    const QSizeF size(metrics.horizontalAdvance(sequence), metrics.ascent());
    sizes.insert(key, new QSizeF(size), keyCost(key) + qsizetype(sizeof(QSizeF)));
    return size;
}

QImage colourEmojiImage(const QString& sequence, const QFont& colourFace, qreal devicePixelRatio) {
    QCache<QString, QImage>& images = caches().images;
    const QString key = cacheKey(sequence, colourFace, devicePixelRatio);
    {
        QMutexLocker locker(&cacheLock());
        if (const QImage* known = images.object(key)) {
            return *known;
        }
    }
    const QFontMetricsF metrics(colourFace);
    const QSizeF size(metrics.horizontalAdvance(sequence), metrics.ascent() + metrics.descent());
    QImage image(static_cast<int>(std::ceil(size.width() * devicePixelRatio)),
                 static_cast<int>(std::ceil(size.height() * devicePixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        return image;
    }
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setFont(colourFace);
        painter.drawText(QPointF(0, metrics.ascent()), sequence);
    }
    QMutexLocker locker(&cacheLock());
    images.insert(key, new QImage(image), keyCost(key) + image.sizeInBytes());
    return image;
}

ColourEmojiCacheUse colourEmojiCacheUse() {
    QMutexLocker locker(&cacheLock());
    Caches& kept = caches();
    ColourEmojiCacheUse use;
    for (const QString& key : kept.sizes.keys()) {
        use.entries += 1;
        use.bytes += key.size() * qsizetype(sizeof(QChar)) + qsizetype(sizeof(QSizeF));
    }
    for (const QString& key : kept.images.keys()) {
        use.entries += 1;
        use.bytes += key.size() * qsizetype(sizeof(QChar)) + kept.images.object(key)->sizeInBytes();
    }
    return use;
}

qsizetype colourEmojiCacheBudget() {
    QMutexLocker locker(&cacheLock());
    return caches().budget();
}

void setColourEmojiCacheBudget(qsizetype bytes) {
    QMutexLocker locker(&cacheLock());
    caches().setBudget(bytes > 0 ? bytes : kCacheBudget);
}

} // namespace lumaret
