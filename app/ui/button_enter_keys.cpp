/*
 * An application-wide event filter turns a plain Enter or keypad Enter press and release on a
 * focused, enabled, non-checkable Quick button into a Space key event sent to that same button,
 * and swallows the original. install adds at most one such filter, as a direct child of the
 * application.
 */
#include "ui/button_enter_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

namespace lumaret {

void ButtonEnterKeys::install() {
    QCoreApplication* app = QCoreApplication::instance();
    // Does nothing without an application object, or when a filter parented directly to the
    // application already exists.
    if (app == nullptr ||
        app->findChild<ButtonEnterKeys*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) {
        return;
    }
    app->installEventFilter(new ButtonEnterKeys(app));
}

bool ButtonEnterKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Only the keypad flag may accompany Enter, so Shift+Enter or Ctrl+Enter pass through
    // untouched.
    if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier ||
        !watched->inherits("QQuickAbstractButton") || watched->property("checkable").toBool()) {
        return false;
    }
    auto* button = qobject_cast<QQuickItem*>(watched);
    if (button == nullptr || !button->hasActiveFocus() || !button->isEnabled()) {
        return false;
    }
    // Press and release are both translated and keep their auto-repeat flag, so the button sees a
    // matching Space press and release.
    QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
    QCoreApplication::sendEvent(watched, &space);
    return true;
}

} // namespace lumaret
