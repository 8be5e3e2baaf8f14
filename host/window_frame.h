#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace lumaret::host {

inline constexpr QSize kMinimumContentSize{720, 560};
inline constexpr QSize kLargestDefaultContentSize{1080, 760};

// How much of a saved frame must lie on one screen's available area for it to be restored: enough
// to see the window and drag it by its top edge.
inline constexpr QSize kMinimumVisiblePart{200, 100};

// The content size of a first launch: 60 × 100 less than the screen's available area, at most
// 1080 × 760 and never below the minimum content size; 1080 × 760 without a screen.
QSize defaultContentSize(const std::optional<QRect>& availableGeometry);

// `size` centred in `availableGeometry`.
QRect centredFrame(const QSize& size, const QRect& availableGeometry);

// The saved frame when one of the screens (by available geometry) still shows its top edge and
// enough of it, grown to the minimum content size and fitted into that screen; none otherwise.
std::optional<QRect> restorableFrame(const std::optional<QRect>& saved, const QList<QRect>& screens);

// Where a window goes: the saved frame when it can be restored, else the default size centred on
// `primary` (a screen's available geometry), or just the default size when there is no screen
// (the position is then the window system's choice).
struct InitialFrame {
    QRect geometry;
    bool positioned = false;
};
InitialFrame initialFrame(const std::optional<QRect>& saved, const QList<QRect>& screens,
                          const std::optional<QRect>& primary);

// The frame of the last launch, kept in an INI file of the user data folder.
inline constexpr const char* kFrameKey = "LumaretMainWindow/frame";
std::optional<QRect> loadFrame(const QString& file);
void saveFrame(const QString& file, const QRect& frame);

} // namespace lumaret::host
