// The main-thread work one message bubble costs, from making it to the first frame that shows it,
// with the largest body a peer can send (4,000 bytes): emoji asking for emoji presentation and
// everyday emoji against CJK text. The window stays open across the runs, as the chat list's does
// while it makes rows during scrolling, so the caches a window keeps are warm for every body alike.
//
// The scene graph renderer is the one Qt picks for the platform, as for the desktop program; run it
// with bench/bubble/run.sh, which gives it a private X display.

#include "ui/control_style.h"
#include "ui/quick_view_helpers.h"
#include "ui/theme_model.h"

#include "core/async/fake_timer_factory.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace lumaret;

constexpr int kWindowWidth = 600;

// The bodies, each just under the 4,000 bytes of UTF-8 a message may carry.
QString repeated(const char* piece, int times) {
    return QString::fromUtf8(piece).repeated(times);
}

QString largestCjk() {
    // Everyday prose, 1,333 characters of three bytes each.
    const QString prose = QString::fromUtf8("周末我们一起去山里走走吧天气预报说会是晴天记得带上水和相机");
    QString text;
    while (text.size() < 1333) {
        text += prose;
    }
    return text.left(1333);
}

// One window with the theme, kept for the whole run.
class BubbleWindow {
public:
    BubbleWindow() {
        _view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        _view.setResizeMode(QQuickView::SizeRootObjectToView);
        auto* root = new QQmlComponent(_view.engine(), &_view);
        const QUrl url(QStringLiteral("qrc:/bench/Root.qml"));
        root->setData("import QtQuick\nRectangle { color: '#F7F3EB' }\n", url);
        QObject* item = root->create();
        if (item == nullptr) {
            return;
        }
        _view.setContent(url, root, item);
        _bubble.setData("import Lumaret.Ui\nMessageBubble {}\n",
                        QUrl(QStringLiteral("qrc:/bench/Bubble.qml")));
        _view.resize(kWindowWidth, 1400);
        QObject::connect(&_view, &QQuickWindow::frameSwapped, &_view, [this] { ++_frames; });
        _view.show();
        _ready = _bubble.isReady() && test::waitWithDeletes([this] { return _frames > 0; });
    }

    bool ready() const { return _ready; }

    // Makes a bubble showing `text` and waits for the frame that shows it.
    std::unique_ptr<QQuickItem> show(const QString& text) {
        const int before = _frames;
        QObject* made = _bubble.createWithInitialProperties({
            {QStringLiteral("theme"), QVariant::fromValue(&_theme)},
            {QStringLiteral("messageId"), QStringLiteral("largest")},
            {QStringLiteral("sender"), QStringLiteral("临时·ABC123")},
            {QStringLiteral("time"), QStringLiteral("09:05")},
            {QStringLiteral("text"), text},
        });
        std::unique_ptr<QQuickItem> bubble(qobject_cast<QQuickItem*>(made));
        if (!bubble) {
            delete made;
            return nullptr;
        }
        bubble->setWidth(kWindowWidth);
        bubble->setParentItem(_view.rootObject());
        if (!test::waitWithDeletes([&] { return _frames > before; })) {
            return nullptr;
        }
        return bubble;
    }

    // Removes a bubble and lets the window draw without it, outside the timing.
    void remove(benchmark::State& state, std::unique_ptr<QQuickItem> bubble) {
        state.PauseTiming();
        const int before = _frames;
        bubble.reset();
        test::waitWithDeletes([&] { return _frames > before; });
        state.ResumeTiming();
    }

private:
    std::shared_ptr<FakeClock> _clock = std::make_shared<FakeClock>();
    ThemeModel _theme{_clock, std::make_shared<FakeTimerFactory>(*_clock)};
    QQuickView _view;
    QQmlComponent _bubble{_view.engine()};
    int _frames = 0;
    bool _ready = false;
};

// Made in main, after the application and before the runs, and closed before the application.
BubbleWindow* sharedWindow = nullptr;

void runBubble(benchmark::State& state, const QString& text) {
    BubbleWindow& shown = *sharedWindow;
    if (!shown.ready()) {
        state.SkipWithError("the window did not show");
        return;
    }
    state.counters["utf8_bytes"] = static_cast<double>(text.toUtf8().size());
    for (auto _ : state) {
        std::unique_ptr<QQuickItem> bubble = shown.show(text);
        if (!bubble) {
            state.SkipWithError("the bubble did not show");
            return;
        }
        shown.remove(state, std::move(bubble));
    }
}

void BM_BubbleLargestCjk(benchmark::State& state) {
    runBubble(state, largestCjk());
}
BENCHMARK(BM_BubbleLargestCjk)->Name("ui/bubble_largest_cjk")->Unit(benchmark::kMillisecond);

void BM_BubbleLargestEmoji(benchmark::State& state) {
    runBubble(state, repeated("☀️", 666));
}
BENCHMARK(BM_BubbleLargestEmoji)->Name("ui/bubble_largest_emoji")->Unit(benchmark::kMillisecond);

void BM_BubbleThousandThumbs(benchmark::State& state) {
    runBubble(state, repeated("👍", 1000));
}
BENCHMARK(BM_BubbleThousandThumbs)->Name("ui/bubble_1000_thumbs_up")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The program's control style and font chain, set where the desktop program sets them.
    useControlStyle();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    auto shown = std::make_unique<BubbleWindow>();
    sharedWindow = shown.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedWindow = nullptr;
    shown.reset();
    return 0;
}
