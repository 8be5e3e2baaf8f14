/*
 * Plain functions for message bubble sizes, colours, key choices and the screen-reader label,
 * which the MessageBubbleStyle singleton hands to QML.
 */
#include "ui/message_bubble_style.h"

#include "ui/voice_composer_model.h"

#include <algorithm>

namespace lumaret {

double bubbleWidth(double windowWidth) {
    // A 600 window gives 528; from about 818 up, the 720 cap wins.
    return std::min(kBubbleWindowShare * windowWidth, kBubbleMaxWidth);
}

double cardMinWidth(double windowWidth) {
    // The card's minimum never exceeds the bubble: a 200 window gives 176, a wide window 210.
    return std::min(bubbleWidth(windowWidth), kCardMinWidth);
}

bool bubbleCompact(double textScale, double width, const QString& state) {
    // Any one reason is enough: text scale over 1.3, width under 275, or a retired or refused
    // state.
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

bool opensReactionPicker(int key, Qt::KeyboardModifiers modifiers) {
    // The keypad flag comes with some layouts' keys and says nothing about the user's intent.
    const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
    return (key == Qt::Key_Menu && held == Qt::NoModifier) ||
           (key == Qt::Key_F10 && held == Qt::ShiftModifier);
}

bool copiesMessage(int key, Qt::KeyboardModifiers modifiers) {
    // The keypad flag is dropped as in opensReactionPicker; any other modifier held with Control
    // fails the test.
    return key == Qt::Key_C && (modifiers & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

bool playsVoice(int key, Qt::KeyboardModifiers modifiers) {
    const bool plain = (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
    return plain && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space);
}

QString bubbleAccessibleName(const QString& sender, const QString& text, double voiceMs, const QString& time,
                             const QString& stateLabel) {
    // A non-negative voiceMs selects the voice label with the seconds from voiceSeconds, and the
    // text is then not used.
    const QString body = voiceMs >= 0 ? QStringLiteral("变声语音 · ") + voiceSeconds(std::int64_t(voiceMs)) +
                                            QStringLiteral(" 秒")
                                      : text;
    // Parts are joined with full-width punctuation in the fixed order sender, body, time, state.
    return sender + QStringLiteral("：") + body + QStringLiteral("，") + time + QStringLiteral("，") +
           stateLabel;
}

} // namespace lumaret
