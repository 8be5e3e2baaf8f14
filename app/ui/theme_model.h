#pragma once

#include "ui/app_palette.h"

#include "core/async/clock.h"
#include "core/async/timer_factory.h"

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace lumaret {

// The theme as the views read it. A palette change blends every colour linearly from what is
// shown to the new palette over kTransitionMs, driven by injected timers so tests control time.
class ThemeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the application root")

    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor onError READ onError NOTIFY changed)
    Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY changed)
    Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)

    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(int fieldRadius READ fieldRadius CONSTANT)
    Q_PROPERTY(int filledButtonRadius READ filledButtonRadius CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int headlineLargeSize READ headlineLargeSize CONSTANT)
    Q_PROPERTY(int headlineLargeWeight READ headlineLargeWeight CONSTANT)
    Q_PROPERTY(double headlineLargeSpacing READ headlineLargeSpacing CONSTANT)
    Q_PROPERTY(int headlineMediumSize READ headlineMediumSize CONSTANT)
    Q_PROPERTY(int headlineMediumWeight READ headlineMediumWeight CONSTANT)
    Q_PROPERTY(double headlineMediumSpacing READ headlineMediumSpacing CONSTANT)
    Q_PROPERTY(int titleLargeSize READ titleLargeSize CONSTANT)
    Q_PROPERTY(int titleLargeWeight READ titleLargeWeight CONSTANT)
    Q_PROPERTY(double bodyLineHeight READ bodyLineHeight CONSTANT)

public:
    static constexpr std::int64_t kTransitionMs = 200;
    static constexpr std::int64_t kFrameMs = 16;

    ThemeModel(std::shared_ptr<const Clock> clock, std::shared_ptr<TimerFactory> timers,
               QObject* parent = nullptr);
    ~ThemeModel() override;

    // The family chain of every text. The system's own fallback order reaches monochrome symbol
    // fonts before the colour emoji font, so emoji such as 🏔 or 👍 would be drawn as small
    // black glyphs; naming the colour font after the Latin and CJK faces keeps digits and
    // spaces in the text faces and sends every other emoji to the colour font.
    static QStringList textFamilies();
    // Makes the chain the application's font, which every view (popups and plain texts too)
    // inherits; the sizes and weights stay the views' own. Nothing without a GUI application.
    static void useTextFamilies();

    // Starts the blend to `palette` (nothing when it is already the target).
    void setPalette(AppPalette palette);
    AppPalette palette() const { return _target.palette; }
    const ThemeColors& shownColors() const { return _shown; }
    bool animating() const { return _frames != nullptr; }

    QColor primary() const { return _shown.primary; }
    QColor onPrimary() const { return _shown.onPrimary; }
    QColor primaryContainer() const { return _shown.primaryContainer; }
    QColor onPrimaryContainer() const { return _shown.onPrimaryContainer; }
    QColor secondary() const { return _shown.secondary; }
    QColor tertiary() const { return _shown.tertiary; }
    QColor error() const { return _shown.error; }
    QColor onError() const { return _shown.onError; }
    QColor errorContainer() const { return _shown.errorContainer; }
    QColor onErrorContainer() const { return _shown.onErrorContainer; }
    QColor surface() const { return _shown.surface; }
    QColor surfaceContainerLowest() const { return _shown.surfaceContainerLowest; }
    QColor surfaceContainerLow() const { return _shown.surfaceContainerLow; }
    QColor surfaceContainer() const { return _shown.surfaceContainer; }
    QColor surfaceContainerHigh() const { return _shown.surfaceContainerHigh; }
    QColor onSurface() const { return _shown.onSurface; }
    QColor onSurfaceVariant() const { return _shown.onSurfaceVariant; }
    QColor outline() const { return _shown.outline; }
    QColor outlineVariant() const { return _shown.outlineVariant; }
    bool dark() const { return _target.dark; }
    int fieldRadius() const { return _target.fieldRadius; }
    int filledButtonRadius() const { return _target.filledButtonRadius; }
    int cardRadius() const { return _target.cardRadius; }
    int headlineLargeSize() const { return *_target.headlineLarge.pixelSize; }
    int headlineLargeWeight() const { return *_target.headlineLarge.weight; }
    double headlineLargeSpacing() const { return *_target.headlineLarge.letterSpacing; }
    int headlineMediumSize() const { return *_target.headlineMedium.pixelSize; }
    int headlineMediumWeight() const { return *_target.headlineMedium.weight; }
    double headlineMediumSpacing() const { return *_target.headlineMedium.letterSpacing; }
    int titleLargeSize() const { return *_target.titleLarge.pixelSize; }
    int titleLargeWeight() const { return *_target.titleLarge.weight; }
    double bodyLineHeight() const { return *_target.bodyMedium.lineHeight; }

Q_SIGNALS:
    void changed();

private:
    void scheduleFrame();
    void step();

    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;
    AppTheme _target;
    ThemeColors _from;
    ThemeColors _shown;
    std::int64_t _startMs = 0;
    std::unique_ptr<Timer> _frames;
};

} // namespace lumaret
