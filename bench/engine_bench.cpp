// The controller's display reload of an open group of 5,000 stored messages after one new message
// arrived (every other row's payload already opened), against the store's plain load of the same
// rows; the floor of opening that group (plain load and raw opening on every core); and its handling
// of one fetched sync page of 100 envelopes against raw OpenSSL checks and a plain insert of the same
// rows, in an empty group and in one with a long history; and a whole sync of the open 5,000-message
// group against a loopback relay that has nothing new.

#include "engine/chat_controller.h"

#include "loopback_relay.h"
#include "open_group.h"
#include "raw_open.h"
#include "stall_monitor.h"

#include "services/sqlite_db.h"

#include "core/async/spawn.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace lumaret;

using bench::kPageSize;
using bench::kStoredMessages;
using bench::OpenGroup;

// The reload after one new message: every stored row but the newest has its payload opened from
// earlier reloads; the newest is opened, verified and decrypted, and the whole list is rebuilt.
// Forgetting the newest row's opened payload before each reload keeps the group at its 5,000
// messages, so the load compares with the plain store load of the same rows.
void reloadAfterOne(benchmark::State& state) {
    OpenGroup g;
    const std::vector<MessageRow> rows = g.controller->store->messages(g.group);
    if (rows.size() != static_cast<std::size_t>(g.storedRows)) {
        state.SkipWithError("wrong stored row count");
        return;
    }
    const std::string newest = rows.back().messageId;
    test::runTask(ChatControllerProbe::loadMessages(*g.controller, g.group), 60000);
    if (g.controller->messages.size() != kStoredMessages ||
        ChatControllerProbe::openedPayloads(*g.controller, g.group) !=
            static_cast<std::size_t>(g.storedRows)) {
        state.SkipWithError("warm-up reload did not open every row");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!ChatControllerProbe::forgetPayload(*g.controller, g.group, newest)) {
            state.SkipWithError("newest row was not opened");
            break;
        }
        g.controller->messages.clear();
        state.ResumeTiming();
        test::runTask(ChatControllerProbe::loadMessages(*g.controller, g.group), 60000);
        if (g.controller->messages.size() != kStoredMessages ||
            g.controller->messages.back().text != "第 5000 条消息") {
            state.SkipWithError("reload lost rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(reloadAfterOne)->Name("engine/reload_after_one_5000")->Unit(benchmark::kMillisecond);

// The store's plain load of the same rows (5,000 texts and the reactions among them) in display
// order.
void loadMessages5000(benchmark::State& state) {
    OpenGroup g;
    for (auto _ : state) {
        auto rows = g.controller->store->messages(g.group);
        if (rows.size() != static_cast<std::size_t>(g.storedRows)) {
            state.SkipWithError("wrong row count");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(loadMessages5000)->Name("store/load_messages_5000")->Unit(benchmark::kMillisecond);

// The floor of opening the chat: the same plain load of the 5,000 texts and their reactions, and
// a raw verification and decryption of every row (the OpenSSL calls alone, on bytes decoded
// beforehand) spread over one thread per core.
void baselineOpenBound(benchmark::State& state, int stored) {
    OpenGroup g(stored);
    std::map<std::string, std::string> senders;
    for (const Member& member : g.controller->store->members(g.group)) {
        senders[member.deviceId] = member.publicKey;
    }
    std::vector<bench::RawEnvelope> raws;
    for (const MessageRow& row : g.controller->store->messages(g.group)) {
        const Envelope envelope = Envelope::fromJson(parseJson(row.envelope));
        raws.emplace_back(envelope, senders.at(envelope.senderId));
    }
    QThreadPool pool;
    const int threads = std::max(1, QThread::idealThreadCount());
    pool.setMaxThreadCount(threads);
    std::atomic<bool> authentic = true;
    for (auto _ : state) {
        auto rows = g.controller->store->messages(g.group);
        if (rows.size() != raws.size()) {
            state.SkipWithError("wrong row count");
            break;
        }
        const std::size_t share =
            (raws.size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
        for (std::size_t begin = 0; begin < raws.size(); begin += share) {
            const std::size_t end = std::min(raws.size(), begin + share);
            pool.start([&raws, &g, &authentic, begin, end] {
                std::vector<unsigned char> plain(4096);
                for (std::size_t index = begin; index < end; ++index) {
                    if (!raws[index].open(g.key.view(), plain)) {
                        authentic = false;
                    }
                    benchmark::DoNotOptimize(plain.data());
                }
            });
        }
        pool.waitForDone();
        benchmark::DoNotOptimize(rows);
        if (!authentic) {
            state.SkipWithError("a row did not verify or open");
            break;
        }
    }
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * stored);
}

void baselineOpenBound5000(benchmark::State& state) {
    baselineOpenBound(state, kStoredMessages);
}
BENCHMARK(baselineOpenBound5000)->Name("baseline/open_bound_5000")->Unit(benchmark::kMillisecond);

// The same floor for 20,000 texts and their reactions (the bound of ui/open_chat_20000).
void baselineOpenBound20000(benchmark::State& state) {
    baselineOpenBound(state, 20000);
}
BENCHMARK(baselineOpenBound20000)->Name("baseline/open_bound_20000")->Unit(benchmark::kMillisecond);

// Turns the event loop until `done`, for at most 30 s.
bool turnUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 30000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Closing the controller while it opens a group of 12,000 messages with nothing opened, once the
// load has rows on the workers: the time dispose and destruction take, and the longest the event
// loop was held from then until the workers are idle again (max_stall_ms).
void disposeDuringLoad(benchmark::State& state) {
    OpenGroup g(12000);
    bench::StallMonitor stalls;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = PayloadOpener::chunksStarted();
        spawn(ChatControllerProbe::loadMessages(*g.controller, g.group), ignoreFailure);
        const bool started = turnUntil([&] { return PayloadOpener::chunksStarted() > before; });
        if (!started) {
            state.SkipWithError("the load handed out nothing");
            break;
        }
        stalls.start();
        state.ResumeTiming();
        g.controller->dispose();
        g.controller.reset();
        state.PauseTiming();
        turnUntil([] { return PayloadOpener::workers().activeThreadCount() == 0; });
        test::drainEvents();
        stalls.stop();
        g.reopen();
        state.ResumeTiming();
    }
    state.counters["max_stall_ms"] = stalls.longestMs();
}
BENCHMARK(disposeDuringLoad)->Name("engine/dispose_during_load")->Unit(benchmark::kMillisecond);

// The controller's handling of one fetched page of 100 new texts after `storedTexts` texts (and
// their reactions) already in the group: classification, signature check, decryption, the conflict
// look-up and the page's transaction. The page's rows and the cursor are put back (untimed) before
// each run, so every run stores 100 new rows.
void syncPageAfter(benchmark::State& state, int storedTexts) {
    OpenGroup g(storedTexts);
    g.takePart(*g.controller);
    const std::int64_t held = g.storedRows;
    const Json reply{
        {"messages", g.relayPage(held + 1)}, {"nextCursor", held + kPageSize}, {"hasMore", false}};
    SqliteDb reset = SqliteDb::open(g.controller->store->databasePath());
    for (auto _ : state) {
        state.PauseTiming();
        reset.prepare("DELETE FROM messages WHERE seq > ?").bindAll(held).run();
        reset.prepare("UPDATE groups SET cursor = ?").bindAll(held).run();
        Json page = reply;
        state.ResumeTiming();
        const auto [next, more] =
            ChatControllerProbe::applySyncPage(*g.controller, g.group, held, std::move(page));
        if (next != held + kPageSize || more || g.controller->store->cursor(g.group) != held + kPageSize) {
            state.SkipWithError("the page was not applied");
            break;
        }
    }
    const std::vector<MessageRow> rows = g.controller->store->messages(g.group);
    if (rows.size() != static_cast<std::size_t>(held + kPageSize) ||
        std::any_of(rows.end() - kPageSize, rows.end(),
                    [](const MessageRow& row) { return row.state != "stored"; })) {
        state.SkipWithError("the page's rows were not all stored");
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
    state.counters["held_rows"] = static_cast<double>(held);
}

void syncPage(benchmark::State& state) {
    syncPageAfter(state, 0);
}
BENCHMARK(syncPage)->Name("engine/sync_page")->Unit(benchmark::kMicrosecond);

// A sync of the open group of 5,000 texts (its list loaded once and every payload opened) that
// finds nothing new: one fetch of an empty page from a loopback relay, no acknowledgement, and the
// list left as it is; against engine/sync_page, one page of 100 new texts into an empty group.
// Counted over the timed runs, per run: the display loads started, the controller's notifications
// and those of them that carried Messages.
void emptySync5000(benchmark::State& state) {
    bench::LoopbackRelay relay;
    OpenGroup g(kStoredMessages, relay.origin());
    ChatController& c = *g.controller;
    relay.connect(c, g);
    test::runTask(ChatControllerProbe::loadMessages(c, g.group), 60000);
    if (c.messages.size() != kStoredMessages ||
        ChatControllerProbe::openedPayloads(c, g.group) != static_cast<std::size_t>(g.storedRows)) {
        state.SkipWithError("warm-up reload did not open every row");
        return;
    }
    const std::int64_t cursor = c.store->cursor(g.group);
    bool timing = false;
    std::int64_t notices = 0;
    std::int64_t messageNotices = 0;
    QObject::connect(&c, &ChatController::changed, &c, [&](ChatController::Changes kinds) {
        if (timing) {
            ++notices;
            messageNotices += kinds.testFlag(ChatController::Change::Messages) ? 1 : 0;
        }
    });
    // Once untimed: the first sync also opens the connection to the relay.
    if (const auto failure = bench::syncToEnd(c)) {
        state.SkipWithError(failure->c_str());
        return;
    }
    std::int64_t loads = 0;
    for (auto _ : state) {
        const int fetched = relay.fetches();
        const std::int64_t loadsBefore = ChatControllerProbe::loadsStarted(c);
        timing = true;
        const auto failure = bench::syncToEnd(c);
        timing = false;
        loads += ChatControllerProbe::loadsStarted(c) - loadsBefore;
        if (failure) {
            state.SkipWithError(failure->c_str());
            break;
        }
        if (relay.fetches() != fetched + 1 || !c.online) {
            state.SkipWithError("the sync did not fetch from the relay");
            break;
        }
        if (c.messages.size() != kStoredMessages || c.messages.back().text != "第 5000 条消息") {
            state.SkipWithError("the sync lost rows");
            break;
        }
    }
    if (c.store->cursor(g.group) != cursor || relay.acks() != 0 || relay.refused() != 0) {
        state.SkipWithError("the relay saw more than fetches of nothing new");
    }
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["loads"] = static_cast<double>(loads) / runs;
    state.counters["notifications"] = static_cast<double>(notices) / runs;
    state.counters["messages_notifications"] = static_cast<double>(messageNotices) / runs;
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(emptySync5000)->Name("engine/empty_sync_5000")->Unit(benchmark::kMicrosecond);

// The same page into a group that already holds 60,000 rows (50,000 texts and 10,000 reactions):
// the conflict look-up reads only the rows the page names, so the long history costs nothing.
void syncPageHistory60000(benchmark::State& state) {
    syncPageAfter(state, 50000);
}
BENCHMARK(syncPageHistory60000)->Name("engine/sync_page_history_60000")->Unit(benchmark::kMicrosecond);

// The floor for the same page: per entry one raw Ed25519 verification and one AES-256-GCM
// opening with OpenSSL on already decoded bytes, then a plain insert of the 100 rows in one
// transaction into a table of the store's shape.
void baselineSyncPage(benchmark::State& state) {
    OpenGroup g(0);
    struct Raw {
        bench::RawEnvelope envelope;
        std::string messageId;
        std::string text;
        std::int64_t seq;
    };
    std::vector<Raw> raws;
    for (const Json& entry : g.relayPage(1)) {
        const Envelope envelope = Envelope::fromJson(entry);
        raws.push_back(Raw{bench::RawEnvelope(envelope, g.other.publicKey), envelope.messageId,
                           compactJson(envelope.toJson()), entry.at("seq").get<std::int64_t>()});
    }
    QTemporaryDir folder;
    SqliteDb db = SqliteDb::open(folder.filePath("plain.sqlite").toStdString());
    db.exec("CREATE TABLE messages(storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, "
            "seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId, messageId))");
    db.exec("CREATE UNIQUE INDEX message_sequence ON messages(storageId, seq) WHERE seq IS NOT NULL");
    const std::string storageId = g.group.storageId();
    std::vector<unsigned char> plain(4096);
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM messages");
        state.ResumeTiming();
        bool authentic = true;
        for (const Raw& raw : raws) {
            authentic = raw.envelope.open(g.key.view(), plain) && authentic;
            benchmark::DoNotOptimize(plain.data());
        }
        Transaction transaction(db);
        Statement insert =
            db.prepare("INSERT INTO messages(storageId, messageId, envelope, seq, storedAt, state) "
                       "VALUES(?, ?, ?, ?, ?, ?)");
        for (const Raw& raw : raws) {
            insert.bindAll(storageId, raw.messageId, raw.text, raw.seq, 1767225600000 + raw.seq, "stored")
                .run();
            insert.reset();
        }
        transaction.commit();
        if (!authentic) {
            state.SkipWithError("an entry did not verify or open");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(baselineSyncPage)->Name("baseline/sync_page")->Unit(benchmark::kMicrosecond);

} // namespace
