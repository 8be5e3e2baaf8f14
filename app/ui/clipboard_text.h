#pragma once

#include <QString>

namespace lumaret {

// Puts `text` on the clipboard; throws StateError when it did not get there.
void copyToClipboard(const QString& text);

} // namespace lumaret
