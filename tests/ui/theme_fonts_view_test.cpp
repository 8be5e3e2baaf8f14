#include "ui/theme_model.h"

#include "chat_view_helpers.h"
#include "core/async/fake_timer_factory.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace lumaret {
namespace {

// Message text is text at 15 points: once the theme is in place, emoji in it come from the
// colour font, including those that a monochrome symbol font also covers.
TEST(ThemeFontsViewTest, EmojiInPlainTextAreDrawnInColour) {
    auto clock = std::make_shared<FakeClock>();
    ThemeModel theme(clock, std::make_shared<FakeTimerFactory>(*clock));
    // 🏔 and 👍 are also in a monochrome symbol font that the system tries first; 🥾 is not.
    for (const char* emoji : {"🏔️", "👍", "🥾"}) {
        SCOPED_TRACE(emoji);
        QQuickView view;
        installOfflineNetworking(*view.engine());
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        auto* type = new QQmlComponent(view.engine(), &view);
        type->setData("import QtQuick\nimport QtQuick.Controls\n"
                      "Rectangle { color: 'white'; width: 80; height: 40\n"
                      "  Label { objectName: 'sample'; x: 10; y: 8; font.pixelSize: 15; color: 'black' } }\n",
                      QUrl(QStringLiteral("qrc:/ui-test/FontSample.qml")));
        QObject* root = type->create();
        ASSERT_NE(root, nullptr) << type->errorString().toStdString();
        view.setContent(QUrl(), type, root);
        auto* sample = root->findChild<QQuickItem*>(QStringLiteral("sample"));
        ASSERT_NE(sample, nullptr);
        sample->setProperty("text", QString::fromUtf8(emoji));
        view.resize(80, 40);
        view.show();
        ASSERT_TRUE(test::waitForView([&] { return view.isExposed(); }));
        EXPECT_GE(test::colouredPixels(view.grabWindow()), 5);
    }
}

// The views' icons are SVG files of their module, drawn in one colour so that the views can tint
// them (a missing SVG reader would leave every icon blank).
TEST(InterfaceIconsTest, EveryIconIsAMonochromeVectorImage) {
    const QDir icons(QStringLiteral(":/qt/qml/Lumaret/Ui/icons"));
    const QStringList files = icons.entryList({QStringLiteral("*.svg")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QImageReader reader(icons.filePath(file));
        reader.setScaledSize(QSize(48, 48));
        const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        int drawn = 0;
        int coloured = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                drawn += c.alpha() > 0 ? 1 : 0;
                coloured += c.alpha() > 0 && (c.red() | c.green() | c.blue()) != 0 ? 1 : 0;
            }
        }
        EXPECT_GT(drawn, 48);
        EXPECT_EQ(coloured, 0);
    }
}

} // namespace
} // namespace lumaret
