/*
 * Checks that registerEmojiLicenses adds its five entries once, in a fixed order, each with
 * non-blank text. It also checks that an assetLicense pointing at an absent resource fails only
 * when its text is read.
 */
#include "ui/emoji_licenses.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(EmojiLicenses, RegisteredOnceInOrderWithTheirTexts) {
    // The second call must add nothing: afterwards the registry holds exactly five entries.
    registerEmojiLicenses();
    registerEmojiLicenses();
    const std::vector<LicenseEntry> entries = LicenseRegistry::collect();
    const QStringList expected = {QStringLiteral("Twemoji graphics — CC BY 4.0"),
                                  QStringLiteral("Twemoji code — MIT"), QStringLiteral("Unicode emoji data"),
                                  QStringLiteral("Unicode CLDR annotations"),
                                  QStringLiteral("Emoji attribution and source versions")};
    ASSERT_EQ(entries.size(), 5u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[static_cast<int>(i)].toStdString());
        EXPECT_EQ(entries[i].packages, QStringList{expected[static_cast<int>(i)]});
        EXPECT_FALSE(entries[i].text().trimmed().isEmpty());
    }
}

TEST(EmojiLicenses, MissingTextFailsOnlyThatEntry) {
    const LicenseEntry missing =
        assetLicense(QStringLiteral("gone"), QStringLiteral(":/assets/emojis/licenses/GONE.txt"));
    EXPECT_EQ(missing.packages, QStringList{QStringLiteral("gone")});
    // The entry itself is built and its packages are readable; only reading its text throws.
    EXPECT_THROW(missing.text(), StateError);
}

} // namespace
} // namespace lumaret
