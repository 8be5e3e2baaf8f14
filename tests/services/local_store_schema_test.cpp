/*
 * Tests how LocalStore opens its SQLite file and brings its schema to version 3 (user_version). A
 * new file gets the full tables and three indexes. Version-1 and version-2 files are upgraded in
 * place, keeping their rows and filling defaults for the new columns, and a version-3 file without
 * the quarantine index gets the index with no version change. A failed upgrade leaves the file as
 * it was, a newer version is refused without writing, and a file that is not a database fails. The
 * second part checks that the folder, the file and its journal are readable by the owner only.
 */
#include "services/local_store.h"
#include "support/memory_secure_store.h"

#include "core/errors.h"
#include "services/sqlite_db.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaret {
namespace {

// Statements of the first schema, as that version created its file.
constexpr const char* kVersion1Schema[] = {
    "CREATE TABLE groups(storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT NULL, "
    "name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, "
    "lastSeq INTEGER NOT NULL DEFAULT 0, cursor INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE messages(storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, "
    "seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId, messageId))",
    "CREATE UNIQUE INDEX message_sequence ON messages(storageId, seq) WHERE seq IS NOT NULL",
    "CREATE TABLE invitations(storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER NOT NULL, "
    "PRIMARY KEY(storageId, inviteId))",
    "CREATE TABLE members(storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL, "
    "displayName TEXT NOT NULL, PRIMARY KEY(storageId, deviceId))",
    "INSERT INTO groups(storageId, groupId, server, name, ownerId, createdAt, lastSeq, cursor) "
    "VALUES('https://relay.example.com|g-1', 'g-1', 'https://relay.example.com', '旧群', 'owner', 10, 8, 6)",
    "INSERT INTO members(storageId, deviceId, publicKey, displayName) "
    "VALUES('https://relay.example.com|g-1', 'dev', 'pk', '临时·AAAAAA')",
    "INSERT INTO messages(storageId, messageId, envelope, seq, storedAt, state) "
    "VALUES('https://relay.example.com|g-1', 'm1', '{}', 6, 100, 'stored')",
    "PRAGMA user_version = 1",
};

// The second schema added the state table.
constexpr const char* kVersion2Additions[] = {
    "CREATE TABLE local_state(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "INSERT INTO local_state(name, value) VALUES('client-policy-floor-v2', '{\"minClientBuild\":5}')",
    "PRAGMA user_version = 2",
};

// Members initialise in declaration order, so the temporary folder exists before path and store
// are built from it. The store opens nothing until a test calls open, which leaves the test free
// to build the file first with direct SQL.
struct SchemaTest : ::testing::Test {
    QTemporaryDir folder;
    std::string path = folder.filePath(LocalStore::kDatabaseName).toStdString();
    LocalStore store{std::make_shared<test::MemorySecureStore>(), folder.path().toStdString()};
    // Matches the server and groupId of the version-1 seed row, so store lookups find that row.
    Group group = [] {
        Group g;
        g.groupId = "g-1";
        g.server = "https://relay.example.com";
        return g;
    }();

    // Runs raw statements on a separate connection to the store's file, to shape it before the
    // store opens it.
    void build(std::initializer_list<const char*> statements) {
        SqliteDb db = SqliteDb::open(path);
        for (const char* statement : statements) {
            db.exec(statement);
        }
    }
    void buildVersion1() {
        SqliteDb db = SqliteDb::open(path);
        for (const char* statement : kVersion1Schema) {
            db.exec(statement);
        }
    }
    // Applies the version-2 additions on top of a full version-1 file, as an upgraded file of that
    // version would look.
    void buildVersion2() {
        buildVersion1();
        SqliteDb db = SqliteDb::open(path);
        for (const char* statement : kVersion2Additions) {
            db.exec(statement);
        }
    }

    // Lists a table's columns in table order through its own connection, independent of the store.
    std::vector<std::string> columns(const char* table) {
        SqliteDb db = SqliteDb::open(path);
        // table_info takes the table as an argument of the pragma function, which binds.
        Statement info = db.prepare("SELECT name FROM pragma_table_info(?)");
        info.bindAll(table);
        std::vector<std::string> names;
        while (info.step()) {
            names.push_back(info.text(0));
        }
        return names;
    }
    // Reads user_version straight from the file to see what the upgrade wrote.
    int version() { return SqliteDb::open(path).userVersion(); }
    std::vector<std::string> indexes() {
        SqliteDb db = SqliteDb::open(path);
        // "sql IS NOT NULL" leaves out SQLite's automatic primary-key indexes, and ORDER BY makes
        // the list comparable with kIndexes.
        Statement list = db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                                    "ORDER BY name");
        std::vector<std::string> names;
        while (list.step()) {
            names.push_back(list.text(0));
        }
        return names;
    }
    // Whole file contents, used to prove that a refused open wrote nothing.
    QByteArray fileBytes() {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

// The eight version-1 columns followed by the four the upgrade appends, in the order ALTER TABLE
// adds them.
const std::vector<std::string> kGroupColumns = {
    "storageId", "groupId",  "server",          "name",         "ownerId",       "createdAt", "lastSeq",
    "cursor",    "keyEpoch", "protocolVersion", "privacyEpoch", "minClientBuild"};
const std::vector<std::string> kIndexes = {"message_quarantine", "message_sequence", "message_unsequenced"};
// Four version-1 columns plus five added ones, the nine of the test's name.
const std::vector<std::string> kMemberColumns = {
    "storageId",   "deviceId",        "publicKey",    "displayName",    "encryptionPublicKey",
    "clientBuild", "protocolVersion", "privacyEpoch", "grantedKeyEpoch"};

TEST_F(SchemaTest, NewFileGetsVersion3) {
    store.open();
    store.close();
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(indexes(), kIndexes);
    EXPECT_EQ(columns("groups"), kGroupColumns);
    EXPECT_EQ(columns("members"), kMemberColumns);
    EXPECT_EQ(columns("messages"),
              (std::vector<std::string>{"storageId", "messageId", "envelope", "seq", "storedAt", "state"}));
    EXPECT_EQ(columns("invitations"), (std::vector<std::string>{"storageId", "inviteId", "expiresAt"}));
    EXPECT_EQ(columns("local_state"), (std::vector<std::string>{"name", "value"}));
}

// The sequence index is partial: any number of rows may have a NULL seq, but a second row with seq
// 4 under the same storageId breaks uniqueness.
TEST_F(SchemaTest, SequenceIndexIsUniqueOnlyForSequencedRows) {
    store.open();
    // Inserts through a separate connection; std::nullopt binds as NULL.
    const auto insert = [&](const char* id, std::optional<std::int64_t> seq) {
        SqliteDb db = SqliteDb::open(path);
        db.prepare(
              "INSERT INTO messages(storageId, messageId, envelope, seq, state) VALUES('s', ?, '{}', ?, 'p')")
            .bindAll(std::string(id), seq)
            .run();
    };
    insert("a", std::nullopt);
    insert("b", std::nullopt);
    insert("c", 4);
    EXPECT_THROW(insert("d", 4), DatabaseError);
}

// The upgraded seed group reads back with keyEpoch 0, protocolVersion 1, privacyEpoch 1 and
// minClientBuild 0, and its cursor keeps the stored 6. The member's encryption key is null, the
// new state table exists but is empty, and it accepts a write.
TEST_F(SchemaTest, Version1FileGetsTheStateTableAndAllNineColumns) {
    buildVersion1();
    store.open();
    EXPECT_EQ(columns("groups"), kGroupColumns);
    EXPECT_EQ(columns("members"), kMemberColumns);
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(indexes(), kIndexes);

    const auto groups = store.groups(group.server);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "旧群");
    EXPECT_EQ(groups[0].keyEpoch, 0);
    EXPECT_EQ(groups[0].protocolVersion, 1);
    EXPECT_EQ(groups[0].privacyEpoch, 1);
    EXPECT_EQ(groups[0].minClientBuild, 0);
    EXPECT_EQ(store.cursor(group), 6);
    const auto members = store.members(group);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].encryptionPublicKey, std::nullopt);
    EXPECT_EQ(members[0].protocolVersion, 1);
    EXPECT_EQ(store.messages(group).size(), 1u);
    EXPECT_EQ(store.readState(kPolicyFloorState), std::nullopt);
    store.writeState("x", Json::object());
}

// The state table already exists here, so only the columns are added and the version-2 policy
// floor row survives.
TEST_F(SchemaTest, Version2FileGetsOnlyTheColumns) {
    buildVersion2();
    store.open();
    EXPECT_EQ(columns("groups"), kGroupColumns);
    EXPECT_EQ(columns("members"), kMemberColumns);
    EXPECT_EQ(store.readState(kPolicyFloorState), (Json{{"minClientBuild", 5}}));
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(indexes(), kIndexes);
}

// A version-3 file written before the index of quarantined rows existed gets it without a version
// change (older builds still open it), and its quarantined rows, earlier and later ones, are
// counted per group.
TEST_F(SchemaTest, Version3FileGetsTheQuarantineIndexAndKeepsItsCounts) {
    // Builds a file that already has the version-3 columns but no quarantine index, then adds rows
    // of two groups in several states.
    buildVersion2();
    {
        SqliteDb db = SqliteDb::open(path);
        LocalStore::_upgradeSecuritySchema(db);
        for (const char* row : {"('https://relay.example.com|g-1', 'm2', '{}', NULL, NULL, 'invalid')",
                                "('https://relay.example.com|g-1', 'm3', '{}', 7, 101, 'stored')",
                                "('https://relay.example.com|g-1', 'm4', '{}', NULL, NULL, 'pending')",
                                "('https://relay.example.com|g-2', 'm2', '{}', NULL, NULL, 'invalid')"}) {
            db.exec((std::string("INSERT INTO messages(storageId, messageId, envelope, seq, storedAt, state) "
                                 "VALUES") +
                     row)
                        .c_str());
        }
        // Marks the file as current, so open must add the index without treating this as a version
        // upgrade.
        db.exec("PRAGMA user_version = 3");
    }
    store.open();
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(indexes(), kIndexes);
    EXPECT_EQ(columns("groups"), kGroupColumns);
    // Only g-1's invalid row m2 counts; the stored m3 and pending m4 do not.
    EXPECT_EQ(store.quarantinedCount(group), 1);
    store.quarantine(group, "m3");
    store.quarantine(group, "m1");
    // Quarantining the stored m3 and m1 adds two to the invalid m2; only the pending m4 is still
    // listed among the messages.
    EXPECT_EQ(store.quarantinedCount(group), 3);
    EXPECT_EQ(store.messages(group).size(), 1u);
    Group other = group;
    other.groupId = "g-2";
    // The g-2 row with the same message ID is counted for g-2 only.
    EXPECT_EQ(store.quarantinedCount(other), 1);
    store.close();
    // Opening it again changes nothing.
    store.open();
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(store.quarantinedCount(group), 3);
}

TEST_F(SchemaTest, AFailedUpgradeLeavesTheFileAsItWas) {
    // A version-2 file whose groups table already has one of the new columns: the upgrade
    // stops at that column and must not leave half of the others behind.
    buildVersion2();
    // One new column is already present, so adding it fails partway through the upgrade.
    build({"ALTER TABLE groups ADD COLUMN privacyEpoch INTEGER NOT NULL DEFAULT 1"});
    EXPECT_THROW(store.open(), DatabaseError);
    EXPECT_FALSE(store.isOpen());
    // Still version 2, with eight original group columns plus the pre-added one and four member
    // columns: none of the upgrade's other changes remain.
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(columns("groups").size(), 9u);
    EXPECT_EQ(columns("members").size(), 4u);
}

TEST_F(SchemaTest, NewerFileIsRefusedAndLeftUntouched) {
    buildVersion2();
    // One above the version this store knows.
    build({"PRAGMA user_version = 4"});
    const QByteArray before = fileBytes();
    try {
        store.open();
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("请升级客户端"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store.isOpen());
    // Same bytes and no journal file: the refusal happened before any write transaction began.
    EXPECT_EQ(fileBytes(), before);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "-journal")));
}

TEST_F(SchemaTest, FileThatIsNotADatabaseFails) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 4096 bytes of 'x' carry no SQLite header, so opening the file fails.
    file.write(QByteArray(4096, 'x'));
    file.close();
    EXPECT_THROW(store.open(), DatabaseError);
    EXPECT_FALSE(store.isOpen());
}

TEST_F(SchemaTest, MissingFolderIsCreated) {
    // Neither "a" nor "b" exists yet; open must create both levels before creating the file.
    LocalStore nested(std::make_shared<test::MemorySecureStore>(), folder.filePath("a/b").toStdString());
    nested.open();
    EXPECT_TRUE(QFile::exists(folder.filePath("a/b/tarnwick-v1.db")));
}

} // namespace
} // namespace lumaret

namespace lumaret {
namespace {

// Returns only the permission bits, so results compare with octal modes such as 0600.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// Group and member names are in the file in clear: no other local user may read it.
TEST(LocalStoreFiles, OnlyTheUserCanReadTheFolderTheDatabaseAndItsJournal) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Under umask 022 a newly created file or folder would be readable by others, so the modes
    // checked below must come from the store itself; the old mask is restored at the end.
    const mode_t oldMask = ::umask(022);
    const std::string fresh = root.path().toStdString() + "/fresh/data";
    // A folder and file that an older version left readable to everyone.
    const std::string older = root.path().toStdString() + "/older";
    ASSERT_EQ(::mkdir(older.c_str(), 0755), 0);
    const std::string olderFile = older + "/" + LocalStore::kDatabaseName;
    {
        SqliteDb db = SqliteDb::open(olderFile);
        db.exec("CREATE TABLE leftover(x)");
    }
    ASSERT_EQ(::chmod(olderFile.c_str(), 0644), 0);
    // A leftover journal readable by all, created and closed at once.
    ASSERT_EQ(::close(::open((olderFile + "-journal").c_str(), O_CREAT | O_WRONLY, 0644)), 0);

    // One folder that does not exist yet and one that already holds readable files; both must end
    // with mode 0700 on the folder and 0600 on the file.
    for (const std::string& folder : {fresh, older}) {
        SCOPED_TRACE(folder);
        LocalStore store(std::make_shared<test::MemorySecureStore>(), folder);
        store.open();
        const std::string file = store.databasePath();
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(file), 0600u);
        // A write transaction's journal takes the file's mode.
        SqliteDb writer = SqliteDb::open(file);
        // BEGIN IMMEDIATE takes the write lock at once, and the insert makes SQLite create the
        // journal file whose mode is checked below.
        writer.exec("BEGIN IMMEDIATE");
        writer.exec("INSERT INTO local_state(name, value) VALUES('probe', 'x')");
        if (::access((file + "-journal").c_str(), F_OK) == 0) {
            EXPECT_EQ(modeOf(file + "-journal"), 0600u);
        } else {
            ADD_FAILURE() << "no journal file while a write transaction runs";
        }
        // Rolls back the probe row, so the next folder starts from the same state.
        writer.exec("ROLLBACK");
    }
    ::umask(oldMask);
}

} // namespace
} // namespace lumaret
