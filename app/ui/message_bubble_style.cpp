#include "ui/message_bubble_style.h"

#include <algorithm>

namespace lumaret {

double bubbleWidth(double windowWidth) {
    return std::min(kBubbleWindowShare * windowWidth, kBubbleMaxWidth);
}

double cardMinWidth(double windowWidth) {
    return std::min(bubbleWidth(windowWidth), kCardMinWidth);
}

bool bubbleCompact(double textScale, double width, const QString& state) {
    return textScale > 1.3 || width < 275 || state == QStringLiteral("retired") ||
           state == QStringLiteral("refused");
}

ChipColors reactionChipColors(bool mine, bool dark) {
    if (mine) {
        return {dark ? QColor(0x21, 0x6D, 0xAA) : QColor(0x23, 0x84, 0xE8), QColor(Qt::white)};
    }
    return dark ? ChipColors{QColor(0x17, 0x2B, 0x3D), QColor(0xAC, 0xD3, 0xF7)}
                : ChipColors{QColor(0xE7, 0xF0, 0xFD), QColor(0x27, 0x6A, 0xAB)};
}

QColor senderColor(bool dark) {
    return dark ? QColor(0xE4, 0xA1, 0xC6) : QColor(0xAC, 0x47, 0x7A);
}

} // namespace lumaret
