/*
 * Draws a monochrome SVG icon recoloured to one colour, sharing rendered images across items.
 * tintedIconImage keeps a process-wide cache keyed by name, colour and pixel size under a mutex,
 * rendering on a miss. A TintedIcon's setters, size changes and window changes mark it stale and
 * request an update. updatePaintNode then fetches the image at the item's smaller side times the
 * device pixel ratio. It replaces its scene-graph node only when the image itself differs.
 */
#include "tinted_icon.h"

#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <cmath>
#include <utility>

namespace lumaret {

namespace {

struct IconKey {
    QString name;
    QRgba64 color;
    int pixels;
    bool operator==(const IconKey&) const = default;
};

// Hashes the same three fields that operator== compares, with the colour folded into one 64-bit
// value.
size_t qHash(const IconKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.name, quint64(key.color), key.pixels);
}

// The set of icons and colours a palette uses is small; a palette change adds a few more. The
// bound only keeps an unexpected stream of colours (an animated tint) from growing it for ever.
constexpr qsizetype kMaxCachedImages = 512;

// The SourceIn fill keeps each pixel's coverage from the SVG and replaces its colour, so
// antialiased edges keep their partial alpha.
QImage renderTinted(const QString& name, const QColor& color, int pixels) {
    // Read as the Image element reads an SVG with a source size, so the pixels match.
    QImageReader reader(QStringLiteral(":/qt/qml/Lumaret/Ui/icons/%1.svg").arg(name));
    reader.setScaledSize(QSize(pixels, pixels));
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    return image;
}

} // namespace

QImage tintedIconImage(const QString& name, const QColor& color, int pixels) {
    // A slash would let the name leave the icons folder in the resource path built by
    // renderTinted. Empty names and non-positive sizes have nothing to draw.
    if (name.isEmpty() || pixels <= 0 || name.contains(QLatin1Char('/'))) {
        return {};
    }
    static QMutex mutex;
    static QHash<IconKey, QImage> cache;
    const IconKey key{name, color.rgba64(), pixels};
    QMutexLocker lock(&mutex);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd()) {
        return *found;
    }
    // A failed read caches a null image too, so an unknown name is not read again until the next
    // clear.
    QImage image = renderTinted(name, color, pixels);
    // Clearing everything rather than evicting single entries keeps the bound simple; images
    // already returned stay usable, since QImage copies share their data.
    if (cache.size() >= kMaxCachedImages) {
        cache.clear();
    }
    cache.insert(key, image);
    return image;
}

TintedIcon::TintedIcon(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag the scene graph never calls updatePaintNode.
    setFlag(ItemHasContents);
}

void TintedIcon::setName(const QString& name) {
    if (name == _name) {
        return;
    }
    _name = name;
    _stale = true;
    update();
    Q_EMIT nameChanged();
}

void TintedIcon::setColor(const QColor& color) {
    if (color == _color) {
        return;
    }
    _color = color;
    _stale = true;
    update();
    Q_EMIT colorChanged();
}

void TintedIcon::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        _stale = true;
        update();
    }
}

void TintedIcon::itemChange(ItemChange change, const ItemChangeData& value) {
    // The pixel size depends on the window's device pixel ratio, and moving to another scene can
    // change that ratio.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) {
        _stale = true;
        update();
    }
    QQuickItem::itemChange(change, value);
}

QSGNode* TintedIcon::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    const qreal side = std::min(width(), height());
    // An empty item, a missing name or a fully transparent colour shows nothing. The node is
    // dropped and _shown cleared, so a fresh node is built later.
    if (_name.isEmpty() || side <= 0 || _color.alpha() == 0) {
        delete node;
        _shown = {};
        return nullptr;
    }
    const qreal ratio = window()->effectiveDevicePixelRatio();
    if (_stale || node == nullptr) {
        const QImage image = tintedIconImage(_name, _color, static_cast<int>(std::round(side * ratio)));
        if (image.isNull()) {
            delete node;
            _shown = {};
            return nullptr;
        }
        // A new image gets a new node: the node owns its texture and drops it with itself.
        if (node == nullptr || image.cacheKey() != _shown.cacheKey()) {
            delete node;
            node = window()->createImageNode();
            node->setOwnsTexture(true);
            node->setFiltering(QSGTexture::Linear);
            node->setTexture(window()->createTextureFromImage(image));
        }
        _shown = image;
        _stale = false;
    }
    // The square is centred in the item: a 24x30 item gets the rect (0, 3, 24, 24).
    node->setRect(QRectF((width() - side) / 2, (height() - side) / 2, side, side));
    return node;
}

} // namespace lumaret
