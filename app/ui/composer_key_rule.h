#pragma once

#include "ui/list_scroll_rule.h"

#include <QString>

#include <optional>

namespace lumaret {

// The composer accepts at most this many UTF-16 units (well inside the 4,000-byte text limit).
inline constexpr int kComposerMaxLength = 1000;

// One key event as it reaches the composer, before the field's own text input sees it.
struct ComposerKey {
    bool enter = false; // Return or the keypad's Enter
    bool shift = false;
    bool control = false;         // Control, Alt or Meta (Command) held
    bool keyDown = true;          // false for a key-up
    bool repeat = false;          // auto-repeat of a held key
    bool composing = false;       // the input method has a non-empty composing range
    bool tab = false;             // Tab, without Shift
    bool backtab = false;         // Shift+Tab
    ListKey list = ListKey::None; // a key that moves the message list
};

enum class ComposerKeyAction { None, Send, LineBreak, FocusNext, FocusPrevious, ScrollList };

struct ComposerKeyDecision {
    bool handled = false; // the field never sees a handled event
    ComposerKeyAction action = ComposerKeyAction::None;

    bool operator==(const ComposerKeyDecision&) const = default;
};

// Enter sends, Shift+Enter breaks the line; modifiers and a running composition leave the key
// to the field; repeats and key-ups of a handled Enter are swallowed so holding Enter sends once.
// Tab and Shift+Tab move the focus on rather than type a tab (the field would otherwise keep the
// keyboard for good), and the list keys move the message list. Control+Tab stays the field's.
ComposerKeyDecision composerKeyDecision(const ComposerKey& key);

struct ComposerEdit {
    QString text;
    int cursor = 0;

    bool operator==(const ComposerEdit&) const = default;
};

// The composer after Shift+Enter: the selection [start, end) replaced by "\n" (appended when there
// is no valid selection), the caret after it. None when the result would pass `maxLength`.
std::optional<ComposerEdit> insertLineBreak(const QString& text, int selectionStart, int selectionEnd,
                                            int maxLength = kComposerMaxLength);

// The composer after an edit that went past `maxLength` (typing, a paste, a drop or an input
// method's commit): `before` is the text ahead of the edit, `after` the field's text now. The edit
// is read as one replaced range; the text around it stays as it was and only the inserted text is
// cut, at a character boundary, so that the whole fits. The caret goes after what was kept.
// None when `after` is within the limit.
std::optional<ComposerEdit> limitComposerEdit(const QString& before, const QString& after,
                                              int maxLength = kComposerMaxLength);

} // namespace lumaret
