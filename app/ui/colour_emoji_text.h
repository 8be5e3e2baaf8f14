#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QString>
#include <QTextDocument>
#include <QTextObjectInterface>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace lumaret {

// Lays out and draws the emoji sequences of a ColourEmojiText's document as images in the line.
class ColourEmojiObjects : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;
};

// The painted part of a ColourEmojiText: a horizontal band of its document, drawn at its own place.
class ColourEmojiBand : public QQuickPaintedItem {
    Q_OBJECT

public:
    ColourEmojiBand(QQuickItem* parent, const QTextDocument& document, const QColor& color);
    void paint(QPainter* painter) override;

private:
    const QTextDocument& _document;
    const QColor& _color;
};

// A text from data, always shown as plain text (never read as markup), wrapped and justified like
// a Label, whose emoji are drawn in colour: each emoji sequence is an image of its own in the line,
// drawn once by the colour face (see colourEmojiImage), while the rest is set in the text faces.
// Its implicit width is the text's unwrapped width; its implicit height follows the width it gets.
// The text is painted into an image: a text taller than kWholeBandHeight paints only the band
// around the part its Flickable shows, so that no body, however many lines it has, costs an image
// of its whole height.
class ColourEmojiText : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // A multiple of the font's line height, as Text.lineHeight in proportional mode.
    Q_PROPERTY(qreal lineHeight READ lineHeight WRITE setLineHeight NOTIFY lineHeightChanged)

public:
    static constexpr qreal kWholeBandHeight = 2048;
    // Bands start at multiples of this, so scrolling repaints only when it crosses one.
    static constexpr qreal kBandStep = 512;

    explicit ColourEmojiText(QQuickItem* parent = nullptr);
    ~ColourEmojiText() override;

    QString text() const { return _text; }
    void setText(const QString& text);
    QFont font() const { return _font; }
    void setFont(const QFont& font);
    QColor color() const { return _color; }
    void setColor(const QColor& color);
    qreal lineHeight() const { return _lineHeight; }
    void setLineHeight(qreal lineHeight);

Q_SIGNALS:
    void textChanged();
    void fontChanged();
    void colorChanged();
    void lineHeightChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Rebuilds now, or once the view has set every property of a new item (QML sets them one by
    // one; each would lay the whole text out again).
    void rebuildWhenComplete();
    void rebuild();
    void relayout();
    void followViewport();

private Q_SLOTS:
    void placeBand();

private:
    QString _text;
    QFont _font;
    QColor _color = Qt::black;
    qreal _lineHeight = 1.0;
    QTextDocument _document;
    std::unique_ptr<ColourEmojiObjects> _objects;
    ColourEmojiBand* _band = nullptr;
    QList<QMetaObject::Connection> _followed;
};

} // namespace lumaret
