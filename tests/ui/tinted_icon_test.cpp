/*
 * Checks tintedIconImage, which renders a named icon at a given pixel size in a single colour.
 * Equal name, colour and size give back the same shared image, detected by comparing cacheKey
 * values. Any unknown name, empty name or zero size gives a null image.
 */
#include "ui/tinted_icon.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Every pixel the icon covers carries the asked colour; only its coverage varies.
void expectOnlyColour(const QImage& image, const QColor& colour) {
    // Counts the pixels taken as covered, so that a blank image fails even though it has no wrong
    // colours.
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // QImage pixels here are premultiplied by alpha. Dividing alpha out recovers the
            // colour itself, so partly covered pixels can be compared with the asked RGB.
            const QColor pixel = QColor::fromRgba(qUnpremultiply(image.pixel(x, y)));
            // Half-covered edge pixels round their colour more coarsely.
            if (pixel.alpha() < colour.alpha() / 2) {
                continue;
            }
            ++covered;
            // A tolerance of 3 per channel allows for rounding during unpremultiplying.
            ASSERT_NEAR(pixel.red(), colour.red(), 3) << x << "," << y;
            ASSERT_NEAR(pixel.green(), colour.green(), 3) << x << "," << y;
            ASSERT_NEAR(pixel.blue(), colour.blue(), 3) << x << "," << y;
        }
    }
    EXPECT_GT(covered, 0);
}

// Icons repeated down a list share one image; a different colour, alpha, size or icon never gets
// another's pixels.
TEST(TintedIconImage, SharedOnlyForTheSameNameColourAndSize) {
    const QString name = QStringLiteral("chevron-right");
    const QColor colour(0x71, 0x6B, 0x60);
    const QImage first = tintedIconImage(name, colour, 22);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(22, 22));
    expectOnlyColour(first, colour);

    struct Case {
        const char* label;
        QString name;
        QColor colour;
        int pixels;
        bool shared;
    };
    // Each case but the first differs from the first image in exactly one of name, colour, alpha
    // or size. A blue channel one step apart, or only a lower alpha, must already give a separate
    // image.
    const Case cases[] = {
        {"same icon, colour and size", name, QColor(0x71, 0x6B, 0x60), 22, true},
        {"blue one step apart", name, QColor(0x71, 0x6B, 0x61), 22, false},
        {"same colour, dimmed", name, QColor(0x71, 0x6B, 0x60, 97), 22, false},
        {"other size", name, colour, 44, false},
        {"other icon", QStringLiteral("chevron-left"), colour, 22, false},
        {"other palette's colour", name, QColor(0xAA, 0xA6, 0x9F), 22, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QImage image = tintedIconImage(c.name, c.colour, c.pixels);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(c.pixels, c.pixels));
        EXPECT_EQ(image.cacheKey() == first.cacheKey(), c.shared);
        if (!c.shared) {
            // A shared image was already checked against the same colour as the first one, so only
            // the separate images need their colour checked.
            expectOnlyColour(image, c.colour);
        }
    }
}

TEST(TintedIconImage, NoImageForNamesOutsideTheIconsOrNoPixels) {
    const QColor colour(Qt::black);
    // A name with a parent-folder step, an empty name and a zero size all give null images, just
    // as an unknown name does.
    EXPECT_TRUE(tintedIconImage(QStringLiteral("no-such-icon"), colour, 22).isNull());
    EXPECT_TRUE(tintedIconImage(QStringLiteral("../AppRoot"), colour, 22).isNull());
    EXPECT_TRUE(tintedIconImage(QString(), colour, 22).isNull());
    EXPECT_TRUE(tintedIconImage(QStringLiteral("add"), colour, 0).isNull());
}

} // namespace
} // namespace lumaret
