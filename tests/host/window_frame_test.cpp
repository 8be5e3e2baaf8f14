/*
 * Tests the window-geometry functions of the main window. The default content size is derived from
 * the screen's available area, and a first launch is centred. A saved frame returns only when some
 * current screen still shows it, being pulled inside or resized where needed. The frame is also
 * written to and read from an ini file. Expected values are worked pixel results, so a change to
 * any margin or minimum shows up here.
 */
#include "host/window_frame.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace lumaret::host;

namespace {

// Traced results: 1440x875 gives the full 1080x760; a 720-high screen gives height 620; a
// 1000-wide screen gives width 940. Below the minimum, 800x600 gives 740x560, and no screen at all
// falls back to 1080x760.
TEST(WindowFrame, DefaultSizeFollowsTheScreensAvailableArea) {
    const struct {
        const char* name;
        std::optional<QRect> available;
        QSize expected;
    } cases[] = {
        {"large screen", QRect(0, 0, 1440, 875), {1080, 760}},
        {"short screen", QRect(0, 0, 1280, 720), {1080, 620}},
        {"narrow screen", QRect(0, 25, 1000, 900), {940, 760}},
        {"below the minimum", QRect(0, 0, 800, 600), {740, 560}},
        {"no screen", std::nullopt, {1080, 760}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultContentSize(c.available), c.expected);
    }
}

TEST(WindowFrame, FirstLaunchIsCentredOnTheScreen) {
    // Centring adds the screen origin to half the leftover space: (1280-1080)/2=100 and
    // (720-620)/2=50. On the offset screen, x is 1920+180=2100; y is 30 plus half of 115, with the
    // half pixel rounded up to give 88.
    EXPECT_EQ(centredFrame({1080, 620}, QRect(0, 0, 1280, 720)), QRect(100, 50, 1080, 620));
    EXPECT_EQ(centredFrame({1080, 760}, QRect(1920, 30, 1440, 875)), QRect(2100, 88, 1080, 760));

    // With nothing saved and one screen, the default size is centred on it and marked positioned.
    const auto first = initialFrame(std::nullopt, {QRect(0, 0, 1280, 720)}, QRect(0, 0, 1280, 720));
    EXPECT_TRUE(first.positioned);
    EXPECT_EQ(first.geometry, QRect(100, 50, 1080, 620));

    // With no screens and no available area, the window is left unpositioned at the default size.
    const auto headless = initialFrame(std::nullopt, {}, std::nullopt);
    EXPECT_FALSE(headless.positioned);
    EXPECT_EQ(headless.geometry.size(), QSize(1080, 760));
}

// Pulling inside keeps the size and moves the frame flush with the screen's far edges. On the left
// screen, 1920-900=1020 and 1080-700=380; on the right screen, 1920+1440-900=2460 and 900-700=200.
// Frames too little shown, unplugged, with the top edge above the screen, or empty are rejected.
TEST(WindowFrame, ASavedFrameReturnsOnlyToAScreenThatStillShowsIt) {
    const QRect left(0, 0, 1920, 1080);
    const QRect right(1920, 0, 1440, 900);
    const struct {
        const char* name;
        std::optional<QRect> saved;
        QList<QRect> screens;
        std::optional<QRect> expected;
    } cases[] = {
        {"on the screen", QRect(100, 100, 900, 700), {left}, QRect(100, 100, 900, 700)},
        {"on the second screen", QRect(2000, 50, 900, 700), {left, right}, QRect(2000, 50, 900, 700)},
        {"second screen unplugged", QRect(2000, 50, 900, 700), {left}, std::nullopt},
        {"mostly off screen but top edge shown is pulled inside",
         QRect(1700, 900, 900, 700),
         {left},
         QRect(1020, 380, 900, 700)},
        {"from a larger screen shrinks to this one",
         QRect(0, 0, 2500, 1400),
         {left},
         QRect(0, 0, 1920, 1080)},
        {"on a screen with an offset", QRect(2500, 500, 900, 700), {left, right}, QRect(2460, 200, 900, 700)},
        {"too little shown", QRect(1800, 1000, 900, 700), {left}, std::nullopt},
        {"top edge above the screen", QRect(100, -300, 900, 700), {left}, std::nullopt},
        {"smaller than the minimum grows", QRect(100, 100, 300, 200), {left}, QRect(100, 100, 720, 560)},
        {"nothing saved", std::nullopt, {left}, std::nullopt},
        {"empty frame", QRect(100, 100, 0, 0), {left}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restorableFrame(c.saved, c.screens), c.expected);
    }
    // A restorable saved frame is used exactly as saved, even though a primary area is also given.
    const auto restored = initialFrame(QRect(2000, 50, 900, 700), {left, right}, left);
    EXPECT_EQ(restored.geometry, QRect(2000, 50, 900, 700)) << "neither resized nor centred";
}

// A missing file and a non-geometry value under the frame key both read as no frame.
TEST(WindowFrame, FrameFileRoundTripsAndIgnoresGarbage) {
    QTemporaryDir folder;
    const QString file = folder.filePath("window.ini");
    EXPECT_EQ(loadFrame(file), std::nullopt);
    saveFrame(file, QRect(12, 34, 900, 700));
    EXPECT_EQ(loadFrame(file), QRect(12, 34, 900, 700));

    QFile broken(file);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("[LumaretMainWindow]\nframe=banana\n");
    broken.close();
    EXPECT_EQ(loadFrame(file), std::nullopt);
}

} // namespace
