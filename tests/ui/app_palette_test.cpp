/*
 * Checks the house palettes laid over the seed-generated colour scheme, the warm theme's component
 * sizes and text styles, the stored name of each palette, and ThemeModel's timed blend between
 * palettes. kOverridden pairs each replaced role, held as a pointer to a ThemeColors member, with
 * its expected warm and black values, so one loop checks both themes. The blend test drives
 * ThemeModel's frames with fake timers and reads colours part way through.
 */
#include "ui/app_palette.h"
#include "ui/theme_model.h"

#include "core/async/fake_timer_factory.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// A pointer to member lets one table entry name a colour role and read it from any ThemeColors, as
// in warm.colors.*role.
struct RoleCase {
    const char* name;
    QColor ThemeColors::*role;
    QRgb warm;
    QRgb black;
};

const RoleCase kOverridden[] = {
    {"surface", &ThemeColors::surface, 0xFFF7F3EB, 0xFF000000},
    {"surfaceContainerLowest", &ThemeColors::surfaceContainerLowest, 0xFFFFFCF5, 0xFF000000},
    {"surfaceContainerLow", &ThemeColors::surfaceContainerLow, 0xFFF0EAE0, 0xFF000000},
    {"surfaceContainer", &ThemeColors::surfaceContainer, 0xFFECE4D7, 0xFF111111},
    {"surfaceContainerHigh", &ThemeColors::surfaceContainerHigh, 0xFFE5DCCD, 0xFF1A1A1A},
    {"onSurface", &ThemeColors::onSurface, 0xFF332F29, 0xFFF2EEE7},
    {"onSurfaceVariant", &ThemeColors::onSurfaceVariant, 0xFF716B60, 0xFFAAA69F},
    {"primary", &ThemeColors::primary, 0xFF796144, 0xFFE0C69F},
    {"onPrimary", &ThemeColors::onPrimary, 0xFFFFFCF7, 0xFF000000},
    {"primaryContainer", &ThemeColors::primaryContainer, 0xFFEDE0C9, 0xFF29241D},
    {"onPrimaryContainer", &ThemeColors::onPrimaryContainer, 0xFF51432F, 0xFFEADBC6},
    {"outlineVariant", &ThemeColors::outlineVariant, 0xFFDCD3C5, 0xFF33312D},
};

TEST(AppPalette, HouseRolesReplaceTheGeneratedOnes) {
    const AppTheme warm = appTheme(AppPalette::warm);
    const AppTheme black = appTheme(AppPalette::black);
    EXPECT_FALSE(warm.dark);
    EXPECT_TRUE(black.dark);
    for (const RoleCase& c : kOverridden) {
        SCOPED_TRACE(c.name);
        // rgba() compares the full 32-bit value, alpha included, with the table entry.
        EXPECT_EQ((warm.colors.*c.role).rgba(), c.warm);
        EXPECT_EQ((black.colors.*c.role).rgba(), c.black);
    }
}

TEST(AppPalette, OtherRolesStayAsGeneratedFromTheSeed) {
    // These roles are left as seedScheme produced them. They are checked against the light scheme
    // for warm and the dark scheme for black.
    const QColor ThemeColors::*kept[] = {&ThemeColors::secondary,      &ThemeColors::tertiary,
                                         &ThemeColors::error,          &ThemeColors::onError,
                                         &ThemeColors::errorContainer, &ThemeColors::onErrorContainer,
                                         &ThemeColors::outline};
    for (const bool dark : {false, true}) {
        const ThemeColors seeded = seedScheme(dark);
        const ThemeColors themed = appTheme(dark ? AppPalette::black : AppPalette::warm).colors;
        for (const auto role : kept) {
            EXPECT_EQ(themed.*role, seeded.*role);
        }
    }
    // Light and dark schemes really differ where the house palette leaves them alone.
    EXPECT_NE(seedScheme(false).errorContainer, seedScheme(true).errorContainer);
    // Without a real difference between the two schemes, the equality loop above could pass even
    // if both palettes used the same scheme.
    EXPECT_GT(seedScheme(false).errorContainer.lightness(), seedScheme(true).errorContainer.lightness());
}

TEST(AppPalette, ComponentRulesAndTextStyles) {
    const AppTheme theme = appTheme(AppPalette::warm);
    EXPECT_EQ(theme.fieldRadius, 16);
    EXPECT_EQ(theme.fieldBorderWidth, 1);
    EXPECT_EQ(theme.filledButtonRadius, 16);
    EXPECT_EQ(theme.headlineLarge.pixelSize, 34);
    EXPECT_EQ(theme.headlineLarge.weight, 800);
    EXPECT_DOUBLE_EQ(*theme.headlineLarge.letterSpacing, -1.2);
    EXPECT_EQ(theme.headlineMedium.pixelSize, 27);
    EXPECT_EQ(theme.headlineMedium.weight, 700);
    EXPECT_DOUBLE_EQ(*theme.headlineMedium.letterSpacing, -0.6);
    EXPECT_EQ(theme.titleLarge.pixelSize, 20);
    EXPECT_EQ(theme.titleLarge.weight, 700);
    // letterSpacing, lineHeight and pixelSize are optional. The headlines set a spacing,
    // titleLarge has none, and bodyMedium sets a line height but no pixel size.
    EXPECT_FALSE(theme.titleLarge.letterSpacing);
    EXPECT_DOUBLE_EQ(*theme.bodyMedium.lineHeight, 1.5);
    EXPECT_FALSE(theme.bodyMedium.pixelSize);
}

// Only the exact lower-case name maps to black. A different case, trailing space, empty text or an
// absent value all give warm, and paletteName round-trips through paletteFromStored.
TEST(AppPalette, StoredForm) {
    const struct {
        std::optional<std::string> stored;
        AppPalette expected;
    } cases[] = {
        {"black", AppPalette::black}, {"warm", AppPalette::warm},   {std::nullopt, AppPalette::warm},
        {"Black", AppPalette::warm},  {"black ", AppPalette::warm}, {"", AppPalette::warm},
    };
    for (const auto& c : cases) {
        // value_or gives the absent case a readable label in failure output.
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        EXPECT_EQ(paletteFromStored(c.stored), c.expected);
    }
    EXPECT_EQ(paletteName(AppPalette::warm), "warm");
    EXPECT_EQ(paletteName(AppPalette::black), "black");
    EXPECT_EQ(paletteFromStored(paletteName(AppPalette::black)), AppPalette::black);
}

// The theme blends linearly over 200 ms from what is on screen to the new palette.
TEST(ThemeModel, PaletteChangeBlendsOverTwoHundredMilliseconds) {
    auto clock = std::make_shared<FakeClock>();
    auto timers = std::make_shared<FakeTimerFactory>(*clock);
    ThemeModel theme(clock, timers);
    const QColor warmSurface = QColor::fromRgba(0xFFF7F3EB);
    EXPECT_EQ(theme.surface(), warmSurface);
    EXPECT_FALSE(theme.dark());

    int notified = 0;
    QObject::connect(&theme, &ThemeModel::changed, [&] { ++notified; });
    // dark flips at once, but the colours start from what is on screen.
    theme.setPalette(AppPalette::black);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(theme.surface(), warmSurface); // nothing jumps at the start
    // 96 of 200 ms is 0.48 of the way. Because black's red is 0, the surface red is warm red ×
    // 0.52, within 0.01.
    timers->advance(96);
    // Frames every 16 ms: at 96 ms the blend is 48 % of the way from warm to black.
    EXPECT_NEAR(theme.surface().redF(), warmSurface.redF() * (1 - 0.48), 0.01);
    EXPECT_TRUE(theme.animating());
    // 96 + 104 = 200 ms lands exactly on black, stops the frame timer so none stays active, and
    // signals once per frame along the way.
    timers->advance(104);
    EXPECT_EQ(theme.surface().rgba(), 0xFF000000);
    EXPECT_EQ(theme.primary().rgba(), 0xFFE0C69F);
    EXPECT_FALSE(theme.animating());
    EXPECT_EQ(timers->activeCount(), 0u);
    EXPECT_GT(notified, 2);

    // Switching back half-way starts from the colours on screen, not from black.
    theme.setPalette(AppPalette::warm);
    timers->advance(96);
    // After 96 ms toward warm, the red is already about 48 % of warm's red. Turning back to black
    // must start from there, so the red is still above 0.3.
    theme.setPalette(AppPalette::black);
    const QColor midway = theme.surface();
    EXPECT_GT(midway.redF(), 0.3);
    timers->advance(200);
    EXPECT_EQ(theme.surface().rgba(), 0xFF000000);

    const int before = notified;
    // Choosing the palette already shown signals nothing.
    theme.setPalette(AppPalette::black);
    EXPECT_EQ(notified, before);
}

} // namespace
} // namespace lumaret
