// The controller's display reload of an open group of 5,000 stored messages after one new message
// arrived (every other row's payload already opened), against the store's plain load of the same
// rows; and its handling of one fetched sync page of 100 envelopes against raw OpenSSL checks and a
// plain insert of the same rows, in an empty group and in one with a long history.

#include "engine/chat_controller.h"

#include "open_group.h"

#include "services/sqlite_db.h"

#include "support/run_task.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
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
        ChatControllerProbe::openedPayloads(*g.controller) != static_cast<std::size_t>(g.storedRows)) {
        state.SkipWithError("warm-up reload did not open every row");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!ChatControllerProbe::forgetPayload(*g.controller, newest)) {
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
        Bytes publicKey;
        std::string signingText;
        Bytes signature;
        Bytes nonce;
        Bytes sealed;
        std::string aad;
        std::string messageId;
        std::string text;
        std::int64_t seq;
    };
    std::vector<Raw> raws;
    for (const Json& entry : g.relayPage(1)) {
        const Envelope envelope = Envelope::fromJson(entry);
        raws.push_back(Raw{unb64(g.other.publicKey), envelope.signingText(), unb64(envelope.signature),
                           unb64(envelope.nonce), unb64(envelope.ciphertext), envelope.aad(),
                           envelope.messageId, compactJson(envelope.toJson()),
                           entry.at("seq").get<std::int64_t>()});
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
            EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.publicKey.data(),
                                                        raw.publicKey.size());
            EVP_MD_CTX* verify = EVP_MD_CTX_new();
            authentic = authentic && EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(verify, raw.signature.data(), raw.signature.size(),
                                         reinterpret_cast<const unsigned char*>(raw.signingText.data()),
                                         raw.signingText.size()) == 1;
            EVP_MD_CTX_free(verify);
            EVP_PKEY_free(key);

            const std::size_t size = raw.sealed.size() - 16;
            plain.resize(size);
            EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
            int length = 0;
            int finalLength = 0;
            authentic = authentic &&
                        EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, g.key.view().data(),
                                           raw.nonce.data()) == 1 &&
                        EVP_DecryptUpdate(cipher, nullptr, &length,
                                          reinterpret_cast<const unsigned char*>(raw.aad.data()),
                                          static_cast<int>(raw.aad.size())) == 1 &&
                        EVP_DecryptUpdate(cipher, plain.data(), &length, raw.sealed.data(),
                                          static_cast<int>(size)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16,
                                            const_cast<unsigned char*>(raw.sealed.data() + size)) == 1 &&
                        EVP_DecryptFinal_ex(cipher, plain.data() + length, &finalLength) == 1;
            EVP_CIPHER_CTX_free(cipher);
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
