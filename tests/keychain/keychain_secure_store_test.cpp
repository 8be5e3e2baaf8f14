/*
 * Tests KeychainSecureStore against the real system keychain through QtKeychain. Every kind of
 * secret name must round-trip, and values must keep all 256 byte values. Entries live under the
 * program's own service name, and a pending group key becomes the current one through LocalStore.
 * Without a secret service, every call must throw SecureStoreError and no file may appear under
 * HOME. runTask drives each store coroutine to completion.
 */
#include "services/keychain_secure_store.h"
#include "services/local_store.h"
#include "support/run_task.h"

#include "core/base64.h"

#include <QDirIterator>
#include <qt6keychain/keychain.h>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumaret {
namespace {

using test::runTask;

// Renders a read result so an absent entry compares as "<absent>" rather than as an empty value.
std::string text(const std::optional<SecretBytes>& value) {
    return value ? toText(value->view()) : std::string("<absent>");
}

TEST(KeychainSecureStore, RoundTripsEveryKindOfName) {
    KeychainSecureStore store;
    // A server URL and an identifier joined by a bar, so the derived names contain ':', '/' and
    // '|'.
    const std::string storageId = "https://relay.example.com|3f1c9a52-8d7e-4b1a-9c3d-2e5f6a7b8c9d";
    const std::string names[] = {
        secure_names::kIdentitySeed, secure_names::kConnectionSettings, groupKeyName(storageId, 0),
        groupKeyName(storageId, 3),  pendingGroupKeyName(storageId, 3),
    };
    // Each name must read as absent before its write, so the keychain must hold none of these
    // entries when the test starts.
    for (const std::string& name : names) {
        EXPECT_EQ(runTask(store.readText(name)), std::nullopt) << name;
        runTask(store.writeText(name, "value of " + name));
    }
    for (const std::string& name : names) {
        EXPECT_EQ(runTask(store.readText(name)), "value of " + name) << name;
    }
    // A second write to the same name replaces the value rather than adding one.
    runTask(store.writeText(names[0], "replaced"));
    EXPECT_EQ(runTask(store.readText(names[0])), "replaced");

    // Removing epoch 0's key must leave epoch 3's key of the same storage id untouched.
    runTask(store.remove(names[2]));
    EXPECT_EQ(text(runTask(store.read(names[2]))), "<absent>");
    EXPECT_EQ(runTask(store.readText(names[3])), "value of " + names[3]);
    // A second remove of the same name must not throw.
    runTask(store.remove(names[2])); // deleting an absent entry is no failure
}

TEST(KeychainSecureStore, BinaryValuesKeepEveryByte) {
    KeychainSecureStore store;
    Bytes value;
    // All byte values 0 to 255, including zero and bytes that are not valid UTF-8, must survive
    // the round trip.
    for (int i = 0; i < 256; ++i) {
        value.push_back(static_cast<std::uint8_t>(i));
    }
    runTask(store.write("binary", SecretBytes(value)));
    const auto back = runTask(store.read("binary"));
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), value);
}

TEST(KeychainSecureStore, EntriesBelongToTheProgramsAccount) {
    KeychainSecureStore store;
    runTask(store.writeText("account-check", "x"));
    // A job under another service name must not see the entry, while one under kAccount must read
    // the stored bytes. setAutoDelete(false) keeps these stack objects from being deleted once
    // they finish.
    QKeychain::ReadPasswordJob foreign(QStringLiteral("some.other.program"));
    foreign.setAutoDelete(false);
    foreign.setKey(QStringLiteral("account-check"));
    QKeychain::ReadPasswordJob own(QString::fromLatin1(KeychainSecureStore::kAccount));
    own.setAutoDelete(false);
    own.setKey(QStringLiteral("account-check"));
    // Each job is started and waited for in a local event loop until its finished signal.
    for (QKeychain::ReadPasswordJob* job : {&foreign, &own}) {
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job->start();
        loop.exec();
    }
    EXPECT_EQ(foreign.error(), QKeychain::EntryNotFound);
    EXPECT_EQ(own.error(), QKeychain::NoError);
    EXPECT_EQ(own.binaryData(), QByteArray("x"));
}

TEST(KeychainSecureStore, GroupKeysThroughTheLocalStore) {
    // The path is never used here, since only the secure store is exercised.
    LocalStore store(std::make_shared<KeychainSecureStore>(), "/nonexistent-unused");
    Group group;
    group.groupId = "g";
    group.server = "https://relay.example.com";
    group.keyEpoch = 2;
    // Saving the epoch-2 key as pending and then recovering it must make it the group key and
    // remove the pending entry.
    runTask(store.savePendingKey(group, SecretBytes(Bytes(32, 4))));
    runTask(store.recoverPendingKey(group));
    const auto key = runTask(store.groupKey(group));
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), Bytes(32, 4));
    const auto pending = runTask(store.secureStorage()->read(pendingGroupKeyName(group.storageId(), 2)));
    EXPECT_FALSE(pending);
}

// Run by the wrapper with no session bus: every call fails clearly (a failed read is never
// "absent") and nothing lands in a plain file instead.
TEST(KeychainSecureStore, FailsClearlyWithoutSecretService) {
    // The skip applies unless the wrapper sets this variable for its run without a session bus.
    if (std::getenv("LUMARET_EXPECT_NO_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "only meaningful without a session bus";
    }
    KeychainSecureStore store;
    // A task that completes counts as a failure of the test; otherwise the error message must
    // begin with the expected prefix, since rfind at position 0 tests the start.
    const auto expectFailure = [](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "no failure";
        } catch (const SecureStoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("系统密钥环", 0), 0u) << e.what();
        }
    };
    expectFailure(store.writeText(secure_names::kIdentitySeed, "secret seed"));
    expectFailure(store.read(secure_names::kIdentitySeed));
    expectFailure(store.remove(secure_names::kIdentitySeed));

    // Walks HOME recursively, hidden and system files included; the HOME this run uses must hold
    // no files at all.
    QDirIterator files(QString::fromLocal8Bit(qgetenv("HOME")), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    QStringList written;
    while (files.hasNext()) {
        written << files.next();
    }
    EXPECT_TRUE(written.isEmpty()) << written.join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace lumaret
