/*
 * Times LocalStore ingesting pages of 100 relay envelopes, against the same inserts made straight
 * through sqlite3 with one prepared statement, and times reading 10,000 stored rows back.
 * relayMessage builds envelopes from fixed filler bytes, so the rows differ only in message id,
 * seq and storedAt. OpenStore gives a benchmark a fresh temporary database with the group saved
 * before any page is ingested.
 */
#include "services/local_store.h"

#include "core/base64.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>

namespace {

using namespace lumaret;

// Each timed loop multiplies its iteration count by this number to report items processed.
constexpr int kIngestPage = 100;

Group benchGroup() {
    Group group;
    group.groupId = "3f1c9a52-8d7e-4b1a-9c3d-2e5f6a7b8c9d";
    group.server = "https://relay.example.com";
    group.name = "bench";
    group.ownerId = b64(Bytes(32, 1));
    group.createdAt = 1;
    return group;
}

// One relay message object: a v2 envelope with about 300 characters of ciphertext.
Json relayMessage(const Group& group, std::int64_t seq) {
    // Each field is filled with one repeated byte. The 240 ciphertext bytes encode to 320 base64
    // characters.
    Envelope e;
    e.groupId = group.groupId;
    e.messageId = "message-" + std::to_string(seq);
    e.senderId = b64(Bytes(32, 3));
    e.nonce = b64(Bytes(12, 4));
    e.ciphertext = b64(Bytes(240, 5));
    e.signature = b64(Bytes(64, 6));
    e.keyEpoch = 2;
    Json json = e.toJson();
    json["seq"] = seq;
    // The stored time is a fixed base plus seq, so seq 7 gives 1767225600007.
    json["storedAt"] = 1767225600000 + seq;
    return json;
}

struct OpenStore {
    QTemporaryDir folder;
    Group group = benchGroup();
    // Members are built in declaration order, so `folder` already exists when its path reaches the
    // store.
    LocalStore store{std::shared_ptr<SecureStore>(), folder.path().toStdString()};

    OpenStore() {
        store.open();
        store.saveGroup(group);
    }
};

// One page of 100 verified envelopes written with its cursor in one transaction.
void ingestPage(benchmark::State& state) {
    OpenStore s;
    std::vector<Json> page;
    std::int64_t next = 1;
    for (auto _ : state) {
        // Building the page happens outside the timing, so only ingestPage is measured.
        state.PauseTiming();
        page.clear();
        // `next` keeps growing across iterations, so the first page holds seq 1 to 100 and the
        // second 101 to 200. The cursor passed as `next - 1` is the page's last seq.
        for (int i = 0; i < kIngestPage; ++i) {
            page.push_back(relayMessage(s.group, next++));
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(s.store.ingestPage(s.group, page, next - 1, {}, {}));
    }
    state.SetItemsProcessed(state.iterations() * kIngestPage);
}
BENCHMARK(ingestPage)->Name("store/ingest_page")->Unit(benchmark::kMicrosecond);

// The same 100 rows inserted into the same schema with one prepared statement in one
// transaction, and nothing else.
void baselineInsert100(benchmark::State& state) {
    QTemporaryDir folder;
    const Group group = benchGroup();
    const std::string storageId = group.storageId();
    {
        SqliteDb db = SqliteDb::open(folder.filePath("baseline.db").toStdString());
        LocalStore::createSchema(db);
    }
    sqlite3* db = nullptr;
    sqlite3_open(folder.filePath("baseline.db").toUtf8().constData(), &db);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(storageId, messageId, envelope, seq, storedAt, state) "
                       "VALUES(?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    struct Row {
        std::string messageId;
        std::string envelope;
        std::int64_t seq;
        std::int64_t storedAt;
    };
    std::vector<Row> rows;
    std::int64_t next = 1;
    for (auto _ : state) {
        state.PauseTiming();
        rows.clear();
        for (int i = 0; i < kIngestPage; ++i) {
            const Json message = relayMessage(group, next++);
            // Rows, including their serialized envelope text, are prepared while timing is paused,
            // so the timed part is only binding, stepping and the transaction.
            rows.push_back(Row{message["messageId"], compactJson(Envelope::fromJson(message).toJson()),
                               message["seq"], message["storedAt"]});
        }
        state.ResumeTiming();
        // All 100 inserts share one transaction, as the store writes a page in one.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const Row& row : rows) {
            // SQLITE_TRANSIENT makes SQLite copy each bound text. The constant state string is
            // bound as static.
            sqlite3_bind_text(insert, 1, storageId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, row.messageId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, row.envelope.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 4, row.seq);
            sqlite3_bind_int64(insert, 5, row.storedAt);
            sqlite3_bind_text(insert, 6, "stored", -1, SQLITE_STATIC);
            // A failed step marks the benchmark as errored, but the loop goes on and the commit
            // still runs.
            if (sqlite3_step(insert) != SQLITE_DONE) {
                state.SkipWithError(sqlite3_errmsg(db));
            }
            // The reset lets the same statement run for the next row, whose values overwrite these
            // bindings.
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kIngestPage);
}
BENCHMARK(baselineInsert100)->Name("baseline/sqlite_insert_100")->Unit(benchmark::kMicrosecond);

// Reading 10,000 stored rows in display order.
void loadMessages10000(benchmark::State& state) {
    OpenStore s;
    std::vector<Json> page;
    // seq advances in the inner loop: 100 pages of 100 rows cover seq 1 to 10,000. After the first
    // page, `seq - 1` is 100, that page's last seq.
    for (std::int64_t seq = 1; seq <= 10000;) {
        page.clear();
        for (int i = 0; i < kIngestPage; ++i, ++seq) {
            page.push_back(relayMessage(s.group, seq));
        }
        s.store.ingestPage(s.group, page, seq - 1, {}, {});
    }
    for (auto _ : state) {
        auto rows = s.store.messages(s.group);
        // A short read would time less work, so it is flagged rather than reported.
        if (rows.size() != 10000) {
            state.SkipWithError("wrong row count");
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(loadMessages10000)->Name("store/load_messages_10000")->Unit(benchmark::kMillisecond);

} // namespace
