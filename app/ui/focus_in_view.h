#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// A scrolling list's vertical extent as the view reports it, in content coordinates.
struct ScrollSpan {
    double contentY = 0; // top of the visible part
    double height = 0;   // height of the visible part
    double startY = 0;   // contentY at the top of the content (origin less the top margin)
    double endY = 0;     // contentY at the bottom of the content (never above startY)
};

// Space kept between a control brought into view and the list's edge, so its outline and a
// little of what surrounds it show.
inline constexpr double kFocusViewMargin = 16;

// Where the list stands so that the control spanning [top, bottom) is seen: where it is when the
// control is already wholly inside the visible part; otherwise the least move that shows it with
// `margin` around it, and its top when it is taller than the view. Never past either end.
double contentYShowing(const ScrollSpan& span, double top, double bottom, double margin = kFocusViewMargin);

// Keeps the focused control of a scrolling page in view: whenever the keyboard focus moves to a
// control inside `list` (a Flickable), the list moves to show it. A control inside a smaller
// scrolling area of its own (a field's text) is shown by that area's box.
class FocusInView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* list READ list WRITE setList NOTIFY listChanged)

public:
    explicit FocusInView(QObject* parent = nullptr) : QObject(parent) {}

    QQuickItem* list() const { return _list; }
    void setList(QQuickItem* list);

Q_SIGNALS:
    void listChanged();

private:
    void watchWindow();
    void show();

    QPointer<QQuickItem> _list;
    QMetaObject::Connection _windowChange;
    QMetaObject::Connection _focusChange;
};

} // namespace lumaret
