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
// Images of a 15-pixel emoji take about 1.5 KB; this keeps thousands of sequences at any ratio.
constexpr qsizetype kImageCacheBytes = 16 * 1024 * 1024;
constexpr qsizetype kSizeCacheEntries = 8192;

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
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        clusters.setPosition(start);
        qsizetype end = clusters.toNextBoundary();
        if (end <= start) {
            end = text.size();
        }
        const QStringView sequence = QStringView(text).mid(start, end - start);
        const char32_t first = sequence.toUcs4().value(0);
        const bool colour =
            faces.colour.supportsCharacter(first) && (asksForEmoji(sequence) || !faces.inTextFace(first));
        if (colour) {
            if (!run.isEmpty()) {
                pieces.append({run, false});
                run.clear();
            }
            pieces.append({sequence.toString(), true});
        } else {
            run += sequence;
        }
        start = end;
    }
    if (!run.isEmpty()) {
        pieces.append({run, false});
    }
    return pieces;
}

QSizeF colourEmojiSize(const QString& sequence, const QFont& colourFace) {
    static QCache<QString, QSizeF> sizes(kSizeCacheEntries);
    const QString key = cacheKey(sequence, colourFace, 0);
    QMutexLocker locker(&cacheLock());
    if (const QSizeF* known = sizes.object(key)) {
        return *known;
    }
    const QFontMetricsF metrics(colourFace);
    const QSizeF size(metrics.horizontalAdvance(sequence), metrics.ascent());
    sizes.insert(key, new QSizeF(size));
    return size;
}

QImage colourEmojiImage(const QString& sequence, const QFont& colourFace, qreal devicePixelRatio) {
    static QCache<QString, QImage> images(kImageCacheBytes);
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
    images.insert(key, new QImage(image), image.sizeInBytes());
    return image;
}

} // namespace lumaret
