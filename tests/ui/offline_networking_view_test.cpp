#include "ui/offline_networking.h"

#include "ui/quick_view_helpers.h"
#include "view_text_checks.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

#include <memory>

namespace lumaret {
namespace {

// Everything in a view that loads from a URL: images in styled and rich text (the default text
// format detects markup by itself), an image item and a component loaded by URL.
struct Fetcher {
    const char* name;
    const char* qml; // %1: the URL to fetch
};

const Fetcher kFetchers[] = {
    {"default-format-text", "Text { text: '<img src=\"%1\">' }"},
    {"styled-text", "Text { textFormat: Text.StyledText; text: '<img src=\"%1\">' }"},
    {"rich-text", "Text { textFormat: Text.RichText; text: '<img src=\"%1\">' }"},
    {"rich-text-edit", "TextEdit { textFormat: TextEdit.RichText; text: '<img src=\"%1\">' }"},
    {"image", "Image { source: '%1' }"},
    {"loader", "Loader { source: '%1' }"},
};

class OfflineNetworkingViewTest : public ::testing::Test {
protected:
    test::LoopbackListener listener;

    // A window showing the fetcher's item, on an engine with or without offline networking.
    std::unique_ptr<QQuickView> show(const Fetcher& fetcher, const QString& url, bool offline) {
        auto view = std::make_unique<QQuickView>();
        if (offline) {
            installOfflineNetworking(*view->engine());
        }
        auto* component = new QQmlComponent(view->engine(), view.get());
        const QString source = QStringLiteral("import QtQuick\nItem { width: 200; height: 100\n%1\n}\n")
                                   .arg(QString::fromLatin1(fetcher.qml).arg(url));
        component->setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/ui-test/Fetch.qml")));
        QObject* root = component->create();
        EXPECT_NE(root, nullptr) << component->errorString().toStdString();
        view->setContent(component->url(), component, root);
        view->show();
        EXPECT_TRUE(test::waitWithDeletes([&] { return view->isExposed(); }));
        return view;
    }
};

// The control: on an engine as Qt makes it, each of these reaches the listener, so the check
// below can fail.
TEST_F(OfflineNetworkingViewTest, AnOrdinaryEngineFetchesFromTheListener) {
    ASSERT_TRUE(listener.listening());
    for (const Fetcher& fetcher : kFetchers) {
        SCOPED_TRACE(fetcher.name);
        const QString path = QStringLiteral("open-") + QString::fromLatin1(fetcher.name);
        auto view = show(fetcher, listener.url(path), false);
        EXPECT_TRUE(test::waitWithDeletes([&] {
            return listener.requests().contains(QStringLiteral("GET /%1 HTTP/1.1").arg(path));
        })) << listener.requests().join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(OfflineNetworkingViewTest, AnOfflineEngineRefusesEveryFetchBeforeItConnects) {
    ASSERT_TRUE(listener.listening());
    for (const Fetcher& fetcher : kFetchers) {
        SCOPED_TRACE(fetcher.name);
        const int refusedBefore = refusedViewRequests();
        // Its own path: the image cache must not answer from an earlier case.
        auto view =
            show(fetcher, listener.url(QStringLiteral("offline-") + QString::fromLatin1(fetcher.name)), true);
        // The request reaches the engine's network layer and is refused there.
        EXPECT_TRUE(test::waitWithDeletes([&] { return refusedViewRequests() > refusedBefore; }));
        view->grabWindow();
        test::drainEvents();
    }
    EXPECT_EQ(listener.connections(), 0) << listener.requests().join(QLatin1Char('\n')).toStdString();
}

// The bundled resources do not go through the network: icons and emoji images still load.
TEST_F(OfflineNetworkingViewTest, BundledImagesStillLoad) {
    const Fetcher image{"bundled", "Image { objectName: 'image'; source: '%1' }"};
    for (const char* url : {"qrc:/assets/emojis/72x72/1f44d.png", "qrc:/qt/qml/Lumaret/Ui/icons/copy.svg"}) {
        SCOPED_TRACE(url);
        auto view = show(image, QString::fromLatin1(url), true);
        QQuickItem* item = test::findItem(*view, QStringLiteral("image"));
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(test::waitWithDeletes([&] { return item->property("status").toInt() != 2; }));
        EXPECT_EQ(item->property("status").toInt(), 1); // Image.Ready
    }
}

} // namespace
} // namespace lumaret
