#include "ui/clipboard_text.h"

#include "core/errors.h"

#include <QClipboard>
#include <QGuiApplication>

namespace lumaret {

// The clipboard does not report a refused write; reading it back is the only check there is.
void copyToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        throw StateError("no clipboard");
    }
    clipboard->setText(text);
    if (clipboard->text() != text) {
        throw StateError("clipboard refused the text");
    }
}

} // namespace lumaret
