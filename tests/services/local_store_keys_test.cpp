/*
 * Tests how LocalStore keeps group keys in the secure store rather than in the database. Each
 * key's entry name comes from the group's storage ID plus its key epoch, and the value is the
 * base64 text of the key bytes. A second entry, named by prefixing "pending:", holds a key that
 * recoverPendingKey promotes or drops and discardPendingKey drops. Errors from the secure store
 * reach the caller as they are.
 */
#include "store_fixture.h"

#include "support/run_task.h"

namespace lumaret {
namespace {

using test::StoreTest;

// A 32-byte key filled with one byte value, so a case can be described by a single number.
SecretBytes keyOf(std::uint8_t fill) {
    return SecretBytes(Bytes(32, fill));
}

// Maps an absent key to empty bytes, so optional results compare with one EXPECT_EQ.
Bytes bytesOf(const std::optional<SecretBytes>& key) {
    return key ? Bytes(key->view().begin(), key->view().end()) : Bytes();
}

// The name is "group-key:" plus the base64 of the storage ID. Epoch 0 keeps the bare name and any
// other epoch appends ":epoch:N". Without an explicit epoch the group's keyEpoch is used (3 gives
// ":epoch:3"), and an explicit 0 overrides it.
TEST(GroupKeyNames, EpochZeroHasTheBareName) {
    Group group = test::makeGroup("g-1");
    const std::string bare = "group-key:" + b64(asBytes(group.storageId()));
    EXPECT_EQ(LocalStore::_keyName(group), bare);
    group.keyEpoch = 3;
    EXPECT_EQ(LocalStore::_keyName(group), bare + ":epoch:3");
    EXPECT_EQ(LocalStore::_keyName(group, 0), bare);
    EXPECT_EQ(LocalStore::_keyName(group, 12), bare + ":epoch:12");
}

TEST_F(StoreTest, GroupKeysLiveInTheSecureStoreAsBase64) {
    // With keyEpoch 2, every call that omits the epoch works on the ":epoch:2" entry.
    group.keyEpoch = 2;
    EXPECT_EQ(test::runTask(store->groupKey(group)), std::nullopt);
    test::runTask(store->saveKey(group, keyOf(7)));
    // The entry holds the base64 of the 32 bytes of 7, read directly from the fake secure store.
    EXPECT_EQ(secure->text(LocalStore::_keyName(group)), b64(Bytes(32, 7)));
    EXPECT_EQ(bytesOf(test::runTask(store->groupKey(group))), Bytes(32, 7));
    // Another epoch is another entry.
    EXPECT_EQ(test::runTask(store->groupKey(group, 1)), std::nullopt);
    // Key calls need no open database.
    store->close();
    EXPECT_EQ(bytesOf(test::runTask(store->groupKey(group, 2))), Bytes(32, 7));
}

// In every case the pending entry is gone after recovery. It is copied to the stored name only
// when no stored key exists, so a stored key always wins over a pending one.
TEST_F(StoreTest, PendingKeyRecovery) {
    const std::string name = LocalStore::_keyName(group);
    const std::string pending = "pending:" + name;
    const struct {
        const char* name;
        std::optional<std::uint8_t> stored;
        std::optional<std::uint8_t> pending;
        std::optional<std::uint8_t> storedAfter;
    } cases[] = {
        {"pending only: promoted", std::nullopt, 5, 5},
        {"both: the stored key stays", 1, 5, 1},
        {"stored only: untouched", 1, std::nullopt, 1},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty secure store, so no entry leaks between cases.
        secure->entries.clear();
        if (c.stored) {
            test::runTask(store->saveKey(group, keyOf(*c.stored)));
        }
        if (c.pending) {
            test::runTask(store->savePendingKey(group, keyOf(*c.pending)));
            EXPECT_EQ(secure->text(pending), b64(Bytes(32, *c.pending))) << c.name;
        }
        test::runTask(store->recoverPendingKey(group));
        EXPECT_FALSE(secure->text(pending)) << c.name;
        const auto key = test::runTask(store->groupKey(group));
        EXPECT_EQ(key.has_value(), c.storedAfter.has_value()) << c.name;
        if (c.storedAfter) {
            EXPECT_EQ(bytesOf(key), Bytes(32, *c.storedAfter)) << c.name;
        }
    }

    // discardPendingKey removes the pending entry without promoting it.
    test::runTask(store->savePendingKey(group, keyOf(3)));
    test::runTask(store->discardPendingKey(group));
    EXPECT_FALSE(secure->text(pending));
}

TEST_F(StoreTest, SecureStoreFailuresReachTheCallerUnchanged) {
    const std::string name = LocalStore::_keyName(group);
    test::runTask(store->savePendingKey(group, keyOf(5)));

    // A failed read of the stored key is not taken for "absent": nothing is promoted or deleted.
    secure->failWith = "钥匙串不可用";
    // Restricts the failure to the stored key's entry, so the pending entry stays readable and the
    // test can check that it survived.
    secure->failingName = name;
    try {
        test::runTask(store->recoverPendingKey(group));
        ADD_FAILURE();
    } catch (const SecureStoreError& e) {
        EXPECT_STREQ(e.what(), "钥匙串不可用");
    }
    EXPECT_TRUE(secure->text("pending:" + name));
    // No stored entry was written: recovery stopped at the failed read instead of treating the key
    // as absent and promoting the pending one.
    EXPECT_FALSE(secure->text(name));

    // With the name cleared while failWith is still set, both reading and writing the stored key
    // fail.
    secure->failingName.clear();
    EXPECT_THROW(test::runTask(store->groupKey(group)), SecureStoreError);
    EXPECT_THROW(test::runTask(store->saveKey(group, keyOf(1))), SecureStoreError);
}

} // namespace
} // namespace lumaret
