#include "ui/theme_model.h"

#include "chat_view_helpers.h"
#include "core/async/fake_timer_factory.h"

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace lumaret {
namespace {

// Pixels that are clearly coloured, not black, white or grey anti-aliasing.
int colouredPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int spread =
                std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
            count += spread > 60 ? 1 : 0;
        }
    }
    return count;
}

// Message text is text at 15 points: once the theme is in place, emoji in it come from the
// colour font, including those that a monochrome symbol font also covers.
TEST(ThemeFontsViewTest, EmojiInPlainTextAreDrawnInColour) {
    auto clock = std::make_shared<FakeClock>();
    ThemeModel theme(clock, std::make_shared<FakeTimerFactory>(*clock));
    // 🏔 and 👍 are also in a monochrome symbol font that the system tries first; 🥾 is not.
    for (const char* emoji : {"🏔️", "👍", "🥾"}) {
        SCOPED_TRACE(emoji);
        QQuickView view;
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
        EXPECT_GE(colouredPixels(view.grabWindow()), 5);
    }
}

} // namespace
} // namespace lumaret
