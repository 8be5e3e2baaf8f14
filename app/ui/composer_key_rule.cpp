#include "ui/composer_key_rule.h"

#include <algorithm>

namespace lumaret {

ComposerKeyDecision composerKeyDecision(const ComposerKey& key) {
    if (!key.enter || key.control || key.composing) {
        return {};
    }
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
    if (start < 0 || end > text.size()) {
        start = end = static_cast<int>(text.size());
    }
    QString next = text.left(start) + QLatin1Char('\n') + text.mid(end);
    if (next.size() > maxLength) {
        return std::nullopt;
    }
    return ComposerEdit{std::move(next), start + 1};
}

} // namespace lumaret
