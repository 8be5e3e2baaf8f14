#pragma once

#include <QColor>
#include <QString>

#include <optional>
#include <string>

namespace lumaret {

// The two looks of the application, in the order the settings page offers them.
enum class AppPalette { warm, black };

// The stored form ("warm" or "black").
std::string paletteName(AppPalette palette);
// Only the exact text "black" selects the dark look; anything else (or nothing) is warm.
AppPalette paletteFromStored(const std::optional<std::string>& stored);

// The colour roles the screens read. The roles the house palette fixes are overridden after the
// scheme has been generated from the seed; the others keep the generated values.
struct ThemeColors {
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor onSecondary;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor tertiary;
    QColor onTertiary;
    QColor tertiaryContainer;
    QColor onTertiaryContainer;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor surface;
    QColor surfaceContainerLowest;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor outlineVariant;

    bool operator==(const ThemeColors&) const = default;
};

// A text style that differs from the toolkit's default; unset members keep the default.
struct TextStyle {
    std::optional<int> pixelSize;
    std::optional<int> weight; // CSS-like 100..900
    std::optional<double> letterSpacing;
    std::optional<double> lineHeight; // multiple of the font size
};

// Everything the views take from the palette: colours, component rules and text styles.
struct AppTheme {
    AppPalette palette = AppPalette::warm;
    bool dark = false;
    ThemeColors colors;
    // Component rules: corner radii and borders shared by fields, buttons and cards.
    int fieldRadius = 16;
    int fieldBorderWidth = 1;
    int filledButtonRadius = 16;
    int cardRadius = 18;
    TextStyle headlineLarge;
    TextStyle headlineMedium;
    TextStyle titleLarge;
    TextStyle bodyMedium;
};

inline constexpr QRgb kSeedColor = 0xFF786449;

// The scheme generated from kSeedColor alone, light or dark (before the house overrides).
ThemeColors seedScheme(bool dark);
// The application's theme for `palette`.
AppTheme appTheme(AppPalette palette);

// Linear blend of two sets of colours: t = 0 gives `from`, t = 1 gives `to`.
ThemeColors blendColors(const ThemeColors& from, const ThemeColors& to, double t);

} // namespace lumaret
