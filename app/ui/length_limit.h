#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// Holds a text field to at most `maximum` UTF-16 units by the composer's rule: text already in
// the field never changes, only what an edit inserted is cut, at a character boundary (the
// toolkit's own maximumLength cuts a pasted emoji in half and leaves a lone surrogate). Works on
// any item with `text` and `cursorPosition` (TextField, TextArea, TextInput, TextEdit).
class LengthLimit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* target READ target WRITE setTarget NOTIFY targetChanged)
    // Negative: no limit.
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum NOTIFY maximumChanged)

public:
    explicit LengthLimit(QObject* parent = nullptr);

    QObject* target() const { return _target; }
    void setTarget(QObject* target);
    int maximum() const { return _maximum; }
    void setMaximum(int maximum);

Q_SIGNALS:
    void targetChanged();
    void maximumChanged();

private Q_SLOTS:
    void textChanged();

private:
    QPointer<QObject> _target;
    QMetaObject::Connection _connection;
    int _maximum = -1;
    QString _last;         // the text as it stood before the latest edit
    bool _writing = false; // the cut text is being written back
};

} // namespace lumaret
