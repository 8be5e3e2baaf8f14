/*
 * Decides what the composer does with a key, and keeps edits within the length limit.
 * composerKeyDecision tests the key in a fixed order: composition, Tab, list keys, then Enter, so
 * an earlier case wins. Both edit functions return a whole new text with its caret, counting
 * UTF-16 units.
 */
#include "ui/composer_key_rule.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace lumaret {

ComposerKeyDecision composerKeyDecision(const ComposerKey& key) {
    // A running composition gets every key, Enter and Tab included, so this test comes first.
    if (key.composing) {
        return {};
    }
    // A Tab key-up is left to the field; only the key-down moves the focus.
    if ((key.tab || key.backtab) && !key.control) {
        return key.keyDown ? ComposerKeyDecision{true, key.tab ? ComposerKeyAction::FocusNext
                                                               : ComposerKeyAction::FocusPrevious}
                           : ComposerKeyDecision{};
    }
    if (key.list != ListKey::None) {
        return key.keyDown ? ComposerKeyDecision{true, ComposerKeyAction::ScrollList} : ComposerKeyDecision{};
    }
    if (!key.enter || key.control) {
        return {};
    }
    // A repeat or key-up of plain Enter is handled with no action.
    const bool fresh = key.keyDown && !key.repeat;
    if (!fresh) {
        return {true, ComposerKeyAction::None};
    }
    return {true, key.shift ? ComposerKeyAction::LineBreak : ComposerKeyAction::Send};
}

std::optional<ComposerEdit> insertLineBreak(const QString& text, int selectionStart, int selectionEnd,
                                            int maxLength) {
    int start = std::min(selectionStart, selectionEnd);
    int end = std::max(selectionStart, selectionEnd);
    // A selection out of range falls back to the end: "ab" with a selection of 5 to 7 gives "ab\n"
    // with the caret at 3.
    if (start < 0 || end > text.size()) {
        start = end = static_cast<int>(text.size());
    }
    QString next = text.left(start) + QLatin1Char('\n') + text.mid(end);
    if (next.size() > maxLength) {
        return std::nullopt;
    }
    return ComposerEdit{std::move(next), start + 1};
}

std::optional<ComposerEdit> limitComposerEdit(const QString& before, const QString& after, int maxLength) {
    if (after.size() <= maxLength) {
        return std::nullopt;
    }
    // The unchanged text on both sides of the edit; neither side ends inside a surrogate pair.
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before[prefix] == after[prefix]) {
        ++prefix;
    }
    // Back off one unit when the common prefix would end between a high and a low surrogate.
    if (prefix > 0 && after[prefix - 1].isHighSurrogate()) {
        --prefix;
    }
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    if (suffix > 0 && after[after.size() - suffix].isLowSurrogate()) {
        --suffix;
    }
    const QString inserted = after.mid(prefix, after.size() - prefix - suffix);
    const qsizetype room = std::max<qsizetype>(0, maxLength - prefix - suffix);
    // Cut at the last character boundary within the room: never half an emoji or a letter
    // without its marks.
    qsizetype keep = 0;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, inserted);
    // Example: before "ab", after "abXYZ", limit 4: prefix 2, suffix 0, inserted "XYZ", room 2,
    // boundaries 1, 2, 3 leave keep at 2, giving "abXY" with the caret at 4.
    for (qsizetype at = characters.toNextBoundary(); at != -1 && at <= room;
         at = characters.toNextBoundary()) {
        keep = at;
    }
    QString text = after.left(prefix) + inserted.left(keep) + after.right(suffix);
    return ComposerEdit{std::move(text), static_cast<int>(prefix + keep)};
}

} // namespace lumaret
