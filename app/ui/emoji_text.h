#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// Message text as rich text in which every character sequence asking for emoji presentation
// (a character followed by U+FE0F, such as ☀️ or 1️⃣, with any joined sequence around it) is set in
// the colour emoji font. The text faces come first in the application's font list and also
// carry monochrome forms of such characters, which would win otherwise. Empty when the text has
// no such sequence and shows as plain text.
QString colourEmojiMarkup(const QString& text);

} // namespace lumaret
