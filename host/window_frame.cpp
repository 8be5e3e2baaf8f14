/*
 * Computes where the main window goes and keeps its frame between launches. initialFrame first
 * tries the saved frame through restorableFrame, which fits it into the first screen that shows
 * enough of it. Failing that, it centres defaultContentSize on the primary screen. loadFrame and
 * saveFrame keep the frame as one key of an INI file. The screens are given as plain rectangles.
 */
#include "host/window_frame.h"

#include <QSettings>
#include <QVariant>

#include <algorithm>

namespace lumaret::host {

QSize defaultContentSize(const std::optional<QRect>& availableGeometry) {
    if (!availableGeometry) {
        return kLargestDefaultContentSize;
    }
    // An available area of 1366×728 gives min(1306,1080)×min(628,760) = 1080×628. A 700×600 area
    // gives 640×500, which is then raised to 720×560.
    const QSize fitted(std::min(availableGeometry->width() - 60, kLargestDefaultContentSize.width()),
                       std::min(availableGeometry->height() - 100, kLargestDefaultContentSize.height()));
    // On a screen smaller than the minimum the window system enforces the minimum anyway.
    return fitted.expandedTo(kMinimumContentSize);
}

QRect centredFrame(const QSize& size, const QRect& availableGeometry) {
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(availableGeometry.center());
    return frame;
}

namespace {

// A frame saved on a larger screen that overlaps this one: no larger than the screen (nor smaller
// than the minimum) and pulled back inside it where it now sticks out.
QRect fittedInto(QRect frame, const QRect& screen) {
    // The size is capped to the screen first and then raised to the minimum, so on a screen
    // smaller than the minimum the frame still exceeds it.
    frame.setSize(frame.size().boundedTo(screen.size()).expandedTo(kMinimumContentSize));
    if (frame.right() > screen.right()) {
        // std::max keeps the left edge on the screen when the frame is wider than it: with a
        // screen spanning 0..639 and a frame 720 wide, moveRight(max(639, 719)) puts the left edge
        // at 0.
        frame.moveRight(std::max(screen.right(), screen.left() + frame.width() - 1));
    }
    if (frame.bottom() > screen.bottom()) {
        frame.moveBottom(std::max(screen.bottom(), screen.top() + frame.height() - 1));
    }
    return frame;
}

} // namespace

std::optional<QRect> restorableFrame(const std::optional<QRect>& saved, const QList<QRect>& screens) {
    if (!saved || !saved->isValid()) {
        return std::nullopt;
    }
    // Grown before the overlap test, so a frame saved below the minimum is judged at the size it
    // will take.
    const QRect frame(saved->topLeft(), saved->size().expandedTo(kMinimumContentSize));
    for (const auto& screen : screens) {
        const QRect shown = frame.intersected(screen);
        // The visible part must start at the frame's top, so the top edge lies on this screen. The
        // first screen in list order that qualifies wins.
        if (shown.top() == frame.top() && shown.width() >= kMinimumVisiblePart.width() &&
            shown.height() >= kMinimumVisiblePart.height()) {
            return fittedInto(frame, screen);
        }
    }
    return std::nullopt;
}

InitialFrame initialFrame(const std::optional<QRect>& saved, const QList<QRect>& screens,
                          const std::optional<QRect>& primary) {
    if (auto frame = restorableFrame(saved, screens)) {
        return {*frame, true};
    }
    const QSize size = defaultContentSize(primary);
    if (!primary) {
        // Not positioned, so the window system chooses the place.
        return {QRect(QPoint(0, 0), size), false};
    }
    return {centredFrame(size, *primary), true};
}

std::optional<QRect> loadFrame(const QString& file) {
    const QSettings settings(file, QSettings::IniFormat);
    const QVariant frame = settings.value(kFrameKey);
    // A missing key, or a stored rectangle of zero or negative size, reads as none.
    if (!frame.canConvert<QRect>() || !frame.toRect().isValid()) {
        return std::nullopt;
    }
    return frame.toRect();
}

void saveFrame(const QString& file, const QRect& frame) {
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(kFrameKey, frame);
    settings.sync();
}

} // namespace lumaret::host
