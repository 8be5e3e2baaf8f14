/*
 * Starts ChatController instances against a prepared installation (a keychain whose entries and
 * calls can be inspected, plus an optional database file) and checks what each start restores,
 * refuses and writes. Refusals are verified by snapshotting keychain entries and database bytes
 * before initialize and comparing them afterwards; connection refusals also check that configure
 * can then complete the start. One test forks a child that is killed inside a SQLite transaction
 * to leave a hot journal behind. The table-driven tests call resetInstallation between rows so
 * each row starts from an empty installation.
 */
#include "engine/controller_fixture.h"

#include "services/sqlite_db.h"

#include <QFileInfo>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// Notice texts compared after the fixed start-up failure prefix; the cases expect kIdentityRefused
// whenever prior data exists but no identity seed is stored.
constexpr const char* kIdentityRefused = "已有聊天记录或连接配置，但无法读取原来的设备密钥。请检查安全存储访"
                                         "问权限并重新打开应用；现有记录不会被新身份覆盖。";
constexpr const char* kEncryptionRefused =
    "无法读取原来的群加密私钥。请恢复安全存储访问权限；不会用新密钥覆盖身份。";
constexpr const char* kSettingsCorrupt = "已保存的连接配置损坏，请在设置中修复；现有身份和聊天记录已保留";

// Prior database contents prepare can create: None leaves no file, Empty opens the store and saves
// nothing, and each other kind adds one piece of prior state.
enum class Database { None, Empty, Group, AliasState, OldVersionWithMessage, FloorNotAMap };

// A fixed group on the given server, so a restored group can be recognised by its name.
Group sampleGroup(const std::string& server) {
    Group group;
    group.groupId = "3f1c9a52-8d7e-4b1a-9c3d-2e5f6a7b8c9d";
    group.server = server;
    group.name = "旧群";
    group.ownerId = "owner";
    group.createdAt = 1;
    return group;
}

class StartUp : public ControllerFixture {
protected:
    std::string databasePath() const { return directory.filePath(LocalStore::kDatabaseName).toStdString(); }

    // FloorNotAMap stores an array under the policy floor key, which the cases expect the start to
    // reject as corrupt local state.
    void prepare(Database kind) {
        if (kind == Database::None) {
            return;
        }
        if (kind == Database::OldVersionWithMessage) {
            // A schema-2 file as an older client left it: the start must not upgrade it when it refuses.
            SqliteDb db = SqliteDb::open(databasePath());
            // The tables are created through SqliteDb rather than LocalStore, so the file stays at
            // user version 2 with one pending message instead of being brought to the current
            // schema.
            db.exec(
                "CREATE TABLE messages(storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT "
                "NULL, seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId, "
                "messageId))");
            db.exec("CREATE TABLE groups(storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT "
                    "NULL, "
                    "name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL)");
            db.exec("INSERT INTO messages VALUES('s|g', 'm', '{}', NULL, NULL, 'pending')");
            db.setUserVersion(2);
            return;
        }
        // LocalStore::open creates the current schema; each kind then saves its one record.
        LocalStore local(keychain, directory.path().toStdString());
        local.open();
        if (kind == Database::Group) {
            local.saveGroup(sampleGroup(service.origin()));
        } else if (kind == Database::AliasState) {
            // The sealed value is an arbitrary string, so a start that has an identity seed fails
            // to open it.
            local.updateAliasState(std::nullopt, "sealed", "device");
        } else if (kind == Database::FloorNotAMap) {
            local.writeState(kPolicyFloorState, Json::array({8}));
        }
    }
};

// One start that must be refused: extra keychain entries, a database kind and the expected notice,
// where an empty text means only the prefix is checked.
struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> keychain;
    Database database;
    std::string message;
};

TEST_F(StartUp, EveryRefusalLeavesKeychainAndDatabaseUntouched) {
    // A fresh random 32-byte seed, base64-encoded, for rows that need a readable identity seed.
    const std::string seed = b64(CryptoService().randomBytes(32));
    const std::string settings = R"({"v":1,"server":"https://relay.example","code":""})";
    const std::vector<RefusalCase> cases = {
        {"chat data, no seed", {}, Database::Group, kIdentityRefused},
        {"old database with a message, no seed", {}, Database::OldVersionWithMessage, kIdentityRefused},
        {"temporary-ID state, no seed", {}, Database::AliasState, kIdentityRefused},
        {"migration marker, no seed",
         {{"alias-rotation-migrated-v1", "1"}},
         Database::Empty,
         kIdentityRefused},
        {"connection settings, no seed",
         {{"connection-settings-v1", settings}},
         Database::None,
         kIdentityRefused},
        {"legacy server, no seed", {{"server", "https://relay.example"}}, Database::None, kIdentityRefused},
        {"legacy access code, no seed", {{"registration-code", "abc"}}, Database::None, kIdentityRefused},
        {"enrolled encryption key without its seed",
         {{"identity-seed", seed},
          {"encryption-identity-enrolled-v1", "key"},
          {"connection-settings-v1", settings}},
         Database::OldVersionWithMessage,
         kEncryptionRefused},
        {"encryption seed of the wrong length",
         {{"identity-seed", seed},
          {"encryption-identity-x25519-v1", "AAAA"},
          {"connection-settings-v1", settings}},
         Database::OldVersionWithMessage,
         "密钥分发身份损坏"},
        {"temporary-ID state sealed by another identity",
         {{"identity-seed", seed}, {"connection-settings-v1", settings}},
         Database::AliasState,
         "临时ID计数无法解密，已保留原数据并停止发送"},
        {"identity seed of the wrong length", {{"identity-seed", "AAAA"}}, Database::Group, "身份密钥损坏"},
        {"unreadable identity seed", {{"identity-seed", "!!"}}, Database::None, ""},
        {"stored policy floor that is not a map",
         {{"identity-seed", seed}, {"connection-settings-v1", settings}},
         Database::FloorNotAMap,
         "本地状态数据损坏"},
        {"migration marker without the temporary-ID state",
         {{"identity-seed", seed}, {"alias-rotation-migrated-v1", "1"}, {"connection-settings-v1", settings}},
         Database::OldVersionWithMessage,
         "临时ID计数记录缺失，请恢复完整本机数据；为避免重复使用旧ID，已停止发送"},
    };
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty installation before its keychain entries and database are
        // written.
        resetInstallation();
        for (const auto& [name, value] : row.keychain) {
            keychain->setText(name, value);
        }
        prepare(row.database);
        // Snapshots are taken after preparation, so a refused start must leave both byte for byte
        // unchanged.
        const auto keychainBefore = keychain->entries;
        const QByteArray databaseBefore = fileBytes(databasePath());

        // A valid built-in default is given, so a refusal cannot come from a missing default
        // connection.
        auto refused = makeController(DefaultConnection(service.origin(), "built-in-code-0123456789"));
        int notifications = 0;
        QObject::connect(refused.get(), &ChatController::changed, [&] { ++notifications; });
        runTask(refused->initialize());

        ASSERT_TRUE(refused->notice.has_value());
        EXPECT_TRUE(refused->notice->starts_with("初始化失败：")) << *refused->notice;
        if (!row.message.empty()) {
            EXPECT_EQ(*refused->notice, "初始化失败：" + row.message);
        }
        EXPECT_FALSE(refused->initialized);
        EXPECT_FALSE(refused->api);
        // A refused start emits changed exactly once, and every keychain call it made was a read,
        // so nothing was written or deleted.
        EXPECT_EQ(notifications, 1);
        EXPECT_EQ(keychain->entries, keychainBefore);
        EXPECT_EQ(fileBytes(databasePath()), databaseBefore);
        for (const std::string& call : keychain->calls) {
            EXPECT_TRUE(call.starts_with("read:")) << call;
        }
        refused->dispose();
    }
}

// A start refused for its connection settings alone, with the defaults the controller is built
// with.
struct ConnectionRefusalCase {
    const char* name;
    std::map<std::string, std::string> keychain;
    DefaultConnection defaults;
    std::string message;
};

TEST_F(StartUp, RefusedConnectionSettingsWriteNothingUntilTheSettingsAreSaved) {
    const std::string seed = b64(CryptoService().randomBytes(32));
    // blank gives no default connection; builtIn pairs the service origin with the built-in code,
    // which the rows naming another server must refuse.
    const DefaultConnection blank("", "");
    const DefaultConnection builtIn(service.origin(), "built-in-code-0123456789");
    const std::string builtInElsewhere = "内置接入码仅用于默认服务；请填写这个服务自己的接入码";
    const std::vector<ConnectionRefusalCase> cases = {
        {"corrupt settings", {{"connection-settings-v1", "{v:1"}}, blank, kSettingsCorrupt},
        {"empty settings", {{"connection-settings-v1", ""}}, blank, kSettingsCorrupt},
        {"incomplete legacy settings",
         {{"registration-code", "old"}},
         blank,
         "本机连接配置不完整，请在设置中恢复原来的服务；不会自动切换默认服务"},
        {"invalid default connection",
         {},
         DefaultConnection("http://relay.example", "code"),
         "应用的默认服务配置无效，请在设置中填写有效的 HTTPS 服务地址"},
        {"saved settings pairing the built-in code with another server",
         {{"connection-settings-v1",
           R"({"v":1,"server":"https://other.example","code":"built-in-code-0123456789"})"}},
         builtIn,
         builtInElsewhere},
        {"legacy settings pairing the built-in code with another server",
         {{"server", "https://other.example"}, {"registration-code", "built-in-code-0123456789"}},
         builtIn,
         builtInElsewhere},
    };
    for (const ConnectionRefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        resetInstallation();
        // No encryption seed and no database yet: a start that went on would write both.
        keychain->setText("identity-seed", seed);
        for (const auto& [name, value] : row.keychain) {
            keychain->setText(name, value);
        }
        const auto keychainBefore = keychain->entries;

        auto started = makeController(row.defaults);
        runTask(started->initialize());
        EXPECT_EQ(started->notice, "初始化失败：" + row.message);
        EXPECT_TRUE(started->initialized) << "the settings screen must be able to repair the connection";
        EXPECT_FALSE(started->configured());
        EXPECT_FALSE(started->api);
        EXPECT_EQ(keychain->entries, keychainBefore);
        // The database file must still not exist.
        EXPECT_EQ(fileBytes(databasePath()), QByteArray("<absent>"));

        // Saving working settings completes the start: identities stored, database created.
        runTask(started->configure(service.origin(), ""));
        EXPECT_TRUE(started->configured());
        EXPECT_EQ(keychain->text("identity-seed"), seed);
        EXPECT_TRUE(keychain->text("encryption-identity-x25519-v1").has_value());
        EXPECT_NE(fileBytes(databasePath()), QByteArray("<absent>"));
        EXPECT_FALSE(started->displayName.empty());
        started->dispose();
        drainEvents();
    }
}

// A refused connection writes nothing, yet the settings screen still shows the temporary ID and
// takes a rotation choice; saving working settings then stores exactly what was shown and chosen.
TEST_F(StartUp, ARefusedConnectionStillShowsTheTemporaryIdAndKeepsItsRotationChoice) {
    // chosenLimit is the rotation limit picked while the connection is refused; the rows use 10,
    // 50 and 1.
    struct Row {
        const char* name;
        std::optional<AliasRotationState> stored; // sealed in the database before the start
        std::optional<std::string> legacyName;    // an older installation's chosen name
        std::int64_t chosenLimit;
    };
    const std::vector<Row> rows = {
        {"no temporary ID yet", std::nullopt, std::nullopt, 10},
        {"an older installation's name", std::nullopt, "临时·ABCDEF", 50},
        {"a stored state in use", AliasRotationState{"临时·XYZ234", 10, 3, 10}, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetInstallation();
        CryptoService crypto;
        const Bytes seed = crypto.randomBytes(32);
        const Identity own = crypto.identity(ByteView(seed));
        keychain->setText("identity-seed", b64(seed));
        // Corrupt settings force the connection refusal, so the start stops after restoring
        // identity and temporary ID.
        keychain->setText("connection-settings-v1", "{v:1");
        if (row.legacyName) {
            keychain->setText("display-name", *row.legacyName);
        }
        if (row.stored) {
            LocalStore local(keychain, directory.path().toStdString());
            local.open();
            local.updateAliasState(std::nullopt, crypto.sealAliasState(own, row.stored->toJson()),
                                   own.deviceId);
            // A stored state always comes with the migration marker set.
            keychain->setText("alias-rotation-migrated-v1", "1");
        }
        const auto keychainBefore = keychain->entries;
        const QByteArray databaseBefore = fileBytes(databasePath());

        auto started = makeController();
        runTask(started->initialize());
        ASSERT_EQ(started->notice, "初始化失败：" + std::string(kSettingsCorrupt));
        const std::string shown = started->displayName;
        // Whichever source the name came from, it must be a valid temporary ID.
        EXPECT_TRUE(TemporaryId::isValid(shown)) << "\"" << shown << "\"";
        ASSERT_TRUE(started->aliasRotation);
        if (row.stored) {
            EXPECT_EQ(*started->aliasRotation, *row.stored);
        }
        if (row.legacyName) {
            EXPECT_EQ(shown, *row.legacyName);
        }

        // An unsupported limit of 20 fails with FormatError before the chosen limit is applied.
        auto unsupported = runFailure<FormatError>(started->setAliasRotationLimit(20));
        ASSERT_TRUE(unsupported);
        EXPECT_EQ(unsupported->message(), "仅支持每1、10或50条更换临时ID");
        // The choice changes only the in-memory aliasRotation: alias and displayName stay as
        // shown, and keychain and database bytes are unchanged.
        runTask(started->setAliasRotationLimit(row.chosenLimit));
        ASSERT_TRUE(started->aliasRotation);
        const AliasRotationState chosen = *started->aliasRotation;
        EXPECT_EQ(chosen.limit, row.chosenLimit);
        EXPECT_EQ(chosen.alias, shown);
        EXPECT_EQ(started->displayName, shown);
        EXPECT_EQ(keychain->entries, keychainBefore) << "the choice waits in memory";
        EXPECT_EQ(fileBytes(databasePath()), databaseBefore);

        // Saving settings seals the chosen state with the own identity; opening it with
        // crypto.openAliasState must give back exactly chosen, and the legacy display-name entry
        // is removed.
        runTask(started->configure(service.origin(), ""));
        ASSERT_TRUE(started->configured());
        EXPECT_EQ(started->displayName, shown);
        const std::optional<std::string> sealed = started->store->readAliasState();
        ASSERT_TRUE(sealed);
        EXPECT_EQ(AliasRotationState::fromJson(crypto.openAliasState(own, *sealed)), chosen);
        EXPECT_EQ(keychain->text("alias-rotation-migrated-v1"), "1");
        EXPECT_FALSE(keychain->text("display-name").has_value());
        started->dispose();
        drainEvents();
    }
}

TEST_F(StartUp, AStartAfterACrashInsideACommitGetsTheLastCommittedStateBack) {
    // seedInstallation plus one saved sample group gives a single committed group for the child to
    // try to delete.
    seedInstallation();
    {
        LocalStore local(keychain, directory.path().toStdString());
        local.open();
        local.saveGroup(sampleGroup(service.origin()));
    }
    // Another run is killed inside a transaction after SQLite synced its journal and began
    // writing pages into the database file (a one-page cache makes it spill).
    const std::string path = databasePath();
    // The child uses only the SQLite C API and leaves through _exit or SIGKILL, so it runs none of
    // the parent's destructors or test teardown.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ::_exit(2);
        }
        // With cache_size=1, the 500 inserts of 2000 random bytes cannot all stay in memory, so
        // SQLite writes changed pages into the database file before the transaction commits.
        sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; DELETE FROM groups; CREATE TABLE filler(x);", nullptr,
                     nullptr, nullptr);
        for (int i = 0; i < 500; ++i) {
            sqlite3_exec(db, "INSERT INTO filler VALUES(randomblob(2000))", nullptr, nullptr, nullptr);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    // The child must have died by SIGKILL; exit status 2 would mean the open failed, and 3 that
    // the kill did not end it.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // A leftover -journal file is the hot rollback journal that the next opener must roll back.
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(path + "-journal"))) << "no hot journal was left";

    // Two starts: the first must recover from the hot journal, and the second checks that the
    // recovered state persisted.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        auto started = makeController();
        runTask(started->initialize());
        EXPECT_FALSE(started->notice && started->notice->starts_with("初始化失败")) << *started->notice;
        EXPECT_TRUE(started->initialized);
        ASSERT_EQ(started->groups.size(), 1u) << "the committed group came back";
        EXPECT_EQ(started->groups.front().name, "旧群");
        started->dispose();
        drainEvents();
    }
}

TEST_F(StartUp, KeychainFailureIsReportedAsStorageTrouble) {
    // Every keychain operation fails; the start must report storage trouble and write no entry.
    keychain->failWith = "no keyring";
    controller = makeController();
    runTask(controller->initialize());
    EXPECT_EQ(controller->notice, "初始化失败：网络或本机存储暂时不可用，请稍后重试");
    EXPECT_TRUE(keychain->entries.empty());
}

TEST_F(StartUp, FreshInstallationWritesIdentitiesAndTheDefaultSettings) {
    // The spaces around the default code are trimmed before it is stored in the settings JSON and
    // used as registrationCode.
    controller = makeController(DefaultConnection(service.origin(), "  built-in-code-0123456789 "));
    runTask(controller->initialize());
    ASSERT_FALSE(controller->notice.has_value()) << *controller->notice;
    EXPECT_TRUE(controller->initialized);
    EXPECT_TRUE(controller->configured());
    EXPECT_EQ(keychain->text("connection-settings-v1"),
              R"({"v":1,"server":")" + service.origin() + R"(","code":"built-in-code-0123456789"})");
    EXPECT_EQ(keychain->text("identity-seed"), b64(controller->identity->seed.view()));
    ASSERT_TRUE(controller->encryptionIdentity);
    EXPECT_EQ(keychain->text("encryption-identity-x25519-v1"),
              b64(controller->encryptionIdentity->seed.view()));
    EXPECT_EQ(keychain->text("alias-rotation-migrated-v1"), "1");
    EXPECT_TRUE(TemporaryId::isValid(controller->displayName));
    EXPECT_EQ(controller->registrationCode, "built-in-code-0123456789");
    ASSERT_TRUE(controller->api);
    // The enrolled marker is checked only after waiting for the controller to come online.
    EXPECT_TRUE(waitUntil([&] { return controller->online; }, 10000)) << "the reconnect loop starts";
    EXPECT_EQ(keychain->text("encryption-identity-enrolled-v1"),
              controller->encryptionIdentity->encryptionPublicKey);
}

// A second controller over the same keychain and database must come back with the first start's
// deviceId and temporary ID, and with no notice.
TEST_F(StartUp, SecondStartReusesTheStoredIdentity) {
    controller = makeController(DefaultConnection(service.origin(), "built-in-code-0123456789"));
    runTask(controller->initialize());
    const std::string deviceId = controller->identity->deviceId;
    const std::string alias = controller->displayName;
    controller->dispose();
    controller = makeController(DefaultConnection(service.origin(), "built-in-code-0123456789"));
    runTask(controller->initialize());
    EXPECT_FALSE(controller->notice.has_value());
    EXPECT_EQ(controller->identity->deviceId, deviceId);
    EXPECT_EQ(controller->displayName, alias);
}

// One start's inputs and expected outcome; settingsAfter, when set, is the exact
// connection-settings-v1 text expected afterwards.
struct ConnectionCase {
    const char* name;
    std::map<std::string, std::string> keychain;
    bool chatData;
    DefaultConnection defaults;
    std::string notice; // "" = no notice
    std::string server; // expected server ("" = none)
    std::string code;
    bool legacyRead; // the legacy entries were consulted
    std::optional<std::string> settingsAfter;
};

TEST_F(StartUp, ConnectionSettingsAreRestoredOrRefused) {
    const std::string seed = b64(CryptoService().randomBytes(32));
    const DefaultConnection blank("", "");
    const auto settings = [](const std::string& text) {
        return std::map<std::string, std::string>{{"connection-settings-v1", text}};
    };
    const std::vector<ConnectionCase> cases = {
        {"saved settings", settings(R"({"v":1,"server":"HTTPS://Relay.Example:443","code":" c "})"), false,
         blank, "", "https://relay.example", " c ", false, std::nullopt},
        {"version 2", settings(R"({"v":2,"server":"https://relay.example","code":""})"), false, blank,
         kSettingsCorrupt, "", "", false, std::nullopt},
        {"version as a fraction", settings(R"({"v":1.0,"server":"https://relay.example","code":""})"), false,
         blank, kSettingsCorrupt, "", "", false, std::nullopt},
        {"line feed in the code", settings(R"({"v":1,"server":"https://relay.example","code":"a\nb"})"),
         false, blank, kSettingsCorrupt, "", "", false, std::nullopt},
        {"plain address", settings(R"({"v":1,"server":"http://relay.example","code":""})"), false, blank,
         kSettingsCorrupt, "", "", false, std::nullopt},
        {"blank server", settings(R"({"v":1,"server":"  ","code":""})"), false, blank, kSettingsCorrupt, "",
         "", false, std::nullopt},
        {"not JSON", settings("{v:1"), false, blank, kSettingsCorrupt, "", "", false, std::nullopt},
        {"code missing", settings(R"({"v":1,"server":"https://relay.example"})"), false, blank,
         kSettingsCorrupt, "", "", false, std::nullopt},
        {"legacy pair",
         {{"server", "https://Relay.Example"}, {"registration-code", "old"}},
         true,
         blank,
         "",
         "https://relay.example",
         "old",
         true,
         std::nullopt},
        {"legacy code only",
         {{"registration-code", "old"}},
         false,
         blank,
         "本机连接配置不完整，请在设置中恢复原来的服务；不会自动切换默认服务",
         "",
         "",
         true,
         std::nullopt},
        {"legacy server that does not normalise",
         {{"server", "ftp://relay.example"}},
         false,
         blank,
         "",
         "",
         "",
         true,
         std::nullopt},
        {"chat data without settings",
         {},
         true,
         DefaultConnection("https://relay.example", "code"),
         "已有聊天记录但缺少服务配置，请在设置中恢复原来的服务；现有数据已保留",
         "",
         "",
         true,
         std::nullopt},
        {"blank default code",
         {},
         false,
         DefaultConnection("https://relay.example", " "),
         "",
         "",
         "",
         true,
         std::nullopt},
        {"default that does not normalise",
         {},
         false,
         DefaultConnection("http://relay.example", "code"),
         "应用的默认服务配置无效，请在设置中填写有效的 HTTPS 服务地址",
         "",
         "",
         true,
         std::nullopt},
        {"default connection",
         {},
         false,
         DefaultConnection("https://Relay.Example", " code "),
         "",
         "https://relay.example",
         "code",
         true,
         R"({"v":1,"server":"https://relay.example","code":"code"})"},
    };
    for (const ConnectionCase& row : cases) {
        SCOPED_TRACE(row.name);
        resetInstallation();
        // Every row has a readable identity seed, so only the connection entries and defaults
        // decide the outcome.
        keychain->setText("identity-seed", seed);
        for (const auto& [name, value] : row.keychain) {
            keychain->setText(name, value);
        }
        if (row.chatData) {
            prepare(Database::Group);
        }
        auto started = makeController(row.defaults);
        runTask(started->initialize());
        // A configured client may already report its own connection state; only start-up failures count.
        if (row.notice.empty() && std::string(row.name) != "legacy server that does not normalise") {
            EXPECT_FALSE(started->notice && started->notice->starts_with("初始化失败")) << *started->notice;
        } else if (!row.notice.empty()) {
            EXPECT_EQ(started->notice, "初始化失败：" + row.notice);
        } else {
            EXPECT_TRUE(started->notice && started->notice->starts_with("初始化失败："))
                << "its own format error";
        }
        EXPECT_TRUE(started->initialized) << "identity and temporary ID were restored before the settings";
        EXPECT_EQ(started->server, row.server);
        EXPECT_EQ(started->registrationCode, row.code);
        EXPECT_EQ(started->configured(), !row.server.empty());
        EXPECT_EQ(bool(started->api), !row.server.empty());
        // Legacy entries count as consulted when a read of the server key appears among the
        // keychain calls; rows with saved settings expect none.
        const bool legacyRead =
            std::find(keychain->calls.begin(), keychain->calls.end(), "read:server") != keychain->calls.end();
        EXPECT_EQ(legacyRead, row.legacyRead);
        // Only the default-connection row writes settings; rows that had no settings entry must
        // still have none.
        if (row.settingsAfter) {
            EXPECT_EQ(keychain->text("connection-settings-v1"), row.settingsAfter);
        } else if (!row.keychain.contains("connection-settings-v1")) {
            EXPECT_FALSE(keychain->text("connection-settings-v1"))
                << "legacy or failed settings are never written";
        }
        started->dispose();
        drainEvents();
    }
}

TEST_F(StartUp, ConfigureStoresSettingsAndRefusesTheBuiltInCodeElsewhere) {
    keychain->setText("identity-seed", b64(CryptoService().randomBytes(32)));
    const std::string builtIn = "built-in-code-0123456789";
    controller = makeController(DefaultConnection(service.origin(), builtIn));
    runTask(controller->initialize());
    ASSERT_TRUE(controller->configured());
    const std::int64_t generation = ChatControllerProbe::connectionGeneration(*controller);

    // The built-in code is refused for another server before anything changes: server and
    // connection generation stay the same.
    auto refused = runFailure<FormatError>(controller->configure("https://other.example", builtIn));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "内置接入码仅用于默认服务；请填写这个服务自己的接入码");
    EXPECT_EQ(controller->server, service.origin());
    EXPECT_EQ(ChatControllerProbe::connectionGeneration(*controller), generation) << "nothing was changed";

    // A malformed address is refused as a FormatError too.
    auto wrongAddress = runFailure<FormatError>(controller->configure("relay.example:abc", ""));
    ASSERT_TRUE(wrongAddress);

    std::shared_ptr<ApiClient> previous = controller->api;
    // With the default server, an empty code resolves to the built-in code; the settings are
    // stored, a new ApiClient replaces the previous one, and the old client is closed.
    run(controller->configure(service.origin(), ""));
    EXPECT_EQ(keychain->text("connection-settings-v1"),
              R"({"v":1,"server":")" + service.origin() + R"(","code":")" + builtIn + R"("})");
    EXPECT_EQ(controller->registrationCode, builtIn);
    EXPECT_NE(controller->api, previous);
    EXPECT_TRUE(previous->isClosed());
    EXPECT_TRUE(controller->online);
}

TEST_F(StartUp, AConfigureRunCoversTheTimeItsServiceIsNotJudgedYet) {
    keychain->setText("identity-seed", b64(CryptoService().randomBytes(32)));
    controller = makeController(DefaultConnection("", ""));
    runTask(controller->initialize());
    ASSERT_FALSE(controller->configured()); // a first run

    // The screens hide the participation gate only while a run is visible; a notification that
    // shows a configured installation without a verdict outside a run would bring the gate up
    // and discard the page that waits for the save.
    int unjudgedOutsideARun = 0;
    int notificationsInARun = 0;
    // The controller is the receiver context, so Qt drops the connection when it is destroyed; the
    // lambda counts notifications during the run, and any that show a configured installation
    // without participation allowed outside one.
    QObject::connect(controller.get(), &ChatController::changed, controller.get(), [&] {
        notificationsInARun += controller->configuring() ? 1 : 0;
        if (controller->configured() && !controller->participationAllowed() && !controller->configuring()) {
            ++unjudgedOutsideARun;
        }
    });
    run(controller->configure(service.origin(), ""));
    EXPECT_GT(notificationsInARun, 0);
    EXPECT_EQ(unjudgedOutsideARun, 0);
    EXPECT_FALSE(controller->configuring());
    EXPECT_TRUE(controller->participationAllowed());
}

// friendly maps each failure kind to a text: FormatError, UpgradeRequiredException and an
// ApiException with an unlisted code keep their own message; timeouts and the media_storage_full,
// media_not_found and rate_limited codes get fixed texts; and StateError, ConnectionChanged and
// any other exception share the storage-trouble text.
TEST(Friendly, EveryKindOfFailureHasItsText) {
    struct Row {
        std::exception_ptr failure;
        std::string text;
    };
    const std::vector<Row> rows = {
        {std::make_exception_ptr(FormatError("格式错")), "格式错"},
        {std::make_exception_ptr(TimeoutError("操作超时")), "连接超时，消息已保存在本机，联网后会重试"},
        {std::make_exception_ptr(StateError("x")), "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(ChatController::ConnectionChanged()),
         "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(std::runtime_error("boom")), "网络或本机存储暂时不可用，请稍后重试"},
        {std::make_exception_ptr(ApiException("满了", "media_storage_full", 507)),
         "群语音存储空间已满，文字仍可发送"},
        {std::make_exception_ptr(ApiException("没了", "media_not_found", 404)), "语音已过期或暂时不可用"},
        {std::make_exception_ptr(ApiException("慢点", "rate_limited", 429)), "请求过于频繁，稍后会自动重试"},
        {std::make_exception_ptr(ApiException("服务自己的话", "forbidden", 403)), "服务自己的话"},
        {std::make_exception_ptr(UpgradeRequiredException("请更新", std::nullopt, false)), "请更新"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ChatController::friendly(row.failure), row.text);
    }
}

TEST_F(StartUp, SmallOperationsNotifyAsTheScreensExpect) {
    controller = makeController(DefaultConnection("https://Relay.Example", ""));
    // suggestedServer normalises an HTTPS default and returns an address that does not normalise,
    // such as relay, unchanged.
    EXPECT_EQ(controller->suggestedServer(), "https://relay.example");
    EXPECT_EQ(makeController(DefaultConnection("relay", ""))->suggestedServer(), "relay");
    EXPECT_FALSE(controller->configured());

    int notifications = 0;
    ChatController::Changes lastKinds;
    QObject::connect(controller.get(), &ChatController::changed, [&](ChatController::Changes kinds) {
        ++notifications;
        lastKinds = kinds;
    });
    // clearError on a set notice clears it with one notification.
    controller->notice = "x";
    acceptDirectWrites();
    controller->clearError();
    EXPECT_FALSE(controller->notice);
    EXPECT_EQ(notifications, 1);

    controller->pendingNotificationGroupId = "g";
    acceptDirectWrites();
    // Consuming another group's notification is a no-op; consuming g clears it and notifies with
    // only the Groups change.
    controller->consumeNotification("other");
    EXPECT_EQ(controller->pendingNotificationGroupId, "g");
    EXPECT_EQ(notifications, 1) << "consuming another group's notification changed nothing";
    controller->consumeNotification("g");
    EXPECT_FALSE(controller->pendingNotificationGroupId);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(lastKinds, ChatController::Changes(ChatController::Change::Groups));

    // A push hint for g2 records it as pending and unseen, with one more notification.
    run(controller->handlePushHint("g2", true));
    EXPECT_EQ(controller->pendingNotificationGroupId, "g2");
    EXPECT_TRUE(controller->unseenGroupIds.contains("g2"));
    EXPECT_EQ(notifications, 3);
}

} // namespace
