/*
 * Gives text fields that hide what they hold an accessible interface that reports only the mask,
 * by installing a factory that Qt's accessibility layer asks before its own. The factory also
 * links every text field it sees to the single SecretFieldWatch, which throws away a field's
 * cached interface when a change of echo mode makes it the wrong kind, so the factory is asked
 * again. SecretFieldAccessible answers the general and text interfaces from the field's QML
 * properties, reading the typed text only for its length and building every offset on the mask.
 */
#include "ui/secret_field_accessible.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickWindow>

namespace lumaret {

namespace {

// TextInput's echo modes: Normal is the only one that shows what was typed.
constexpr int kNormalEcho = 0;

// Only the query for the object's most derived class name passes the first test. Returning nullptr
// for a field that shows its text leaves it to Qt's own text-field interface.
QAccessibleInterface* secretFieldFactory(const QString& className, QObject* object) {
    // Asked once for each class the object inherits, most derived first: answering the first
    // keeps Qt's interface from being made for it further up.
    if (object == nullptr || className != QLatin1String(object->metaObject()->className()) ||
        !object->inherits("QQuickTextInput")) {
        return nullptr;
    }
    // UniqueConnection keeps a repeated query for the same field from adding a second connection
    // to the watch.
    QObject::connect(object, SIGNAL(echoModeChanged(QQuickTextInput::EchoMode)), SecretFieldWatch::instance(),
                     SLOT(echoModeChanged()), Qt::UniqueConnection);
    return SecretFieldAccessible::hidesItsText(object)
               ? new SecretFieldAccessible(static_cast<QQuickItem*>(object))
               : nullptr;
}

// One of the field's `Accessible` properties, as its QML sets it.
QString attached(QObject* field, const char* name) {
    // Without a QML context the attached property cannot be read, so name and description come
    // back empty.
    QQmlContext* context = qmlContext(field);
    if (context == nullptr) {
        return {};
    }
    return QQmlProperty(field, QStringLiteral("Accessible.") + QLatin1String(name), context)
        .read()
        .toString();
}

} // namespace

SecretFieldAccessible::SecretFieldAccessible(QQuickItem* field) : QAccessibleObject(field) {}

// An object whose echoMode property cannot be read counts as showing its text.
bool SecretFieldAccessible::hidesItsText(QObject* object) {
    if (object == nullptr || !object->inherits("QQuickTextInput")) {
        return false;
    }
    const QVariant echo = object->property("echoMode");
    return echo.isValid() && echo.toInt() != kNormalEcho;
}

SecretFieldWatch* SecretFieldWatch::instance() {
    static SecretFieldWatch watch;
    return &watch;
}

// The cached interface is deleted only when its kind disagrees with the echo mode now set. For
// example, a field switched from Password to Normal still has a SecretFieldAccessible: masks is
// true, hidesItsText is false, and the next query builds Qt's own interface. Nothing is done when
// the field has no interface yet.
void SecretFieldWatch::echoModeChanged() {
    QObject* field = sender();
    QAccessibleInterface* current = QAccessible::queryAccessibleInterface(field);
    const bool masks = dynamic_cast<SecretFieldAccessible*>(current) != nullptr;
    if (current != nullptr && masks != SecretFieldAccessible::hidesItsText(field)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
    }
}

void SecretFieldAccessible::install() {
    // installFactory adds a factory once; the last added is asked first.
    QAccessible::installFactory(&secretFieldFactory);
}

QQuickItem* SecretFieldAccessible::field() const {
    return static_cast<QQuickItem*>(object());
}

// Takes the first character of passwordCharacter, or U+25CF when that property is empty, repeated
// once per UTF-16 unit of the text. For example, "abc" with "*" gives "***".
QString SecretFieldAccessible::masked() const {
    const QString mask = field()->property("passwordCharacter").toString();
    const QChar each = mask.isEmpty() ? QChar(0x25CF) : mask.front();
    return QString(field()->property("text").toString().size(), each);
}

QWindow* SecretFieldAccessible::window() const {
    return field()->window();
}

QAccessibleInterface* SecretFieldAccessible::parent() const {
    // The nearest item above that a screen reader sees (Qt gives none for an ignored item), or the
    // window above the root item.
    QQuickWindow* window = field()->window();
    // Items without an interface are passed over. Reaching the window's content item yields the
    // window's interface rather than that item's, and an item not under a window yields nullptr.
    for (QQuickItem* up = field()->parentItem(); up != nullptr; up = up->parentItem()) {
        if (window != nullptr && up == window->contentItem()) {
            return QAccessible::queryAccessibleInterface(window);
        }
        if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) {
            return found;
        }
    }
    return nullptr;
}

// The field's own items (its frame, its icon) say nothing to a screen reader.
QAccessibleInterface* SecretFieldAccessible::child(int) const {
    return nullptr;
}
int SecretFieldAccessible::childCount() const {
    return 0;
}
int SecretFieldAccessible::indexOfChild(const QAccessibleInterface*) const {
    return -1;
}
QAccessibleInterface* SecretFieldAccessible::childAt(int, int) const {
    return nullptr;
}

QString SecretFieldAccessible::text(QAccessible::Text kind) const {
    switch (kind) {
    case QAccessible::Name:
        return attached(object(), "name");
    case QAccessible::Description:
        return attached(object(), "description");
    case QAccessible::Value:
        return masked();
    default:
        return {};
    }
}

QAccessible::Role SecretFieldAccessible::role() const {
    return QAccessible::EditableText;
}

// The invisible flag also covers a field whose rect is null, which rect() returns whenever the
// field has no window or is hidden. The offscreen flag tests that rect against the window's global
// rectangle.
QAccessible::State SecretFieldAccessible::state() const {
    QAccessible::State state;
    QQuickItem* item = field();
    const QRect shown = rect();
    QQuickWindow* window = item->window();
    state.invisible = window == nullptr || !window->isVisible() || !item->isVisible() ||
                      qFuzzyIsNull(item->opacity()) || shown.isNull();
    state.offscreen =
        window == nullptr || !QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).intersects(shown);
    state.passwordEdit = true;
    state.editable = true;
    state.readOnly = item->property("readOnly").toBool();
    state.focused = item->hasActiveFocus();
    // Enabled alone decides focusable and disabled; visibility plays no part.
    state.focusable = item->isEnabled();
    state.disabled = !item->isEnabled();
    return state;
}

// Converts the item's top-left from scene to screen coordinates through its window. The size is
// the item's own width and height, truncated to whole pixels.
QRect SecretFieldAccessible::rect() const {
    QQuickItem* item = field();
    if (item->window() == nullptr || !item->isVisible()) {
        return {};
    }
    const QPointF topLeft = item->mapToScene(QPointF(0, 0));
    return QRect(item->window()->mapToGlobal(topLeft.toPoint()),
                 QSize(int(item->width()), int(item->height())));
}

void* SecretFieldAccessible::interface_cast(QAccessible::InterfaceType kind) {
    if (kind == QAccessible::TextInterface) {
        return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleObject::interface_cast(kind);
}

// Any selection index but 0 reports the empty range 0..0. The field's own selectionStart and
// selectionEnd are offsets that fit the mask too, since the mask has one character per unit.
void SecretFieldAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = 0;
    if (selectionIndex == 0) {
        *startOffset = field()->property("selectionStart").toInt();
        *endOffset = field()->property("selectionEnd").toInt();
    }
}

// An empty selection, with start equal to end, counts as none.
int SecretFieldAccessible::selectionCount() const {
    return field()->property("selectionStart").toInt() != field()->property("selectionEnd").toInt() ? 1 : 0;
}

void SecretFieldAccessible::addSelection(int startOffset, int endOffset) {
    setSelection(0, startOffset, endOffset);
}

void SecretFieldAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) {
        QMetaObject::invokeMethod(field(), "deselect");
    }
}

void SecretFieldAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex == 0) {
        QMetaObject::invokeMethod(field(), "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
    }
}

int SecretFieldAccessible::cursorPosition() const {
    return field()->property("cursorPosition").toInt();
}

void SecretFieldAccessible::setCursorPosition(int position) {
    field()->setProperty("cursorPosition", position);
}

QString SecretFieldAccessible::text(int startOffset, int endOffset) const {
    return masked().mid(startOffset, endOffset - startOffset);
}

int SecretFieldAccessible::characterCount() const {
    return int(masked().size());
}

// The rectangle comes from the field's positionToRectangle in item coordinates and is then mapped
// to the scene and the screen. It is empty when the field has no window.
QRect SecretFieldAccessible::characterRect(int offset) const {
    QRectF at;
    QMetaObject::invokeMethod(field(), "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, offset));
    if (field()->window() == nullptr) {
        return {};
    }
    const QPointF topLeft = field()->mapToScene(at.topLeft());
    return QRect(field()->window()->mapToGlobal(topLeft.toPoint()), at.size().toSize());
}

// The field finds a position only for script callers; a point names no character here, as it
// would name none of the secret.
int SecretFieldAccessible::offsetAtPoint(const QPoint&) const {
    return -1;
}

void SecretFieldAccessible::scrollToSubstring(int, int) {}

// The mask carries no formatting, so every offset reports an empty run that starts and ends at
// itself.
QString SecretFieldAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = offset;
    *endOffset = offset;
    return {};
}

} // namespace lumaret

namespace lumaret {

// Worked numbers with a mask of 5: offset 2 with CharBoundary gives {2,3}, and any other boundary
// gives {0,5}. An offset of 5, or -1, gives the empty piece at itself.
std::pair<int, int> SecretFieldAccessible::pieceAt(int offset, QAccessible::TextBoundaryType boundary) const {
    const int count = characterCount();
    if (offset < 0 || offset >= count) {
        return {offset, offset};
    }
    if (boundary == QAccessible::CharBoundary) {
        return {offset, offset + 1};
    }
    return {0, count};
}

QString SecretFieldAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundary,
                                            int* startOffset, int* endOffset) const {
    const auto [start, end] = pieceAt(offset, boundary);
    *startOffset = start;
    *endOffset = end;
    return text(start, end);
}

// Steps to the unit before the piece's start. For characters at offset 3 this gives piece {2,3}.
// For a whole-mask piece the start is 0, so offset -1 yields the empty text at -1.
QString SecretFieldAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary,
                                                int* startOffset, int* endOffset) const {
    const int start = pieceAt(offset, boundary).first;
    return textAtOffset(start - 1, boundary, startOffset, endOffset);
}

QString SecretFieldAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundary,
                                               int* startOffset, int* endOffset) const {
    const auto [start, end] = pieceAt(offset, boundary);
    // From an empty piece (offset out of range) this moves one past the offset. Otherwise it
    // starts at the piece's end. With a mask of 5, characters at 2 give {3,4}, and the whole-mask
    // piece ends at 5, which yields the empty piece {5,5}.
    return textAtOffset(end > start ? end : offset + 1, boundary, startOffset, endOffset);
}

} // namespace lumaret
