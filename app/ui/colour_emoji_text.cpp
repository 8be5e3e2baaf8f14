#include "ui/colour_emoji_text.h"

#include "ui/emoji_text.h"
#include "ui/theme_model.h"

#include <QAbstractTextDocumentLayout>
#include <QPaintDevice>
#include <QPainter>
#include <QQuickWindow>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextOption>

#include <cmath>

namespace lumaret {

namespace {

constexpr int kEmojiObject = QTextFormat::UserObject + 1;
constexpr int kSequenceProperty = QTextFormat::UserProperty + 1;
constexpr int kColourFaceProperty = QTextFormat::UserProperty + 2;

} // namespace

QSizeF ColourEmojiObjects::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
    return colourEmojiSize(format.stringProperty(kSequenceProperty),
                           qvariant_cast<QFont>(format.property(kColourFaceProperty)));
}

void ColourEmojiObjects::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                    const QTextFormat& format) {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    const QImage image = colourEmojiImage(format.stringProperty(kSequenceProperty),
                                          qvariant_cast<QFont>(format.property(kColourFaceProperty)), ratio);
    // The rect ends at the baseline; the image's descent hangs below it, as a glyph's would.
    painter->drawImage(rect.topLeft(), image);
}

ColourEmojiBand::ColourEmojiBand(QQuickItem* parent, const QTextDocument& document, const QColor& color)
    : QQuickPaintedItem(parent), _document(document), _color(color) {}

void ColourEmojiBand::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(-position());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, _color);
    context.clip = QRectF(position(), size());
    _document.documentLayout()->draw(painter, context);
}

ColourEmojiText::ColourEmojiText(QQuickItem* parent)
    : QQuickItem(parent), _objects(std::make_unique<ColourEmojiObjects>()) {
    _document.setUndoRedoEnabled(false);
    _document.setDocumentMargin(0);
    _document.documentLayout()->registerHandler(kEmojiObject, _objects.get());
    QTextOption option;
    option.setAlignment(Qt::AlignJustify);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _document.setDefaultTextOption(option);
    _band = new ColourEmojiBand(this, _document, _color);
    rebuild();
}

// The band paints from the document and colour held here: it goes before they do.
ColourEmojiText::~ColourEmojiText() {
    delete _band;
}

void ColourEmojiText::setText(const QString& text) {
    if (text == _text) {
        return;
    }
    _text = text;
    rebuildWhenComplete();
    Q_EMIT textChanged();
}

void ColourEmojiText::setFont(const QFont& font) {
    if (font == _font) {
        return;
    }
    _font = font;
    rebuildWhenComplete();
    Q_EMIT fontChanged();
}

void ColourEmojiText::setColor(const QColor& color) {
    if (color == _color) {
        return;
    }
    _color = color;
    _band->update();
    Q_EMIT colorChanged();
}

void ColourEmojiText::setLineHeight(qreal lineHeight) {
    if (qFuzzyCompare(lineHeight, _lineHeight)) {
        return;
    }
    _lineHeight = lineHeight;
    rebuildWhenComplete();
    Q_EMIT lineHeightChanged();
}

void ColourEmojiText::componentComplete() {
    QQuickItem::componentComplete();
    rebuild();
}

void ColourEmojiText::rebuildWhenComplete() {
    if (isComponentComplete()) {
        rebuild();
    }
}

void ColourEmojiText::rebuild() {
    const QStringList families = ThemeModel::textFamilies();
    QFont colourFace(_font);
    colourFace.setFamilies({families.last()});

    _document.clear();
    _document.setDefaultFont(_font);
    QTextCursor cursor(&_document);
    // One edit block: the document lays out once at its end, not after every insertion.
    cursor.beginEditBlock();
    QTextBlockFormat block;
    block.setLineHeight(_lineHeight * 100.0, QTextBlockFormat::ProportionalHeight);
    cursor.setBlockFormat(block);
    // Inserted as text, never parsed: no character of the data can become markup.
    const QTextCharFormat plain;
    for (const EmojiTextPiece& piece : splitColourEmoji(_text, families)) {
        if (!piece.colourEmoji) {
            cursor.insertText(piece.text, plain);
            continue;
        }
        QTextCharFormat object;
        object.setObjectType(kEmojiObject);
        object.setProperty(kSequenceProperty, piece.text);
        object.setProperty(kColourFaceProperty, colourFace);
        cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
    }
    cursor.endEditBlock();

    // The unwrapped width is what the text would like; the height follows the width it gets.
    _document.setTextWidth(-1);
    setImplicitWidth(std::ceil(_document.idealWidth()));
    relayout();
}

void ColourEmojiText::relayout() {
    if (width() > 0) {
        _document.setTextWidth(width());
    }
    setImplicitHeight(std::ceil(_document.size().height()));
    placeBand();
    _band->update();
    followViewport();
}

void ColourEmojiText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.width() != oldGeometry.width()) {
        relayout();
    } else if (newGeometry.size() != oldGeometry.size()) {
        placeBand();
    }
}

void ColourEmojiText::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        followViewport();
    }
}

// A tall text follows where the window shows it. Its place can change with no signal of a list
// scrolling: its own row moves in the list when a row above it settles to another height, its
// card moves in its row. Each frame, once every item has been laid out for it and before it is
// drawn, the band is placed again; a list scrolled after that (as it fills a gap in its view) is
// followed by its own signal.
void ColourEmojiText::followViewport() {
    for (const QMetaObject::Connection& followed : _followed) {
        QObject::disconnect(followed);
    }
    _followed.clear();
    QQuickWindow* shown = window();
    if (shown != nullptr && implicitHeight() > kWholeBandHeight) {
        _followed.append(connect(shown, &QQuickWindow::afterAnimating, this, &ColourEmojiText::placeBand));
        _followed.append(connect(shown, &QWindow::heightChanged, this, &ColourEmojiText::placeBand));
        for (QQuickItem* above = parentItem(); above != nullptr; above = above->parentItem()) {
            if (above->inherits("QQuickFlickable")) {
                _followed.append(connect(above, SIGNAL(contentYChanged()), this, SLOT(placeBand())));
                break;
            }
        }
    }
    placeBand();
}

void ColourEmojiText::placeBand() {
    const qreal whole = height();
    QRectF band(0, 0, width(), whole);
    if (whole > kWholeBandHeight) {
        band.setHeight(0);
        if (QQuickWindow* shown = window()) {
            const QRectF seen = mapRectFromScene(QRectF(QPointF(0, 0), shown->size()));
            const qreal top = qBound(0.0, std::floor(seen.top() / kBandStep - 1) * kBandStep, whole);
            const qreal bottom = qBound(top, std::ceil(seen.bottom() / kBandStep + 1) * kBandStep, whole);
            band = QRectF(0, top, width(), bottom - top);
        }
    }
    if (band == QRectF(_band->position(), _band->size())) {
        return;
    }
    _band->setPosition(band.topLeft());
    _band->setSize(band.size());
    _band->update();
}

} // namespace lumaret
