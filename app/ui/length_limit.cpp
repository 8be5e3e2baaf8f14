/*
 * Watches the target's text through the notify signal of its `text` property, found by name at run
 * time, and compares each new text with the last one seen. When limitComposerEdit returns a cut,
 * the cut text and caret are written back. That write fires the notify signal again, and the
 * writing flag turns it away.
 */
#include "ui/length_limit.h"

#include "ui/composer_key_rule.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace lumaret {

LengthLimit::LengthLimit(QObject* parent) : QObject(parent) {}

void LengthLimit::setTarget(QObject* target) {
    if (_target == target) {
        return;
    }
    disconnect(_connection);
    _target = target;
    _last.clear();
    if (_target != nullptr) {
        const QMetaObject* meta = _target->metaObject();
        const QMetaProperty text = meta->property(meta->indexOfProperty("text"));
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("textChanged()"));
        if (text.hasNotifySignal()) {
            _connection = connect(_target, text.notifySignal(), this, slot);
        }
        // The starting text is the baseline for the first edit.
        _last = _target->property("text").toString();
    }
    Q_EMIT targetChanged();
}

void LengthLimit::setMaximum(int maximum) {
    if (_maximum == maximum) {
        return;
    }
    _maximum = maximum;
    Q_EMIT maximumChanged();
}

void LengthLimit::textChanged() {
    if (_writing || _target == nullptr) {
        return;
    }
    const QString now = _target->property("text").toString();
    const auto cut = _maximum >= 0 ? limitComposerEdit(_last, now, _maximum) : std::nullopt;
    if (!cut) {
        _last = now;
        return;
    }
    // _last takes the cut text before the write, since the echo it triggers returns early and
    // cannot update it.
    _last = cut->text;
    _writing = true;
    _target->setProperty("text", cut->text);
    _target->setProperty("cursorPosition", cut->cursor);
    _writing = false;
}

} // namespace lumaret
