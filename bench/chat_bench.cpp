// The chat page on a group of 5,000 stored messages, offscreen with the software renderer: from
// opening the group to the first rendered frame of the page showing the list, with nothing opened
// before (against baseline/open_bound_5000, with the longest main-thread stall as a counter) and
// after closing it (against the store's plain load of the same rows, store/load_messages_5000);
// and, with that chat open, the time from
// one character typed into the expanded reaction picker's search to the next rendered frame (and,
// as a counter, until the new buttons' images have loaded). Both report the process's resident
// memory with the chat open.

#include "ui/app_root_model.h"
#include "ui/chat_screen_model.h"
#include "ui/home_page_model.h"
#include "ui/join_page_model.h"
#include "ui/message_list_model.h"
#include "ui/reaction_picker_model.h"
#include "ui/settings_page_model.h"
#include "ui/upgrade_gate_model.h"

#include "engine/chat_controller.h"

#include "loopback_relay.h"
#include "open_group.h"
#include "quick_bench.h"
#include "stall_monitor.h"

#include "core/async/spawn.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace lumaret;

using bench::residentKiB;
using bench::StallMonitor;
using bench::waitFor;

const QString kCardPrefix = QStringLiteral("message-card-");

// The first item below `from` whose objectName starts with `prefix`, shown and, when `within` is
// given, with its centre inside `within` (lists keep items beyond their edges).
QQuickItem* findShownPrefixed(QQuickItem* from, const QString& prefix, const QQuickItem* within = nullptr) {
    if (from == nullptr || !from->isVisible()) {
        return nullptr;
    }
    if (from->objectName().startsWith(prefix)) {
        const QPointF centre = from->mapToItem(within, QPointF(from->width() / 2, from->height() / 2));
        if (within == nullptr || within->contains(centre)) {
            return from;
        }
    }
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findShownPrefixed(child, prefix, within)) {
            return found;
        }
    }
    return nullptr;
}

// The controller of an OpenGroup behind an application root, and one offscreen window in which
// a chat page is made for each opening of the group, as the home page pushes a fresh one.
class ChatWindow {
public:
    explicit ChatWindow(int stored = bench::kStoredMessages, std::string server = bench::kExampleServer)
        : fixture(stored, std::move(server)) {
        (void)bench::kGuiApplication;
        controller = fixture.controller.get();
        AppRootModel::setFactory([this] {
            AppRootParts parts;
            parts.controller = std::move(fixture.controller);
            parts.appearance = std::make_unique<AppAppearance>(fixture.keychain);
            parts.applicationState = std::make_unique<GuiApplicationStateSource>();
            parts.clock = fixture.clock;
            parts.timers = fixture.timers;
            return parts;
        });
        root = std::make_unique<AppRootModel>();
        AppRootModel::setFactory({});

        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        auto* holder = new QQmlComponent(view->engine(), view.get());
        const QUrl holderUrl(QStringLiteral("qrc:/bench/Holder.qml"));
        holder->setData("import QtQuick\nItem {}\n", holderUrl);
        view->setContent(holderUrl, holder, holder->create());
        // Compiled once, as the application compiles the page's type once.
        pageComponent = new QQmlComponent(view->engine(), view.get());
        pageComponent->setData("import Lumaret.Ui\nChatPage {}\n",
                               QUrl(QStringLiteral("qrc:/bench/Chat.qml")));
        view->resize(960, 720);
        view->show();
        ready = pageComponent->isReady() && waitFor([this] { return view->isExposed(); });
    }

    ~ChatWindow() {
        closePage();
        view.reset();
        root.reset(); // disposes the controller
        QCoreApplication::processEvents();
    }

    // The group's messages opened by the controller and a fresh page showing them; true once
    // a frame showing a message card has been rendered. Adds the controller's part and the
    // page's part (from its creation to that frame) to `controllerNs` and `pageNs`.
    bool open() { return open(fixture.group, static_cast<std::size_t>(fixture.storedTexts)); }
    bool open(const Group& group, std::size_t shownMessages) {
        QElapsedTimer clock;
        clock.start();
        stalls.start();
        test::runTask(controller->openGroup(group), 60000);
        const qint64 opened = clock.nsecsElapsed();
        bool shown = false;
        const auto connection = QObject::connect(view.get(), &QQuickWindow::frameSwapped, [&] {
            shown = shown || findShownPrefixed(view->contentItem(), kCardPrefix) != nullptr;
        });
        QObject* object = pageComponent->createWithInitialProperties(
            {{QStringLiteral("root"), QVariant::fromValue(root.get())},
             {QStringLiteral("theme"), QVariant::fromValue(root->theme())}});
        page = qobject_cast<QQuickItem*>(object);
        if (page != nullptr) {
            page->setParentItem(view->rootObject());
            page->setSize(view->rootObject()->size());
        }
        const bool framed = page != nullptr && waitFor([&] { return shown; });
        stalls.stop();
        controllerNs += opened;
        pageNs += clock.nsecsElapsed() - opened;
        QObject::disconnect(connection);
        return framed && controller->messages.size() == shownMessages;
    }

    void closePage() {
        delete page;
        page = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void close() {
        closePage();
        test::runTask(controller->closeGroup(), 60000);
    }

    QQuickItem* find(const QString& key) const { return test::findItem(*view, key); }

    // Waits until the popup holding `item`, if any, has finished opening.
    bool waitForOpenedPopups(QQuickItem* item) const {
        for (QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
            QObject* owner = at->parent();
            if (owner != nullptr && owner->inherits("QQuickPopup") &&
                !waitFor([&] { return owner->property("opened").toBool(); })) {
                return false;
            }
        }
        return true;
    }

    QPoint centre(QQuickItem* item) const {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    bench::OpenGroup fixture;
    ChatController* controller = nullptr;
    std::unique_ptr<AppRootModel> root;
    std::unique_ptr<QQuickView> view;
    QQmlComponent* pageComponent = nullptr;
    QQuickItem* page = nullptr;
    bool ready = false;
    qint64 controllerNs = 0;
    qint64 pageNs = 0;
    StallMonitor stalls;
};

// The chat page of a window at rest: its list has glided to the newest row and nothing has been
// drawn for a while, as one message after a pause meets it. Counts the frames drawn while timing.
struct PageAtRest {
    PageAtRest(QQuickWindow* window, const QQuickItem* list) : list(list) {
        sinceFrame.start();
        QObject::connect(window, &QQuickWindow::frameSwapped, &context, [this] {
            frames += timing ? 1 : 0;
            sinceFrame.restart();
        });
    }
    void settle() {
        waitFor([&] { return list->property("atYEnd").toBool() && !list->property("moving").toBool(); });
        waitFor([&] { return sinceFrame.elapsed() > 100; });
    }
    const QQuickItem* list;
    bool timing = false;
    int frames = 0;
    QElapsedTimer sinceFrame;
    QObject context; // ends the frame count with this
};

// The page models the program has besides the chat screen, on `root`: each is told of every
// notification, as in the running program.
struct EveryPageModel {
    explicit EveryPageModel(AppRootModel* root) {
        home.setRoot(root);
        settings.setRoot(root);
        join.setRoot(root);
        gate.setRoot(root);
    }
    HomePageModel home;
    SettingsPageModel settings;
    JoinPageModel join;
    UpgradeGateModel gate;
};

// Opens the chat once (the first opening also loads the page's types and fonts: reported apart,
// as the cold open) and leaves it open, the parts and stalls counted from then on; false after
// skipping `state` when the chat could not be shown.
bool openWarm(ChatWindow& window, benchmark::State& state) {
    if (!window.ready) {
        state.SkipWithError(qPrintable(window.pageComponent->errorString()));
        return false;
    }
    window.close();
    if (!window.open()) {
        state.SkipWithError("the chat did not show its messages");
        return false;
    }
    state.counters["cold_controller_ms"] = static_cast<double>(window.controllerNs) / 1e6;
    state.counters["cold_page_ms"] = static_cast<double>(window.pageNs) / 1e6;
    window.controllerNs = 0;
    window.pageNs = 0;
    window.stalls.reset();
    return true;
}

// Where the time of an opening goes: the controller opening the stored rows, and the page showing
// them; and the longest the main thread was held during any opening.
void reportOpenings(const ChatWindow& window, benchmark::State& state) {
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["controller_ms"] = static_cast<double>(window.controllerNs) / 1e6 / runs;
    state.counters["page_ms"] = static_cast<double>(window.pageNs) / 1e6 / runs;
    state.counters["max_stall_ms"] = window.stalls.longestMs();
}

// Each timed opening starts with no payload opened, as the first opening after the program started.
void openChatCold(benchmark::State& state, int stored) {
    ChatWindow window(stored);
    if (!openWarm(window, state)) {
        return;
    }
    window.close();
    long rss = -1;
    for (auto _ : state) {
        state.PauseTiming();
        ChatControllerProbe::forgetPayloads(*window.controller);
        state.ResumeTiming();
        if (!window.open()) {
            state.SkipWithError("the chat did not show its messages");
            break;
        }
        state.PauseTiming();
        rss = residentKiB();
        window.close();
        state.ResumeTiming();
    }
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    reportOpenings(window, state);
}

void BM_OpenChat5000(benchmark::State& state) {
    openChatCold(state, bench::kStoredMessages);
}
BENCHMARK(BM_OpenChat5000)->Name("ui/open_chat_5000")->Unit(benchmark::kMillisecond);

// The same with 20,000 messages (against baseline/open_bound_20000).
void BM_OpenChat20000(benchmark::State& state) {
    openChatCold(state, 20000);
}
BENCHMARK(BM_OpenChat20000)->Name("ui/open_chat_20000")->Unit(benchmark::kMillisecond);

constexpr int kBigChat = 12000;
constexpr int kSmallChat = 300;

// Opening a chat of 300 messages with nothing opened: alone (ui/open_small), and right after
// starting to open one of 12,000 messages, once that opening has its first rows on the workers
// (ui/open_small_after_big): the big chat's load is left, and must not hold up the small one.
void openSmall(benchmark::State& state, bool afterBig) {
    ChatWindow window(kBigChat);
    if (!openWarm(window, state)) {
        return;
    }
    window.close();
    const Group small = window.fixture.addGroup(*window.controller, kSmallChat, window.fixture.key);
    const std::size_t smallMessages = static_cast<std::size_t>(kSmallChat);
    for (auto _ : state) {
        state.PauseTiming();
        ChatControllerProbe::forgetPayloads(*window.controller);
        if (afterBig) {
            const std::size_t before = PayloadOpener::chunksStarted();
            spawn(window.controller->openGroup(window.fixture.group), ignoreFailure);
            if (!waitFor([&] { return PayloadOpener::chunksStarted() > before; })) {
                state.SkipWithError("the big chat's load handed out nothing");
                break;
            }
        }
        state.ResumeTiming();
        if (!window.open(small, smallMessages)) {
            state.SkipWithError("the small chat did not show its messages");
            break;
        }
        state.PauseTiming();
        window.close();
        PayloadOpener::workers().waitForDone();
        test::drainEvents();
        state.ResumeTiming();
    }
    reportOpenings(window, state);
}

void BM_OpenSmall(benchmark::State& state) {
    openSmall(state, false);
}
BENCHMARK(BM_OpenSmall)->Name("ui/open_small")->Unit(benchmark::kMillisecond);

void BM_OpenSmallAfterBig(benchmark::State& state) {
    openSmall(state, true);
}
BENCHMARK(BM_OpenSmallAfterBig)->Name("ui/open_small_after_big")->Unit(benchmark::kMillisecond);

// Closing the chat and opening it again: the payloads opened the first time are reused.
void BM_ReopenChat5000(benchmark::State& state) {
    ChatWindow window;
    if (!openWarm(window, state)) {
        return;
    }
    for (auto _ : state) {
        window.close();
        if (!window.open()) {
            state.SkipWithError("the chat did not show its messages");
            break;
        }
    }
    reportOpenings(window, state);
}
BENCHMARK(BM_ReopenChat5000)->Name("ui/reopen_chat_5000")->Unit(benchmark::kMillisecond);

// With the 5,000-message chat open on its page and every other page model on the same root, one
// text of the other member arriving from a peer: from handing the envelope on until its row is in
// the page's list model and every page model has had its notification (they are told synchronously).
// Against engine/reload_after_one_5000, the controller's reload of the same group after one new
// message. Each arrival adds a row, so the group grows by the iteration count beyond its 5,000.
void BM_IncomingMessage5000(benchmark::State& state) {
    ChatWindow window;
    if (!openWarm(window, state)) {
        return;
    }
    window.fixture.takePart(*window.controller);
    auto* screen = window.page->property("screen").value<ChatScreenModel*>();
    if (screen == nullptr || !window.controller->canSendToGroup(window.fixture.group)) {
        state.SkipWithError("the chat page or its group is not ready");
        return;
    }
    EveryPageModel models(window.root.get());
    HomePageModel& home = models.home;
    int homeWakes = 0;
    QObject::connect(&home, &PageModel::changed, &home, [&homeWakes] { ++homeWakes; });
    const MessageListModel* rows = screen->messages();
    const QQuickItem* list = window.find(QStringLiteral("chat-messages"));
    if (list == nullptr) {
        state.SkipWithError("the chat page shows no list");
        return;
    }
    PageAtRest page(window.view.get(), list);
    bool& timing = page.timing;
    const int& frames = page.frames;
    const auto settle = [&] { page.settle(); };
    std::int64_t n = window.fixture.storedTexts;
    // Connected last, so it runs once every page model has had the notification.
    // Only notifications of a timed arrival count, the last of them once per arrival.
    QElapsedTimer sinceStart;
    qint64 toldAt = 0;
    qint64 untilTold = 0;
    QObject::connect(window.controller, &ChatController::changed, &home, [&] {
        if (timing) {
            toldAt = sinceStart.nsecsElapsed();
        }
    });
    for (auto _ : state) {
        state.PauseTiming();
        timing = false;
        settle();
        const Envelope envelope = window.fixture.text(++n, window.fixture.crypto.uuidV4());
        const int expected = rows->rowCount() + 1;
        state.ResumeTiming();
        toldAt = 0;
        timing = true;
        sinceStart.start();
        test::runTask(ChatControllerProbe::receiveP2p(*window.controller, window.fixture.group, envelope),
                      60000);
        untilTold += toldAt;
        if (rows->rowCount() != expected ||
            window.controller->messages.back().envelope.messageId != envelope.messageId) {
            state.SkipWithError("the message's row is not in the list");
            break;
        }
    }
    state.counters["home_wakes"] = homeWakes;
    // Frames the window drew while an arrival was timed, and the time from handing the envelope on
    // until the last page model had been told.
    state.counters["frames"] = frames;
    state.counters["until_told_ms"] =
        static_cast<double>(untilTold) / 1e6 /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // What the listeners' part of one arrival costs: the notification alone, every page model
    // re-reading the open chat's 5,000 and more rows that did not change meanwhile.
    {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 20; ++i) {
            Q_EMIT window.controller->changed(ChatController::Change::Messages);
        }
        state.counters["listeners_ms"] = static_cast<double>(t.nsecsElapsed()) / 1e6 / 20;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncomingMessage5000)->Name("ui/incoming_message_5000")->Unit(benchmark::kMillisecond);

// With the 5,000-message chat open on its page and every other page model on the same root, one
// text of the other member as it reaches the device twice: first from a peer over the mesh, then
// its relay copy through a sync (as a push hint starts one), served by a loopback relay with the
// next sequence number. Timed from handing the envelope on until the list's last row shows it as
// stored and every page model has been told so (the first notification that finds it stored);
// against engine/reload_after_one_5000. The sync then acknowledges the page, outside the time.
// Counted per run: the display loads started, the controller's notifications, the time until the
// last of them (until_told_ms) and until the sync ended (until_sync_end_ms), the mesh half alone
// (peer_ms) and the frames drawn. The group grows by one text per run.
void BM_PeerTextRound5000(benchmark::State& state) {
    bench::LoopbackRelay relay;
    ChatWindow window(bench::kStoredMessages, relay.origin());
    if (!openWarm(window, state)) {
        return;
    }
    ChatController& c = *window.controller;
    relay.connect(c, window.fixture);
    auto* screen = window.page->property("screen").value<ChatScreenModel*>();
    if (screen == nullptr || !c.canSendToGroup(window.fixture.group)) {
        state.SkipWithError("the chat page or its group is not ready");
        return;
    }
    EveryPageModel models(window.root.get());
    HomePageModel& home = models.home;
    const MessageListModel* rows = screen->messages();
    const QQuickItem* list = window.find(QStringLiteral("chat-messages"));
    if (list == nullptr) {
        state.SkipWithError("the chat page shows no list");
        return;
    }
    PageAtRest page(window.view.get(), list);
    bool& timing = page.timing;
    const int& frames = page.frames;
    const auto settle = [&] { page.settle(); };
    // Once untimed: the first sync also opens the connection to the relay.
    if (const auto failure = bench::syncToEnd(c)) {
        state.SkipWithError(failure->c_str());
        return;
    }
    const auto lastShownStored = [&](const std::string& messageId) {
        return !c.messages.empty() && c.messages.back().envelope.messageId == messageId &&
               c.messages.back().state == message_state::kStored;
    };
    // Connected last, so it runs once every page model has had the notification. Only notifications
    // of a timed round count; the last of a round must find the row stored.
    std::string arriving;
    QElapsedTimer sinceStart;
    qint64 toldAt = 0;
    bool toldStored = false;
    std::int64_t notices = 0;
    // The round ends at the first notification that finds the row stored: the list shows it so and
    // every page model has been told. The sync goes on to acknowledge the page, untimed.
    qint64 storedAt = 0;
    QObject::connect(&c, &ChatController::changed, &home, [&] {
        if (timing) {
            toldAt = sinceStart.nsecsElapsed();
            toldStored = lastShownStored(arriving);
            if (toldStored && storedAt == 0) {
                storedAt = toldAt;
            }
            ++notices;
        }
    });
    std::int64_t n = window.fixture.storedTexts;
    std::int64_t seq = c.store->cursor(window.fixture.group);
    qint64 untilTold = 0;
    qint64 untilSyncEnd = 0;
    qint64 peerNs = 0;
    std::int64_t loads = 0;
    for (auto _ : state) {
        settle();
        const Envelope envelope = window.fixture.text(++n, window.fixture.crypto.uuidV4());
        Json copy = envelope.toJson();
        copy["seq"] = ++seq;
        copy["storedAt"] = 1767225600000 + seq;
        relay.hold(std::move(copy));
        arriving = envelope.messageId;
        const int expected = rows->rowCount() + 1;
        const int fetched = relay.fetches();
        const std::int64_t loadsBefore = ChatControllerProbe::loadsStarted(c);
        toldAt = 0;
        toldStored = false;
        storedAt = 0;
        timing = true;
        sinceStart.start();
        test::runTask(ChatControllerProbe::receiveP2p(c, window.fixture.group, envelope), 60000);
        peerNs += sinceStart.nsecsElapsed();
        const bool fromPeer = rows->rowCount() == expected && !c.messages.empty() &&
                              c.messages.back().envelope.messageId == envelope.messageId &&
                              c.messages.back().state == message_state::kP2p;
        const auto failure = bench::syncToEnd(c);
        untilSyncEnd += sinceStart.nsecsElapsed();
        timing = false;
        untilTold += toldAt;
        loads += ChatControllerProbe::loadsStarted(c) - loadsBefore;
        const QVariant shownState =
            rows->data(rows->index(rows->rowCount() - 1), MessageListModel::StateRole);
        if (!fromPeer) {
            state.SkipWithError("the peer's text did not reach the list");
            break;
        }
        if (failure) {
            state.SkipWithError(failure->c_str());
            break;
        }
        if (relay.fetches() != fetched + 1 || relay.ackedSeq() != seq ||
            c.store->cursor(window.fixture.group) != seq) {
            state.SkipWithError("the sync did not take the relay copy");
            break;
        }
        if (rows->rowCount() != expected || !lastShownStored(envelope.messageId) ||
            shownState.toString() != QLatin1String(message_state::kStored)) {
            state.SkipWithError("the list does not show the text as stored");
            break;
        }
        if (!toldStored || storedAt == 0) {
            state.SkipWithError("the page models were last told before the text was stored");
            break;
        }
        state.SetIterationTime(static_cast<double>(storedAt) / 1e9);
    }
    if (relay.refused() != 0) {
        state.SkipWithError("the relay got a request it does not serve");
    }
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["loads"] = static_cast<double>(loads) / runs;
    state.counters["notifications"] = static_cast<double>(notices) / runs;
    state.counters["until_told_ms"] = static_cast<double>(untilTold) / 1e6 / runs;
    state.counters["until_sync_end_ms"] = static_cast<double>(untilSyncEnd) / 1e6 / runs;
    // The mesh half of the round alone, and the frames the window drew during the rounds.
    state.counters["peer_ms"] = static_cast<double>(peerNs) / 1e6 / runs;
    state.counters["frames"] = static_cast<double>(frames) / runs;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerTextRound5000)
    ->Name("ui/peer_text_round_5000")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every emoji image of the picker's grid has finished loading (they load off the GUI thread).
bool gridImagesSettled(QQuickItem* item) {
    if (item->objectName() == QStringLiteral("emoji-image") && item->property("status").toInt() == 2) {
        return false; // Image.Loading
    }
    for (QQuickItem* child : item->childItems()) {
        if (!gridImagesSettled(child)) {
            return false;
        }
    }
    return true;
}

// With the chat open and the picker expanded from a message's long press, each iteration types
// one key into the focused search field, alternately "c" and a backspace, so the results change
// between the whole catalogue and the matches of "c"; timed from the key to the next frame.
void BM_PickerSearchKeystroke(benchmark::State& state) {
    ChatWindow window;
    if (!window.ready) {
        state.SkipWithError(qPrintable(window.pageComponent->errorString()));
        return;
    }
    window.fixture.takePart(*window.controller); // a chat the own device may react in
    QQuickView& view = *window.view;
    // The chat has finished its scroll to the end before the long press.
    QQuickItem* list = nullptr;
    if (!window.open() || (list = window.find(QStringLiteral("chat-messages"))) == nullptr ||
        !waitFor([&] { return list->property("atYEnd").toBool() && !list->property("moving").toBool(); })) {
        state.SkipWithError("the chat did not show its messages");
        return;
    }
    QQuickItem* card = findShownPrefixed(list, kCardPrefix, list);
    if (card == nullptr) {
        state.SkipWithError("no message in view");
        return;
    }
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, window.centre(card));
    QQuickItem* box = nullptr;
    waitFor([&] { return (box = window.find(QStringLiteral("reaction-picker"))) != nullptr; });
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, window.centre(card));
    QQuickItem* more = window.find(QStringLiteral("reaction-more"));
    if (box == nullptr || more == nullptr || !window.waitForOpenedPopups(more)) {
        state.SkipWithError(box == nullptr ? "the picker did not open" : "the picker has no 更多表情");
        return;
    }
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, window.centre(more));
    QQuickItem* search = nullptr;
    QQuickItem* grid = nullptr;
    if (!waitFor([&] {
            search = window.find(QStringLiteral("reaction-search"));
            grid = window.find(QStringLiteral("reaction-grid"));
            return search != nullptr && grid != nullptr && box->height() == 560 && gridImagesSettled(grid);
        })) {
        state.SkipWithError("the picker did not expand");
        return;
    }
    auto* results = qobject_cast<ReactionPickerModel*>(grid->property("model").value<QObject*>());
    if (results == nullptr) {
        state.SkipWithError("the grid shows no picker model");
        return;
    }
    search->forceActiveFocus();
    const int whole = results->count();
    int matches = 0;

    QElapsedTimer clock;
    bool armed = false;
    qint64 frameNs = 0;
    const auto connection = QObject::connect(&view, &QQuickWindow::frameSwapped, [&] {
        if (armed) {
            frameNs = clock.nsecsElapsed();
            armed = false;
        }
    });
    bool typed = false;
    qint64 imagesNs = 0; // from the key until the new buttons' images have loaded
    for (auto _ : state) {
        typed = !typed;
        armed = true;
        clock.start();
        QTest::keyClick(&view, typed ? Qt::Key_C : Qt::Key_Backspace);
        if (!waitFor([&] { return !armed; })) {
            state.SkipWithError("no frame followed the key");
            break;
        }
        state.SetIterationTime(static_cast<double>(frameNs) / 1e9);
        const int count = results->count();
        if (typed) {
            matches = count;
        }
        if (typed ? (count == 0 || count >= whole) : count != whole) {
            state.SkipWithError("the key did not change the results");
            break;
        }
        // A person types the next key once the images of this one have come in.
        waitFor([&] { return gridImagesSettled(grid); });
        imagesNs += clock.nsecsElapsed();
    }
    QObject::disconnect(connection);
    state.counters["images_ms"] =
        static_cast<double>(imagesNs) / 1e6 /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["rss_MiB"] = static_cast<double>(residentKiB()) / 1024.0;
    state.counters["catalogue"] = static_cast<double>(whole);
    state.counters["matches_c"] = static_cast<double>(matches);
}
BENCHMARK(BM_PickerSearchKeystroke)
    ->Name("ui/picker_search_keystroke")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
