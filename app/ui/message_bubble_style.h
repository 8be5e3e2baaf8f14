#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// A bubble is at most this share of the window and never wider than kBubbleMaxWidth.
inline constexpr double kBubbleWindowShare = 0.88;
inline constexpr double kBubbleMaxWidth = 720;
inline constexpr double kCardMinWidth = 210;

double bubbleWidth(double windowWidth);
double cardMinWidth(double windowWidth);
// The footer stacks (chips above the time) for large text, narrow bubbles and messages that will
// not be sent (retired or refused), whose long state label needs the whole width.
bool bubbleCompact(double textScale, double bubbleWidth, const QString& state);

struct ChipColors {
    QColor background;
    QColor text;
    bool operator==(const ChipColors&) const = default;
};
// The reaction chip's colours: the own reaction stands out in a filled blue.
ChipColors reactionChipColors(bool mine, bool dark);
// The sender label's colour, the same for every sender.
QColor senderColor(bool dark);
// Whether a key opens the reaction picker of the focused message: the context-menu key, or
// Shift+F10, with no other modifier.
bool opensReactionPicker(int key, Qt::KeyboardModifiers modifiers);
// Whether a key copies the focused text message: Control+C.
bool copiesMessage(int key, Qt::KeyboardModifiers modifiers);
// Whether a key plays or stops the focused voice message: Enter or Space.
bool playsVoice(int key, Qt::KeyboardModifiers modifiers);
// What a screen reader says for a message: sender, text (or the voice message's label), time and
// delivery state. `voiceMs` is negative for a text message.
QString bubbleAccessibleName(const QString& sender, const QString& text, double voiceMs, const QString& time,
                             const QString& stateLabel);

// The bubble's sizes and colours for the views.
class MessageBubbleStyle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE double width(double windowWidth) const { return bubbleWidth(windowWidth); }
    Q_INVOKABLE double cardMinWidth(double windowWidth) const { return lumaret::cardMinWidth(windowWidth); }
    Q_INVOKABLE bool compact(double textScale, double windowWidth, const QString& state) const {
        return bubbleCompact(textScale, bubbleWidth(windowWidth), state);
    }
    Q_INVOKABLE QColor chipBackground(bool mine, bool dark) const {
        return reactionChipColors(mine, dark).background;
    }
    Q_INVOKABLE QColor chipText(bool mine, bool dark) const { return reactionChipColors(mine, dark).text; }
    Q_INVOKABLE QColor sender(bool dark) const { return senderColor(dark); }
    Q_INVOKABLE QString accessibleName(const QString& sender, const QString& text, double voiceMs,
                                       const QString& time, const QString& stateLabel) const {
        return bubbleAccessibleName(sender, text, voiceMs, time, stateLabel);
    }
    Q_INVOKABLE bool opensReactions(int key, int modifiers) const {
        return opensReactionPicker(key, Qt::KeyboardModifiers(modifiers));
    }
    Q_INVOKABLE bool copies(int key, int modifiers) const {
        return copiesMessage(key, Qt::KeyboardModifiers(modifiers));
    }
    Q_INVOKABLE bool plays(int key, int modifiers) const {
        return playsVoice(key, Qt::KeyboardModifiers(modifiers));
    }
};

} // namespace lumaret
