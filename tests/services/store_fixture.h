/*
 * Shared helpers for local store tests. They build groups, envelopes whose bytes vary with a fill
 * value, and the relay's message JSON. StoreTest opens a LocalStore on a fresh temporary folder
 * with an in-memory secure store before each test. It then reads the messages table directly
 * through SQLite to check what the store wrote.
 */
#pragma once

#include "services/local_store.h"
#include "support/memory_secure_store.h"

#include "core/base64.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace lumaret::test {

inline Group makeGroup(const std::string& groupId, const std::string& server = "https://relay.example.com") {
    Group group;
    group.groupId = groupId;
    group.server = server;
    group.name = "群 " + groupId;
    // Fixed filler bytes, base64-encoded, give well-formed fields whose content does not matter.
    group.ownerId = b64(Bytes(32, 1));
    group.createdAt = 1000;
    return group;
}

// A well-formed envelope; `fill` varies its bytes so two copies of one message can differ.
inline Envelope makeEnvelope(const Group& group, const std::string& messageId, std::uint8_t fill = 1,
                             std::int64_t keyEpoch = 0) {
    Envelope e;
    e.groupId = group.groupId;
    e.messageId = messageId;
    e.senderId = b64(Bytes(32, 3));
    // With the same fill, two envelopes are equal. A different fill changes nonce, ciphertext and
    // signature but keeps senderId and messageId.
    e.nonce = b64(Bytes(12, fill));
    e.ciphertext = b64(Bytes(40, fill));
    e.signature = b64(Bytes(64, fill));
    e.keyEpoch = keyEpoch;
    return e;
}

// The relay's message object: the envelope plus its sequence number and storage time.
inline Json relayCopy(const Envelope& envelope, std::int64_t seq, std::int64_t storedAt = 5000) {
    Json json = envelope.toJson();
    json["seq"] = seq;
    json["storedAt"] = storedAt;
    return json;
}

inline std::string envelopeText(const Envelope& envelope) {
    return compactJson(envelope.toJson());
}

struct StoreTest : ::testing::Test {
    QTemporaryDir folder;
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    std::unique_ptr<LocalStore> store;
    Group group = makeGroup("g-1");

    void SetUp() override {
        // A failed assertion in SetUp stops the test if the temporary folder could not be created.
        ASSERT_TRUE(folder.isValid());
        store = std::make_unique<LocalStore>(secure, folder.path().toStdString());
        store->open();
    }

    std::string path() const { return store->databasePath(); }

    // All rows of the group, the quarantined ones included, in insertion order.
    std::vector<MessageRow> allRows(const Group& g) {
        // A separate connection to the store's database file that bypasses LocalStore.
        SqliteDb db = SqliteDb::open(path());
        Statement select =
            db.prepare("SELECT storageId, messageId, envelope, seq, storedAt, state FROM messages "
                       "WHERE storageId=? ORDER BY rowid");
        select.bindAll(g.storageId());
        std::vector<MessageRow> rows;
        while (select.step()) {
            // seq and storedAt can be null in the table, hence optionalInteger.
            rows.push_back(MessageRow{select.text(0), select.text(1), select.text(2),
                                      select.optionalInteger(3), select.optionalInteger(4), select.text(5)});
        }
        return rows;
    }

    // Searches only the fixture's own group. It returns the first match in insertion order, or
    // nullopt if there is none.
    std::optional<MessageRow> row(const std::string& messageId) {
        for (auto& r : allRows(group)) {
            if (r.messageId == messageId) {
                return r;
            }
        }
        return std::nullopt;
    }
};

} // namespace lumaret::test
