/*
 * Loads EmojiGlyph from the Lumaret.Ui QML module with offline networking. It checks that a
 * catalogued emoji shows its image and is named by its catalogue name, while an uncatalogued
 * character shows no image and is named by itself.
 */
#include "chat_view_helpers.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace lumaret {
namespace {

TEST(EmojiGlyphViewTest, CatalogueImageElseTheCharacterLabelledByItsName) {
    QQmlEngine engine;
    installOfflineNetworking(engine);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent type(&engine);
    // The qrc URL gives the inline component a base for resolving relative paths.
    type.setData("import Lumaret.Ui\nEmojiGlyph { size: 30 }\n",
                 QUrl(QStringLiteral("qrc:/ui-test/Glyph.qml")));
    struct Case {
        const char* emoji;
        bool image;
        const char* name;
    };
    // "❤" without its variation selector is not the catalogue's "❤️".
    for (const Case& c : {Case{"👍", true, "拇指向上"}, Case{"\u2764", false, "\u2764"}}) {
        SCOPED_TRACE(c.emoji);
        std::unique_ptr<QObject> glyph(
            type.createWithInitialProperties({{"emoji", QString::fromUtf8(c.emoji)}}));
        ASSERT_NE(glyph, nullptr) << type.errorString().toStdString();
        auto* picture = glyph->findChild<QQuickItem*>(QStringLiteral("emoji-image"));
        ASSERT_NE(picture, nullptr);
        if (c.image) {
            // The image may load asynchronously, so its status is polled before showsImage is
            // read. The fallback case skips the wait because no image is expected.
            EXPECT_TRUE(
                test::waitForView([&] { return picture->property("status").toInt() == 1; })); // Image.Ready
        }
        EXPECT_EQ(glyph->property("showsImage").toBool(), c.image);
        EXPECT_EQ(QString::fromUtf8(c.name), glyph->property("accessibleName").toString());
    }
}

} // namespace
} // namespace lumaret
