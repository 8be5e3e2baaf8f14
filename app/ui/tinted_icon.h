#pragma once

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// One interface icon of icons/ (a monochrome SVG) filled with `color`, drawn square and centred
// in the item at the item's smaller side. Rows of a list show the same icon in the same colour
// many times over: the tinted image is made once per process (see tintedIconImage) and shared.
class TintedIcon : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit TintedIcon(QQuickItem* parent = nullptr);

    QString name() const { return _name; }
    void setName(const QString& name);
    QColor color() const { return _color; }
    void setColor(const QColor& color);

Q_SIGNALS:
    void nameChanged();
    void colorChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    QString _name;
    QColor _color = Qt::black;
    // The image the node shows, and whether it must be looked up again before the next frame.
    QImage _shown;
    bool _stale = true;
};

// The icon `name` rendered `pixels` wide and high, every pixel it covers filled with `color` at
// the icon's coverage. Shared by every caller asking for the same name, colour and size; never
// shared between different colours or sizes. A null image for a name icons/ does not hold.
// Safe to call from any thread (render threads ask for it while their window syncs).
QImage tintedIconImage(const QString& name, const QColor& color, int pixels);

} // namespace lumaret
