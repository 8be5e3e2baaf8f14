#pragma once

#include <QAccessible>
#include <QList>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace lumaret::test {

// Turns accessibility on as a screen reader's arrival does: every control that exists then fills in
// its accessible name, role and state. A control made later asks the platform, and the offscreen
// platform has no bridge to say yes, so each walk turns it on again for what the window holds now.
inline void announceScreenReader() {
    QAccessible::setActive(true);
}

// Off again when the test ends, for the tests that run after it in the same program.
class AccessibilityOn {
public:
    AccessibilityOn() { announceScreenReader(); }
    ~AccessibilityOn() { QAccessible::setActive(false); }
    AccessibilityOn(const AccessibilityOn&) = delete;
    AccessibilityOn& operator=(const AccessibilityOn&) = delete;
};

// Roles a user acts on: a screen reader has nothing but the name to say what they do.
inline bool interactiveRole(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Dial:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::ListItem:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::HotkeyField:
    case QAccessible::Dialog:
        return true;
    default:
        return false;
    }
}

// Visits every node a screen reader reaches from the window, depth first, through the same
// interfaces it reads (child, role, name, state), with the nodes above it (the window first); a
// node that is invisible is skipped with all below it.
inline void walkAccessible(
    QQuickWindow& window,
    const std::function<void(QAccessibleInterface*, const QList<QAccessibleInterface*>& above)>& visit) {
    announceScreenReader();
    QList<QAccessibleInterface*> above;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (node == nullptr || !node->isValid() || node->state().invisible || above.size() > 200) {
            return;
        }
        visit(node, above);
        above.push_back(node);
        for (int i = 0; i < node->childCount(); ++i) {
            walk(node->child(i));
        }
        above.pop_back();
    };
    walk(QAccessible::queryAccessibleInterface(&window));
}

inline void walkAccessible(QQuickWindow& window, const std::function<void(QAccessibleInterface*)>& visit) {
    walkAccessible(window,
                   [&](QAccessibleInterface* node, const QList<QAccessibleInterface*>&) { visit(node); });
}

// True once no popup of the window (dialog, sheet, menu) is in its entry or exit transition. A
// popup fading in starts at no opacity, and a screen reader is told it is invisible until its
// entry ends: a walk before then would leave the popup and all its controls out.
inline bool popupsSettled(QQuickWindow& window) {
    for (QQuickItem* layer : window.contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay")) {
            continue;
        }
        for (QQuickItem* item : layer->childItems()) {
            QObject* popup = item->parent();
            if (item->isVisible() && popup != nullptr && popup->inherits("QQuickPopup") &&
                !popup->property("opened").toBool()) {
                return false;
            }
        }
    }
    return true;
}

// How a failure names a node: its role, its own key or class, and the keys of the items above it.
inline QString describeAccessible(QAccessibleInterface* node) {
    QString text = QString::number(int(node->role()), 16).prepend(QStringLiteral("role 0x"));
    QObject* object = node->object();
    for (int level = 0; object != nullptr && level < 6; ++level) {
        const QString key = object->objectName();
        text += QStringLiteral(" < ") +
                (key.isEmpty() ? QString::fromLatin1(object->metaObject()->className()) : key);
        auto* item = qobject_cast<QQuickItem*>(object);
        object = item != nullptr && item->parentItem() != nullptr ? item->parentItem() : object->parent();
    }
    return text;
}

// The name a screen reader hears. A bridge that is really active names a button by its text and a
// page by its title as accessibility comes on; the offscreen platform has no bridge, so those
// two names are read where the bridge would read them. Every other name is the item's own: a
// popup's stand-in item is a page to the toolkit too (it carries a dialog's title), but it is a
// dialog to a screen reader, named only by what the popup writes on it.
inline QString accessibleName(QAccessibleInterface* node) {
    if (node == nullptr) {
        return {};
    }
    const QString own = node->text(QAccessible::Name);
    QObject* object = node->object();
    if (!own.isEmpty() || object == nullptr) {
        return own;
    }
    if (object->inherits("QQuickAbstractButton")) {
        return object->property("text").toString();
    }
    if (object->inherits("QQuickPage") && node->role() == QAccessible::PageTab) {
        return object->property("title").toString();
    }
    // A password field is named like any other (AppField clears the mark that would hide its
    // name): its hint, in the description, is no name, so an unnamed one is reported.
    return own;
}

// Every interactive node of the window without an accessible name, described.
inline QStringList unnamedControls(QQuickWindow& window) {
    QStringList unnamed;
    walkAccessible(window, [&](QAccessibleInterface* node) {
        if (interactiveRole(node->role()) && accessibleName(node).trimmed().isEmpty()) {
            unnamed << describeAccessible(node);
        }
    });
    return unnamed;
}

// Every interactive node of the window has a name; the failure lists the ones without.
inline ::testing::AssertionResult everyControlNamed(QQuickWindow& window) {
    const QStringList unnamed = unnamedControls(window);
    if (unnamed.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "unnamed:\n" << unnamed.join(u'\n').toStdString();
}

// Controls whose name is all they say: what is drawn inside them is that name, not content of
// its own (as a page's, a dialog's or a list row's is).
inline bool namedByItsFace(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
        return true;
    default:
        return false;
    }
}

// Every node inside such a control that says the control's name again (its own label left in the
// tree beside it): a screen reader reads the name twice. Described with the name.
inline QStringList namesHeardTwice(QQuickWindow& window) {
    QStringList twice;
    walkAccessible(window, [&](QAccessibleInterface* node, const QList<QAccessibleInterface*>& above) {
        const QString name = accessibleName(node).trimmed();
        if (name.isEmpty()) {
            return;
        }
        for (QAccessibleInterface* control : above) {
            if (namedByItsFace(control->role()) && accessibleName(control).trimmed() == name) {
                twice << describeAccessible(node) + QStringLiteral(" says \"") + name +
                             QStringLiteral("\" again inside ") + describeAccessible(control);
                return;
            }
        }
    });
    return twice;
}

// No control's name is said twice; the failure lists where it is.
inline ::testing::AssertionResult noNameHeardTwice(QQuickWindow& window) {
    const QStringList twice = namesHeardTwice(window);
    if (twice.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "heard twice:\n" << twice.join(u'\n').toStdString();
}

// The accessible node of an item, for tests that read one control's name and state.
inline QAccessibleInterface* accessibleOf(QQuickItem* item) {
    announceScreenReader();
    return item != nullptr ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

} // namespace lumaret::test
