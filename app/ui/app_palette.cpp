/*
 * Maps palettes to and from their stored names and builds the colours the views use. seedScheme
 * derives every role from the seed's hue, with fixed tones for light or dark. appTheme starts from
 * that scheme and overwrites the surface, text, primary and outline-variant roles with fixed
 * values, then sets text styles. blendColors interpolates two colour sets role by role, channel by
 * channel.
 */
#include "ui/app_palette.h"

#include <algorithm>

namespace lumaret {

std::string paletteName(AppPalette palette) {
    // Every value other than black is stored as "warm".
    return palette == AppPalette::black ? "black" : "warm";
}

AppPalette paletteFromStored(const std::optional<std::string>& stored) {
    return stored && *stored == "black" ? AppPalette::black : AppPalette::warm;
}

namespace {

// A tone of a hue: lightness stands in for the tone (0 black .. 100 white). Close enough to a
// tonal palette for the roles the house palette leaves to the generator.
QColor tone(double hueDegrees, double saturation, int toneValue) {
    // Wraps the hue into [0, 360) so QColor gets a fraction below 1; e.g. 420 becomes 60, and -30
    // becomes 330.
    double hue = hueDegrees;
    while (hue < 0) {
        hue += 360;
    }
    while (hue >= 360) {
        hue -= 360;
    }
    // Saturation and tone pass through unclamped. Every caller here passes saturation within 0..1
    // and tones between 4 and 100, which become lightness 0.04..1.0.
    return QColor::fromHslF(static_cast<float>(hue / 360.0), static_cast<float>(saturation),
                            static_cast<float>(toneValue / 100.0))
        .toRgb();
}

// The four tones of one role family: the colour, text on it, its container, and text on the
// container.
struct Tones {
    int role, onRole, container, onContainer;
};

} // namespace

ThemeColors seedScheme(bool dark) {
    // The seed's HSL hue and saturation drive the accent roles. Saturation is raised to at least
    // 0.25, so a greyish seed still yields coloured accents.
    const QColor seed = QColor::fromRgba(kSeedColor).toHsl();
    const double hue = seed.hslHueF() * 360.0;
    const double sat = std::max(0.25, static_cast<double>(seed.hslSaturationF()));
    // Light uses accents at tone 40 with text at 100 (white) and containers at 90. Dark inverts
    // this: for example, primary at lightness 0.8 with text on it at 0.2.
    const Tones t = dark ? Tones{80, 20, 30, 90} : Tones{40, 100, 90, 10};
    // The error roles use their own fixed hue and saturation, independent of the seed.
    const double errorHue = 6;

    ThemeColors c;
    c.primary = tone(hue, sat, t.role);
    c.onPrimary = tone(hue, sat, t.onRole);
    c.primaryContainer = tone(hue, sat, t.container);
    c.onPrimaryContainer = tone(hue, sat, t.onContainer);
    // Secondary keeps the seed hue at 45% of its saturation. Tertiary turns the hue by 60 degrees
    // at 70%, and tone() wraps the result.
    c.secondary = tone(hue, sat * 0.45, t.role);
    c.onSecondary = tone(hue, sat * 0.45, t.onRole);
    c.secondaryContainer = tone(hue, sat * 0.45, t.container);
    c.onSecondaryContainer = tone(hue, sat * 0.45, t.onContainer);
    c.tertiary = tone(hue + 60, sat * 0.7, t.role);
    c.onTertiary = tone(hue + 60, sat * 0.7, t.onRole);
    c.tertiaryContainer = tone(hue + 60, sat * 0.7, t.container);
    c.onTertiaryContainer = tone(hue + 60, sat * 0.7, t.onContainer);
    c.error = tone(errorHue, 0.75, t.role);
    c.onError = tone(errorHue, 0.75, t.onRole);
    c.errorContainer = tone(errorHue, 0.75, t.container);
    c.onErrorContainer = tone(errorHue, 0.75, t.onContainer);
    // Surfaces and outlines keep the seed hue at low saturation. Surface tones step by level:
    // light runs from 98 down to 92, dark from 6 up to 17, and containerLowest sits at the extreme
    // (100 or 4).
    const double neutral = 0.08;
    c.surface = tone(hue, neutral, dark ? 6 : 98);
    c.surfaceContainerLowest = tone(hue, neutral, dark ? 4 : 100);
    c.surfaceContainerLow = tone(hue, neutral, dark ? 10 : 96);
    c.surfaceContainer = tone(hue, neutral, dark ? 12 : 94);
    c.surfaceContainerHigh = tone(hue, neutral, dark ? 17 : 92);
    c.onSurface = tone(hue, neutral, dark ? 90 : 10);
    c.onSurfaceVariant = tone(hue, neutral * 2, dark ? 80 : 30);
    c.outline = tone(hue, neutral * 2, dark ? 60 : 50);
    c.outlineVariant = tone(hue, neutral * 2, dark ? 30 : 80);
    return c;
}

AppTheme appTheme(AppPalette palette) {
    // Only black is dark. The seed scheme fills every role first; the roles below are then
    // overwritten, leaving the generated secondary, tertiary, error and outline roles.
    const bool dark = palette == AppPalette::black;
    AppTheme theme;
    theme.palette = palette;
    theme.dark = dark;
    theme.colors = seedScheme(dark);
    ThemeColors& c = theme.colors;
    // pick returns its first value for the warm palette and its second for black.
    const auto pick = [dark](QRgb warm, QRgb black) { return QColor::fromRgba(dark ? black : warm); };
    c.surface = pick(0xFFF7F3EB, 0xFF000000);
    c.surfaceContainerLowest = pick(0xFFFFFCF5, 0xFF000000);
    c.surfaceContainerLow = pick(0xFFF0EAE0, 0xFF000000);
    c.surfaceContainer = pick(0xFFECE4D7, 0xFF111111);
    c.surfaceContainerHigh = pick(0xFFE5DCCD, 0xFF1A1A1A);
    c.onSurface = pick(0xFF332F29, 0xFFF2EEE7);
    c.onSurfaceVariant = pick(0xFF716B60, 0xFFAAA69F);
    c.primary = pick(0xFF796144, 0xFFE0C69F);
    c.onPrimary = pick(0xFFFFFCF7, 0xFF000000);
    c.primaryContainer = pick(0xFFEDE0C9, 0xFF29241D);
    c.onPrimaryContainer = pick(0xFF51432F, 0xFFEADBC6);
    c.outlineVariant = pick(0xFFDCD3C5, 0xFF33312D);

    // Members follow TextStyle's order: size, weight, letter spacing, line height. A nullopt keeps
    // the toolkit default; e.g. bodyMedium changes only the line height, to 1.5.
    theme.headlineLarge = {34, 800, -1.2, std::nullopt};
    theme.headlineMedium = {27, 700, -0.6, std::nullopt};
    theme.titleLarge = {20, 700, std::nullopt, std::nullopt};
    theme.bodyMedium = {std::nullopt, std::nullopt, std::nullopt, 1.5};
    return theme;
}

namespace {

QColor blend(const QColor& a, const QColor& b, double t) {
    const auto mix = [t](float x, float y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                            mix(a.alphaF(), b.alphaF()));
}

} // namespace

ThemeColors blendColors(const ThemeColors& from, const ThemeColors& to, double t) {
    // t is clamped first, so a progress of 1.3 acts as 1. At either end the input is returned
    // unchanged, with no float rounding.
    t = std::clamp(t, 0.0, 1.0);
    if (t <= 0.0) {
        return from;
    }
    if (t >= 1.0) {
        return to;
    }
    ThemeColors out;
    // All 25 roles are listed. A role added to ThemeColors but not here would stay a
    // default-constructed, invalid QColor in blended output.
    for (QColor ThemeColors::*role : {&ThemeColors::primary,
                                      &ThemeColors::onPrimary,
                                      &ThemeColors::primaryContainer,
                                      &ThemeColors::onPrimaryContainer,
                                      &ThemeColors::secondary,
                                      &ThemeColors::onSecondary,
                                      &ThemeColors::secondaryContainer,
                                      &ThemeColors::onSecondaryContainer,
                                      &ThemeColors::tertiary,
                                      &ThemeColors::onTertiary,
                                      &ThemeColors::tertiaryContainer,
                                      &ThemeColors::onTertiaryContainer,
                                      &ThemeColors::error,
                                      &ThemeColors::onError,
                                      &ThemeColors::errorContainer,
                                      &ThemeColors::onErrorContainer,
                                      &ThemeColors::surface,
                                      &ThemeColors::surfaceContainerLowest,
                                      &ThemeColors::surfaceContainerLow,
                                      &ThemeColors::surfaceContainer,
                                      &ThemeColors::surfaceContainerHigh,
                                      &ThemeColors::onSurface,
                                      &ThemeColors::onSurfaceVariant,
                                      &ThemeColors::outline,
                                      &ThemeColors::outlineVariant}) {
        out.*role = blend(from.*role, to.*role, t);
    }
    return out;
}

} // namespace lumaret
