/*
 * Holds the colours the views read and blends them toward a newly chosen palette. setPalette
 * freezes the colours on screen as the blend's start, records the clock time and arms a one-shot
 * frame timer. Each step computes the elapsed fraction, blends, and then either re-arms through
 * scheduleFrame or drops the timer, which is what animating reports. Radii, sizes and dark read
 * _target directly, so they switch at once.
 */
#include "ui/theme_model.h"

#include <QFont>
#include <QGuiApplication>

#include <algorithm>

namespace lumaret {

QStringList ThemeModel::textFamilies() {
    return {QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("Noto Color Emoji")};
}

void ThemeModel::useTextFamilies() {
    // Only a QGuiApplication carries an application font, so with any other application instance,
    // or none, the call leaves fonts untouched.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    QFont font = QGuiApplication::font();
    // Skipping an identical chain avoids a setFont call that would make every view relayout for
    // nothing.
    if (font.families() == textFamilies()) {
        return;
    }
    font.setFamilies(textFamilies());
    QGuiApplication::setFont(font);
}

ThemeModel::ThemeModel(std::shared_ptr<const Clock> clock, std::shared_ptr<TimerFactory> timers,
                       QObject* parent)
    : QObject(parent), _clock(std::move(clock)), _timers(std::move(timers)),
      _target(appTheme(AppPalette::warm)), _from(_target.colors), _shown(_target.colors) {
    useTextFamilies();
}

ThemeModel::~ThemeModel() = default;

void ThemeModel::setPalette(AppPalette palette) {
    if (palette == _target.palette) {
        return;
    }
    // A change during a running blend starts from the colours on screen, so nothing jumps.
    _from = _shown;
    _target = appTheme(palette);
    _startMs = _clock->monotonicMs();
    scheduleFrame();
    Q_EMIT changed();
}

void ThemeModel::scheduleFrame() {
    // The last frame lands exactly on the end, so the blend never stops short of the palette.
    const std::int64_t remaining = _startMs + kTransitionMs - _clock->monotonicMs();
    // Example: a blend started at 1000 ms and stepped at 1190 ms has 10 ms left, so the last timer
    // fires at 1200 and t is exactly 1.0.
    _frames = _timers->singleShot(std::min(kFrameMs, remaining), [this] { step(); });
}

void ThemeModel::step() {
    const double t =
        static_cast<double>(_clock->monotonicMs() - _startMs) / static_cast<double>(kTransitionMs);
    _shown = blendColors(_from, _target.colors, t);
    if (t >= 1.0) {
        _frames.reset();
    } else {
        scheduleFrame();
    }
    Q_EMIT changed();
}

} // namespace lumaret
