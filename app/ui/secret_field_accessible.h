#pragma once

#include <QAccessibleObject>
#include <QQuickItem>

#include <utility>

namespace lumaret {

// What a screen reader, or any program on the accessibility bus, reads of a text field that hides
// what it holds (an access code): a named password field whose text is the mask the field shows,
// never what was typed. Qt's own interface for a text field hands out its `text` property through
// the text interface whatever the echo mode, so any program on the session bus could read a typed
// secret in the clear.
//
// The field's name and description are its `Accessible.name` and `Accessible.description`.
//
// A field gets its interface when it is made, often before its echo mode is set, and keeps it; so
// each text field is watched, and the interface it has is dropped whenever its echo mode no longer
// matches it: the next reader gets the right one.
class SecretFieldAccessible : public QAccessibleObject, public QAccessibleTextInterface {
public:
    explicit SecretFieldAccessible(QQuickItem* field);

    // Makes every text field that hides its text (any echo mode but normal) read through this
    // interface from now on. Runs once the first view has loaded QtQuick, whose own interfaces
    // would otherwise be asked first.
    static void install();

    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QString text(QAccessible::Text kind) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QRect rect() const override;
    void* interface_cast(QAccessible::InterfaceType kind) override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;
    // A mask has no words or sentences: a character is one, anything longer is the whole mask.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                         int* endOffset) const override;

    // Whether `object` is a text field that hides what it holds.
    static bool hidesItsText(QObject* object);

private:
    QQuickItem* field() const;
    // One mask character for each character typed.
    QString masked() const;
    // The piece of the mask `boundary` makes around `offset` (start, end); empty when none.
    std::pair<int, int> pieceAt(int offset, QAccessible::TextBoundaryType boundary) const;
};

} // namespace lumaret

namespace lumaret {

// Drops a text field's accessible interface when its echo mode changes which one it needs.
class SecretFieldWatch : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    static SecretFieldWatch* instance();

public Q_SLOTS:
    void echoModeChanged();
};

} // namespace lumaret
