/*
 * Keeps the client's chat data in a private SQLite file and its group keys in a secure store. open
 * creates or upgrades the schema, stamps the version, then ensures the partial indexes and memory
 * settings. Every other method reaches the file through _db, which fails until open has succeeded.
 * Messages live in one table keyed by storage ID and message ID and move between states such as
 * pending, stored, locked, retired, refused, p2p and invalid. Writes that can change what a load
 * shows call _rowsWritten for the group, and rowRevision reads the per-group counter. Keys are
 * base64 text inside the secure store.
 */
#include "local_store.h"

#include "keychain_secure_store.h"

#include "core/base64.h"
#include "core/client_policy.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaret {

namespace {

// Quarantined rows of a group, counted after every load and sync. Partial: it holds only those
// rows, so counting them reads none of the others and storing a readable row writes nothing here.
// The query must name the state as this literal for SQLite to use the index. It is made when
// missing rather than by a version step: an index changes no stored data, and a file that stays
// at its version still opens in a build that does not know the index.
constexpr const char* kQuarantineIndex =
    "CREATE INDEX IF NOT EXISTS message_quarantine ON messages(storageId) WHERE state='invalid'";
// The rows without a sequence number (pending, from peers) of a group in rowid order, for reading a
// long list in parts: without it each part would scan every row of every group. Partial and made
// when missing like the one above.
constexpr const char* kUnsequencedIndex =
    "CREATE INDEX IF NOT EXISTS message_unsequenced ON messages(storageId) WHERE seq IS NULL";

// A new file runs all of these in order and already gets the security columns, so it skips the
// ALTER steps. The first statement also serves the step from version 1, which runs only it.
constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE local_state(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE groups(storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT NULL, "
    "name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, "
    "lastSeq INTEGER NOT NULL DEFAULT 0, cursor INTEGER NOT NULL DEFAULT 0, "
    "keyEpoch INTEGER NOT NULL DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, "
    "privacyEpoch INTEGER NOT NULL DEFAULT 1, minClientBuild INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE messages(storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT NULL, "
    "seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId, messageId))",
    "CREATE UNIQUE INDEX message_sequence ON messages(storageId, seq) WHERE seq IS NOT NULL",
    "CREATE TABLE invitations(storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER NOT NULL, "
    "PRIMARY KEY(storageId, inviteId))",
    "CREATE TABLE members(storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL, "
    "displayName TEXT NOT NULL, encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL DEFAULT 0, "
    "protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, "
    "grantedKeyEpoch INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(storageId, deviceId))",
};

// Columns that version 3 added to the tables of version 1 and 2, in the order they are added.
constexpr std::pair<const char*, const char*> kSecurityColumns[] = {
    {"groups", "keyEpoch INTEGER NOT NULL DEFAULT 0"},
    {"groups", "protocolVersion INTEGER NOT NULL DEFAULT 1"},
    {"groups", "privacyEpoch INTEGER NOT NULL DEFAULT 1"},
    {"groups", "minClientBuild INTEGER NOT NULL DEFAULT 0"},
    {"members", "encryptionPublicKey TEXT"},
    {"members", "clientBuild INTEGER NOT NULL DEFAULT 0"},
    {"members", "protocolVersion INTEGER NOT NULL DEFAULT 1"},
    {"members", "privacyEpoch INTEGER NOT NULL DEFAULT 1"},
    {"members", "grantedKeyEpoch INTEGER NOT NULL DEFAULT 0"},
};

// Every policy passed to mergePolicyFloor must carry each of these keys. The stored floor keeps
// each one at the highest value seen.
constexpr const char* kPolicyFloorKeys[] = {"policyRevision", "minClientBuild", "protocolVersion",
                                            "privacyEpoch"};

// Bounds handed to jsonInteger so that any 64-bit integer is accepted.
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// A view of secret text without copying it out of its zero-filled buffer.
std::string_view textView(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The relay's "seq" or "storedAt" of a page entry; missing or null is stored as null. The listing
// is read leniently, so 40.0 is 40; any other value refuses the page, since a row stored without
// its number would escape the unique sequence index and sort after every sequenced row.
std::optional<std::int64_t> pageInteger(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    // A JSON integer within 64 bits is taken as it is.
    if (const auto integer = jsonInteger(*it, kMinInt, kMaxInt)) {
        return integer;
    }
    // A real is accepted only if it is whole and within the safe-integer bound. For example, 40.0
    // gives 40, while 40.5 and 1e300 both fall through to the FormatError.
    if (it->is_number_float()) {
        // Beyond 2^53 a real no longer names one integer.
        const double value = it->get<double>();
        if (std::trunc(value) == value && std::fabs(value) <= static_cast<double>(kMaxSafeInteger)) {
            return static_cast<std::int64_t>(value);
        }
    }
    throw FormatError("消息格式无效");
}

// The database holds group and member names in clear: only this user may read the folder, the
// file and its journals. SQLite gives a new journal the mode of the database file, so a file
// created 0600 here keeps its journals private too; files of older versions are narrowed.
void keepPrivate(const std::string& directory, const std::string& path) {
    // The folder is narrowed to 0700 on every open, not only when it is created.
    if (::chmod(directory.c_str(), 0700) != 0) {
        throw DatabaseError("无法设置本地数据目录权限：" + directory, errno);
    }
    // Creates the file with mode 0600 before SQLite opens it. O_NOFOLLOW makes the open fail when
    // the path's last part is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw DatabaseError("无法创建本地数据库：" + path, errno);
    }
    // The mode given to open applies only to a newly created file, so a file left by an older
    // version is narrowed here.
    const int changed = ::fchmod(fd, 0600);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (changed != 0) {
        throw DatabaseError("无法设置本地数据库权限：" + path, error);
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string journal = path + suffix;
        // A journal that does not exist yet (ENOENT) is fine: it will inherit the database's mode
        // when SQLite creates it.
        if (::chmod(journal.c_str(), 0600) != 0 && errno != ENOENT) {
            throw DatabaseError("无法设置本地数据库权限：" + journal, errno);
        }
    }
}

} // namespace

// A null secure store falls back to the desktop keychain store.
LocalStore::LocalStore(std::shared_ptr<SecureStore> secureStorage, std::string databaseDirectory)
    : _secureStorage(secureStorage ? std::move(secureStorage) : std::make_shared<KeychainSecureStore>()),
      _directory(std::move(databaseDirectory)) {}

LocalStore::~LocalStore() = default;

// --- lifecycle -------------------------------------------------------------------------------

std::string LocalStore::databasePath() const {
    // An empty directory means the platform's application data location.
    const QString directory = _directory.empty()
                                  ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                  : QString::fromStdString(_directory);
    return QDir(directory).filePath(QString::fromLatin1(kDatabaseName)).toStdString();
}

void LocalStore::open() {
    // Opening again while a database is held does nothing.
    if (_database) {
        return;
    }
    const std::string path = databasePath();
    const QString directory = QFileInfo(QString::fromStdString(path)).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(directory)) {
        throw DatabaseError("无法创建本地数据目录：" + directory.toStdString(), 0);
    }
    // Runs before SqliteDb::open, so the file already exists with mode 0600 when SQLite first
    // touches it.
    keepPrivate(directory.toStdString(), path);
    SqliteDb db = SqliteDb::open(path);
    const int version = db.userVersion();
    if (version > kSchemaVersion) {
        // Written by a newer client: its data must survive a downgrade untouched.
        throw StateError("本地数据库来自更新版本的客户端（版本 " + std::to_string(version) +
                         "），当前版本无法打开，请升级客户端");
    }
    if (version < kSchemaVersion) {
        // Schema creation or upgrade and the new version number are committed in one transaction,
        // so the version is stamped only together with the tables it describes.
        Transaction transaction(db);
        if (version == 0) {
            createSchema(db);
        } else {
            _upgrade(db, version);
        }
        db.setUserVersion(kSchemaVersion);
        transaction.commit();
    }
    // Runs on every open, after the version step, because these indexes are made when missing
    // rather than by a version step.
    db.exec(kQuarantineIndex);
    db.exec(kUnsequencedIndex);
    // A long message list is sorted on every load: keep its pages and the sort in memory
    // (16 MiB) rather than re-reading the file and spilling to a temporary file.
    db.exec("PRAGMA cache_size = -16384");
    db.exec("PRAGMA temp_store = MEMORY");
    // The member is assigned only after every step succeeded, so any throw above leaves the store
    // closed.
    _database = std::move(db);
}

void LocalStore::close() {
    // After close, every call through _db throws until open succeeds again.
    _database.reset();
}

SqliteDb& LocalStore::_db() {
    if (!_database) {
        throw StateError("本地数据库尚未打开");
    }
    return *_database;
}

void LocalStore::createSchema(SqliteDb& db) {
    for (const char* statement : kSchemaStatements) {
        db.exec(statement);
    }
}

// The steps add up. A version 1 file gets the local_state table and then the columns; a version 2
// file gets only the columns.
void LocalStore::_upgrade(SqliteDb& db, int fromVersion) {
    if (fromVersion < 2) {
        db.exec(kSchemaStatements[0]);
    }
    if (fromVersion < 3) {
        _upgradeSecuritySchema(db);
    }
}

// Adds the nine columns in table order, inside open's transaction.
void LocalStore::_upgradeSecuritySchema(SqliteDb& db) {
    for (const auto& [table, definition] : kSecurityColumns) {
        // Table and column texts are the constants above, never input.
        db.exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + definition).c_str());
    }
}

// --- groups ----------------------------------------------------------------------------------

std::vector<Group> LocalStore::groups(const std::string& server) {
    // Lists a server's groups, newest first. Each row is rebuilt as JSON and parsed by
    // Group::fromJson with the server it was queried for.
    Statement select =
        _db().prepare("SELECT groupId, name, ownerId, createdAt, lastSeq, keyEpoch, protocolVersion, "
                      "privacyEpoch, minClientBuild FROM groups WHERE server=? ORDER BY createdAt DESC");
    select.bindAll(server);
    std::vector<Group> result;
    while (select.step()) {
        const Json row{{"groupId", select.text(0)},
                       {"name", select.text(1)},
                       {"ownerId", select.text(2)},
                       {"createdAt", select.integer(3)},
                       {"lastSeq", select.integer(4)},
                       {"keyEpoch", select.integer(5)},
                       {"protocolVersion", select.integer(6)},
                       {"privacyEpoch", select.integer(7)},
                       {"minClientBuild", select.integer(8)}};
        result.push_back(Group::fromJson(row, server));
    }
    return result;
}

void LocalStore::saveGroup(const Group& group) {
    // A new row starts with cursor 0. On conflict the name, owner and lastSeq are replaced, and
    // the four security fields only rise through MAX: a stored keyEpoch of 3 stays 3 when 2 is
    // saved. groupId, server, createdAt and cursor are left as stored.
    _db()
        .prepare("INSERT INTO groups(storageId, groupId, server, name, ownerId, createdAt, lastSeq, cursor, "
                 "keyEpoch, protocolVersion, privacyEpoch, minClientBuild) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?) "
                 "ON CONFLICT(storageId) DO UPDATE SET name=excluded.name, ownerId=excluded.ownerId, "
                 "lastSeq=excluded.lastSeq, keyEpoch=MAX(groups.keyEpoch, excluded.keyEpoch), "
                 "protocolVersion=MAX(groups.protocolVersion, excluded.protocolVersion), "
                 "privacyEpoch=MAX(groups.privacyEpoch, excluded.privacyEpoch), "
                 "minClientBuild=MAX(groups.minClientBuild, excluded.minClientBuild)")
        .bindAll(group.storageId(), group.groupId, group.server, group.name, group.ownerId, group.createdAt,
                 group.lastSeq, group.keyEpoch, group.protocolVersion, group.privacyEpoch,
                 group.minClientBuild)
        .run();
}

// Throws StateError when the group has no stored row.
std::int64_t LocalStore::cursor(const Group& group) {
    Statement select = _db().prepare("SELECT cursor FROM groups WHERE storageId=?");
    select.bindAll(group.storageId());
    if (!select.step()) {
        throw StateError("本地没有该群组的记录");
    }
    return select.integer(0);
}

bool LocalStore::hasChatData() {
    // True when either table holds any row, for any server.
    Statement select =
        _db().prepare("SELECT EXISTS(SELECT 1 FROM groups) OR EXISTS(SELECT 1 FROM messages) AS present");
    return select.step() && select.integer(0) == 1;
}

// --- members ---------------------------------------------------------------------------------

std::vector<Member> LocalStore::members(const Group& group) {
    Statement select =
        _db().prepare("SELECT deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, "
                      "protocolVersion, privacyEpoch, grantedKeyEpoch FROM members WHERE storageId=?");
    select.bindAll(group.storageId());
    std::vector<Member> result;
    while (select.step()) {
        Json row{
            {"deviceId", select.text(0)}, {"publicKey", select.text(1)}, {"displayName", select.text(2)}};
        // A null encryption key leaves the field out of the JSON rather than setting it to null.
        if (auto key = select.optionalText(3)) {
            row["encryptionPublicKey"] = *key;
        }
        row["clientBuild"] = select.integer(4);
        row["protocolVersion"] = select.integer(5);
        row["privacyEpoch"] = select.integer(6);
        row["grantedKeyEpoch"] = select.integer(7);
        result.push_back(Member::fromJson(row));
    }
    return result;
}

void LocalStore::saveMembers(const Group& group, const std::vector<Member>& members,
                             const std::string& ownDeviceId) {
    // Who is listed decides which rows a load shows and under which names: a listing that changes
    // anything moves the rows' revision, one that repeats what is stored does not.
    const std::vector<Member> before = this->members(group);
    SqliteDb& db = _db();
    Transaction transaction(db);
    {
        Statement insert =
            db.prepare("INSERT OR REPLACE INTO members(storageId, deviceId, publicKey, displayName, "
                       "encryptionPublicKey, clientBuild, protocolVersion, privacyEpoch, "
                       "grantedKeyEpoch) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const std::string storageId = group.storageId();
        for (const Member& member : members) {
            // The user's own device is stored under kOwnMemberName instead of its listed name.
            const std::string& name = member.deviceId == ownDeviceId ? kOwnMemberName : member.displayName;
            // Rows are inserted or replaced and never deleted, so a device absent from this
            // listing keeps its stored row.
            insert
                .bindAll(storageId, member.deviceId, member.publicKey, name, member.encryptionPublicKey,
                         member.clientBuild, member.protocolVersion, member.privacyEpoch,
                         member.grantedKeyEpoch)
                .run();
            // Reset so the same prepared statement can be bound for the next member.
            insert.reset();
        }
    }
    transaction.commit();
    if (this->members(group) != before) {
        _rowsWritten(group);
    }
}

void LocalStore::anonymizeOwnMemberNames(const std::string& deviceId) {
    _anonymizeOwnMember(_db(), deviceId);
}

void LocalStore::_anonymizeOwnMember(SqliteDb& db, const std::string& deviceId) {
    // No storage ID is given, so the device's name is replaced in every group.
    db.prepare("UPDATE members SET displayName=? WHERE deviceId=?").bindAll(kOwnMemberName, deviceId).run();
}

// --- messages --------------------------------------------------------------------------------

MessageRow MessageRowView::copy(std::string storageId) const {
    // Copies the views into owned strings so the row outlives the visit callback.
    return MessageRow{std::move(storageId), std::string(messageId), std::string(envelope), seq, storedAt,
                      std::string(state)};
}

std::vector<MessageRow> LocalStore::messages(const Group& group) {
    const std::string storageId = group.storageId();
    std::vector<MessageRow> rows;
    visitMessages(group, [&](const MessageRowView& row) { rows.push_back(row.copy(storageId)); });
    return rows;
}

// Sequenced rows come first in seq order, then the rest in rowid order. Quarantined rows are never
// shown. Rows arrive as views; copy them, as messages does, to keep them past the callback.
void LocalStore::visitMessages(const Group& group, const std::function<void(const MessageRowView&)>& visit) {
    // Every row is the group's: its storage ID is not read back.
    Statement select = _db().prepare("SELECT messageId, envelope, seq, storedAt, state FROM messages "
                                     "WHERE storageId=? AND state!=? "
                                     "ORDER BY CASE WHEN seq IS NULL THEN 1 ELSE 0 END, seq, rowid");
    select.bindAll(group.storageId(), message_state::kInvalid);
    while (select.step()) {
        visit(MessageRowView{select.textView(0), select.textView(1), select.optionalInteger(2),
                             select.optionalInteger(3), select.textView(4)});
    }
}

// Visits at most `limit` rows and keeps its place in `position`. It returns true while rows may
// remain. Example with limit 3 and two sequenced rows left: the first query reads 2, so left
// becomes 1 and the phase switches to unsequenced with after 0. The loop then reads up to one
// unsequenced row. If it finds one, left reaches 0 and the call returns true; the next call goes
// on after that rowid. A limit of 0 reads nothing.
bool LocalStore::visitMessagePart(const Group& group, MessageReadPosition& position, std::size_t limit,
                                  const std::function<void(const MessageRowView&)>& visit) {
    std::size_t left = limit;
    while (!position.done && left > 0) {
        // Sequenced rows through the sequence index, then the others in rowid order.
        Statement select = _db().prepare(
            position.unsequenced
                ? "SELECT messageId, envelope, seq, storedAt, state, rowid FROM messages "
                  "WHERE storageId=? AND seq IS NULL AND rowid>? AND state!=? ORDER BY rowid LIMIT ?"
                : "SELECT messageId, envelope, seq, storedAt, state, seq FROM messages "
                  "WHERE storageId=? AND seq IS NOT NULL AND seq>? AND state!=? ORDER BY seq LIMIT ?");
        select.bindAll(group.storageId(), position.after, message_state::kInvalid,
                       static_cast<std::int64_t>(left));
        std::size_t read = 0;
        while (select.step()) {
            visit(MessageRowView{select.textView(0), select.textView(1), select.optionalInteger(2),
                                 select.optionalInteger(3), select.textView(4)});
            // Column 5 is seq in the sequenced phase and rowid in the unsequenced one, matching
            // what `after` is compared with.
            position.after = select.integer(5);
            ++read;
        }
        left -= read;
        if (left > 0) {
            // This kind of row is exhausted: the next kind starts from its beginning.
            position.done = position.unsequenced;
            position.unsequenced = true;
            position.after = 0;
        }
    }
    return !position.done;
}

// Returns rows in the order their IDs first appear. Repeated IDs are read once, and unknown or
// quarantined IDs are left out. `seen` holds views into `messageIds`, which outlives the loop.
std::vector<MessageRow> LocalStore::messagesByIds(const Group& group,
                                                  const std::vector<std::string>& messageIds) {
    Statement select =
        _db().prepare("SELECT storageId, messageId, envelope, seq, storedAt, state FROM messages "
                      "WHERE storageId=? AND messageId=? AND state!=?");
    const std::string storageId = group.storageId();
    std::vector<MessageRow> rows;
    std::set<std::string_view> seen;
    for (const std::string& messageId : messageIds) {
        if (!seen.insert(messageId).second) {
            continue;
        }
        select.bindAll(storageId, messageId, message_state::kInvalid);
        if (select.step()) {
            rows.push_back(MessageRow{select.text(0), select.text(1), select.text(2),
                                      select.optionalInteger(3), select.optionalInteger(4), select.text(5)});
        }
        select.reset();
    }
    return rows;
}

std::vector<Envelope> LocalStore::outbox(const Group& group) {
    // A waiting row has no sequence number yet (it gets one only as it becomes stored): naming that
    // reads the group's unsequenced rows through their partial index, where the state alone would
    // read every row of every group, each time the outbox is flushed.
    Statement select = _db().prepare(
        "SELECT envelope FROM messages WHERE storageId=? AND seq IS NULL AND state=? ORDER BY rowid");
    // rowid order returns waiting rows in the order they were queued.
    select.bindAll(group.storageId(), message_state::kPending);
    std::vector<Envelope> result;
    while (select.step()) {
        result.push_back(Envelope::fromJson(parseJson(select.text(0))));
    }
    return result;
}

// Leaves seq and storedAt null. Without ignoreExisting, a second row with the same message ID in
// the group breaks the primary key and the insert fails; with it, the stored row is kept.
void LocalStore::_insertMessage(SqliteDb& db, const Group& group, const Envelope& envelope, const char* state,
                                bool ignoreExisting) {
    db.prepare(ignoreExisting
                   ? "INSERT OR IGNORE INTO messages(storageId, messageId, envelope, state) "
                     "VALUES(?, ?, ?, ?)"
                   : "INSERT INTO messages(storageId, messageId, envelope, state) VALUES(?, ?, ?, ?)")
        .bindAll(group.storageId(), envelope.messageId, compactJson(envelope.toJson()), state)
        .run();
}

// The revision moves even when the ID already exists and the insert is ignored.
void LocalStore::queue(const Group& group, const Envelope& envelope) {
    _rowsWritten(group);
    _insertMessage(_db(), group, envelope, message_state::kPending, true);
}

// The alias swap, the insert and the renaming of the own member commit together. A changed alias
// state throws StateError before anything is inserted, and a duplicate message ID fails the whole
// step.
void LocalStore::queueWithAliasState(const Group& group, const Envelope& envelope,
                                     const std::optional<std::string>& expectedState,
                                     const std::string& newState, const std::string& ownDeviceId) {
    _rowsWritten(group);
    SqliteDb& db = _db();
    Transaction transaction(db);
    _replaceAliasState(db, expectedState, newState);
    _insertMessage(db, group, envelope, message_state::kPending, false);
    _anonymizeOwnMember(db, ownDeviceId);
    transaction.commit();
}

bool LocalStore::saveP2p(const Group& group, const Envelope& envelope) {
    _insertMessage(_db(), group, envelope, message_state::kP2p, true);
    // No change means a row with this ID already existed. The revision is left alone and false is
    // returned.
    if (_db().changes() == 0) {
        return false;
    }
    _rowsWritten(group);
    return true;
}

std::uint64_t LocalStore::rowRevision(const Group& group) const {
    const auto found = _rowRevisions.find(group.storageId());
    // A group never written since this store was made reports 0.
    return found != _rowRevisions.end() ? found->second : 0;
}

void LocalStore::markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                            std::int64_t storedAt) {
    _rowsWritten(group);
    // Applies whatever the row's state. The unique sequence index rejects a seq that another row
    // of the group already holds.
    _db()
        .prepare("UPDATE messages SET seq=?, storedAt=?, state=? WHERE storageId=? AND messageId=?")
        .bindAll(seq, storedAt, message_state::kStored, group.storageId(), messageId)
        .run();
}

void LocalStore::markRetired(const Group& group, const std::string& messageId) {
    _rowsWritten(group);
    // Only a pending row becomes retired; a row in any other state is unchanged.
    _db()
        .prepare("UPDATE messages SET state=? WHERE storageId=? AND messageId=? AND state=?")
        .bindAll(message_state::kRetired, group.storageId(), messageId, message_state::kPending)
        .run();
}

void LocalStore::markRefused(const Group& group, const std::string& messageId) {
    _rowsWritten(group);
    // Only a pending row becomes refused, as with markRetired.
    _db()
        .prepare("UPDATE messages SET state=? WHERE storageId=? AND messageId=? AND state=?")
        .bindAll(message_state::kRefused, group.storageId(), messageId, message_state::kPending)
        .run();
}

namespace {

// Names the state row that marks a resend; every mark of a group starts with the same prefix.
std::string resendPrefix(const Group& group) {
    // A mark's name is this prefix followed directly by the replacement's message ID.
    return "resent-message:" + group.storageId() + "|";
}

} // namespace

bool LocalStore::resendUnderNewId(const Group& group, const std::string& refusedId,
                                  const Envelope& replacement) {
    _rowsWritten(group);
    // Keeps the literal 'pending' in the cleanup query in step with the state constant.
    static_assert(std::string_view(message_state::kPending) == "pending");
    SqliteDb& db = _db();
    const std::string prefix = resendPrefix(group);
    Transaction transaction(db);
    db.prepare("DELETE FROM messages WHERE storageId=? AND messageId=? AND state=?")
        .bindAll(group.storageId(), refusedId, message_state::kPending)
        .run();
    // Unless exactly one pending row had the refused ID, nothing is inserted, the transaction is
    // not committed and false is returned. The revision has already moved.
    if (db.changes() != 1) {
        return false;
    }
    _insertMessage(db, group, replacement, message_state::kPending, false);
    // Marks of earlier resends that no longer wait are dropped here, so they never pile up.
    db.prepare("DELETE FROM local_state WHERE instr(name, ?1) = 1 AND NOT EXISTS (SELECT 1 FROM messages "
               "WHERE storageId=?2 AND state='pending' AND ?1 || messageId = local_state.name)")
        .bindAll(prefix, group.storageId())
        .run();
    // The mark holds an empty object; isResend only checks that it exists.
    db.prepare("INSERT OR REPLACE INTO local_state(name, value) VALUES(?, '{}')")
        .bindAll(prefix + replacement.messageId)
        .run();
    transaction.commit();
    return true;
}

bool LocalStore::isResend(const Group& group, const std::string& messageId) {
    Statement select = _db().prepare("SELECT 1 FROM local_state WHERE name=?");
    select.bindAll(resendPrefix(group) + messageId);
    return select.step();
}

void LocalStore::quarantine(const Group& group, const std::string& messageId) {
    _rowsWritten(group);
    // Any state becomes invalid, which hides the row from visits, parts and lookups by ID.
    _db()
        .prepare("UPDATE messages SET state=? WHERE storageId=? AND messageId=?")
        .bindAll(message_state::kInvalid, group.storageId(), messageId)
        .run();
}

std::int64_t LocalStore::quarantinedCount(const Group& group) {
    // Keeps the literal 'invalid' in the query in step with the constant, so the partial
    // quarantine index is used.
    static_assert(std::string_view(message_state::kInvalid) == "invalid");
    Statement select = _db().prepare("SELECT COUNT(*) FROM messages WHERE storageId=? AND state='invalid'");
    select.bindAll(group.storageId());
    // COUNT(*) always yields one row; value_or only covers a null result.
    return select.step() ? select.optionalInteger(0).value_or(0) : 0;
}

// Returns how many already stored rows had envelope text that differs from the page's; new rows
// are not counted. Any malformed entry throws and the whole page, cursor included, is left
// uncommitted.
int LocalStore::ingestPage(const Group& group, const std::vector<Json>& messages, std::int64_t cursor,
                           const std::set<std::string>& invalidIds, const std::set<std::string>& lockedIds) {
    // A page that only repeats rows as they are stored (or holds none) leaves the revision alone:
    // nothing a load shows changed.
    bool wroteRows = false;
    SqliteDb& db = _db();
    const std::string storageId = group.storageId();
    int changed = 0;
    Transaction transaction(db);
    {
        Statement current = db.prepare("SELECT envelope FROM messages WHERE storageId=? AND messageId=?");
        // The relay's copy wins: a pending or peer row of the same message takes its sequence
        // number, state and envelope text.
        Statement upsert =
            db.prepare("INSERT INTO messages(storageId, messageId, envelope, seq, storedAt, state) "
                       "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(storageId, messageId) DO UPDATE SET "
                       "seq=excluded.seq, storedAt=excluded.storedAt, state=excluded.state, "
                       "envelope=excluded.envelope WHERE seq IS NOT excluded.seq OR storedAt IS NOT "
                       "excluded.storedAt OR state IS NOT excluded.state OR envelope IS NOT "
                       "excluded.envelope");
        for (const Json& message : messages) {
            // Each entry needs a textual messageId, or the page is refused.
            const std::string* messageId = textMember(message, "messageId");
            if (messageId == nullptr) {
                throw FormatError("消息格式无效");
            }
            const bool invalid = invalidIds.contains(*messageId);
            // Only the envelope's own fields are kept, not the relay's extra keys.
            const std::string text =
                invalid ? compactJson(message) : compactJson(Envelope::fromJson(message).toJson());
            // Invalid wins over locked, and locked over stored.
            const char* state = invalid                          ? message_state::kInvalid
                                : lockedIds.contains(*messageId) ? message_state::kLocked
                                                                 : message_state::kStored;
            current.bindAll(storageId, *messageId);
            // Only a row that exists and whose text differs is counted. A new message adds nothing
            // to the count.
            if (current.step() && current.text(0) != text) {
                ++changed;
            }
            current.reset();
            upsert
                .bindAll(storageId, *messageId, text, pageInteger(message, "seq"),
                         pageInteger(message, "storedAt"), state)
                .run();
            // changes() stays 0 when the upsert's WHERE found every field already equal, so
            // repeated rows do not move the revision.
            wroteRows = wroteRows || db.changes() > 0;
            upsert.reset();
        }
    }
    // The cursor only moves forward. For example, a stored cursor of 50 stays 50 when a page
    // brings 40.
    db.prepare("UPDATE groups SET cursor=? WHERE storageId=? AND cursor<=?")
        .bindAll(cursor, storageId, cursor)
        .run();
    transaction.commit();
    if (wroteRows) {
        _rowsWritten(group);
    }
    return changed;
}

// --- invitations -----------------------------------------------------------------------------

std::vector<InvitationRow> LocalStore::invitations(const Group& group) {
    Statement select = _db().prepare(
        "SELECT storageId, inviteId, expiresAt FROM invitations WHERE storageId=? ORDER BY expiresAt DESC");
    select.bindAll(group.storageId());
    std::vector<InvitationRow> rows;
    while (select.step()) {
        rows.push_back(InvitationRow{select.text(0), select.text(1), select.integer(2)});
    }
    return rows;
}

// A second invitation with the same ID in the group breaks the primary key.
void LocalStore::addInvite(const Group& group, const std::string& inviteId, std::int64_t expiresAt) {
    _db()
        .prepare("INSERT INTO invitations(storageId, inviteId, expiresAt) VALUES(?, ?, ?)")
        .bindAll(group.storageId(), inviteId, expiresAt)
        .run();
}

void LocalStore::deleteInvite(const Group& group, const std::string& inviteId) {
    _db()
        .prepare("DELETE FROM invitations WHERE storageId=? AND inviteId=?")
        .bindAll(group.storageId(), inviteId)
        .run();
}

// --- state values ----------------------------------------------------------------------------

std::optional<Json> LocalStore::_readState(SqliteDb& db, const std::string& name) {
    // Every state value must be a JSON object. Anything else throws FormatError with the value's
    // name.
    Statement select = db.prepare("SELECT value FROM local_state WHERE name=?");
    select.bindAll(name);
    if (!select.step()) {
        return std::nullopt;
    }
    Json value = parseJson(select.text(0));
    if (!value.is_object()) {
        throw FormatError("本地状态数据损坏：" + name);
    }
    return value;
}

std::optional<Json> LocalStore::readState(const std::string& name) {
    return _readState(_db(), name);
}

void LocalStore::writeState(const std::string& name, const Json& value) {
    // Replaces any earlier value under the same name.
    _db()
        .prepare("INSERT OR REPLACE INTO local_state(name, value) VALUES(?, ?)")
        .bindAll(name, compactJson(value))
        .run();
}

void LocalStore::deleteState(const std::string& name) {
    _db().prepare("DELETE FROM local_state WHERE name=?").bindAll(name).run();
}

// Every floor key must be an integer in `policy`; a missing or non-integer key throws before
// anything is written. Each key keeps the larger of the stored and given values. For example, a
// stored minClientBuild of 120 and a policy with 100 keep 120. A key not yet stored counts as 0,
// and other stored keys are kept.
Json LocalStore::mergePolicyFloor(const Json& policy) {
    SqliteDb& db = _db();
    Transaction transaction(db);
    Json floor = _readState(db, kPolicyFloorState).value_or(Json::object());
    for (const char* key : kPolicyFloorKeys) {
        const auto it = policy.is_object() ? policy.find(key) : policy.end();
        const auto given =
            policy.is_object() && it != policy.end() ? jsonInteger(*it, kMinInt, kMaxInt) : std::nullopt;
        if (!given) {
            throw FormatError(kPolicyFieldInvalid);
        }
        floor[key] = std::max(*given, lenientInteger(floor, key, 0));
    }
    db.prepare("INSERT OR REPLACE INTO local_state(name, value) VALUES(?, ?)")
        .bindAll(kPolicyFloorState, compactJson(floor))
        .run();
    transaction.commit();
    return floor;
}

// The alias state is returned as raw text, unlike readState, which requires an object.
std::optional<std::string> LocalStore::readAliasState() {
    Statement select = _db().prepare("SELECT value FROM local_state WHERE name=?");
    select.bindAll(kAliasRotationState);
    if (!select.step()) {
        return std::nullopt;
    }
    return select.text(0);
}

// Compare and swap: the stored text must equal `expectedState`, with nullopt meaning no row at
// all. Otherwise StateError is thrown and nothing is written.
void LocalStore::_replaceAliasState(SqliteDb& db, const std::optional<std::string>& expectedState,
                                    const std::string& newState) {
    std::optional<std::string> stored;
    {
        Statement select = db.prepare("SELECT value FROM local_state WHERE name=?");
        select.bindAll(kAliasRotationState);
        if (select.step()) {
            stored = select.text(0);
        }
    }
    if (stored != expectedState) {
        throw StateError(kAliasStateChanged);
    }
    db.prepare("INSERT OR REPLACE INTO local_state(name, value) VALUES(?, ?)")
        .bindAll(kAliasRotationState, newState)
        .run();
}

void LocalStore::updateAliasState(const std::optional<std::string>& expectedState,
                                  const std::string& newState, const std::string& ownDeviceId) {
    SqliteDb& db = _db();
    Transaction transaction(db);
    // The swap and the renaming of the own member commit together or not at all.
    _replaceAliasState(db, expectedState, newState);
    _anonymizeOwnMember(db, ownDeviceId);
    transaction.commit();
}

// --- group keys ------------------------------------------------------------------------------

std::string LocalStore::_keyName(const Group& group, std::optional<std::int64_t> epoch) {
    // Without an epoch, the name uses the group's current key epoch.
    return groupKeyName(group.storageId(), epoch.value_or(group.keyEpoch));
}

QCoro::Task<std::optional<SecretBytes>> LocalStore::groupKey(Group group, std::optional<std::int64_t> epoch) {
    std::optional<SecretBytes> stored = co_await _secureStorage->read(_keyName(group, epoch));
    if (!stored) {
        co_return std::nullopt;
    }
    // The stored value is base64 text, decoded into a fresh secret buffer.
    co_return SecretBytes(unb64(textView(*stored)));
}

QCoro::Task<> LocalStore::saveKey(Group group, SecretBytes key) {
    // The key is encoded, then cleared, and the text copy is wiped once it has been moved into the
    // secret buffer.
    std::string text = b64(key);
    key.clear();
    SecretBytes value(asBytes(text));
    wipe(text);
    // Always written under the group's current epoch. The revision moves only after the write
    // succeeded.
    co_await _secureStorage->write(_keyName(group), std::move(value));
    // Rows of this epoch that waited locked for the key open on the next load.
    _rowsWritten(group);
}

QCoro::Task<> LocalStore::savePendingKey(Group group, SecretBytes key) {
    std::string text = b64(key);
    key.clear();
    SecretBytes value(asBytes(text));
    wipe(text);
    // Stored under the pending name for the group's current epoch and does not move the revision.
    co_await _secureStorage->write(pendingGroupKeyName(group.storageId(), group.keyEpoch), std::move(value));
}

QCoro::Task<> LocalStore::discardPendingKey(Group group) {
    co_await _secureStorage->remove(pendingGroupKeyName(group.storageId(), group.keyEpoch));
}

// Moves a pending key into place for the current epoch. With no pending key it does nothing. When
// a key is already stored, that key stays and the pending one is only removed.
QCoro::Task<> LocalStore::recoverPendingKey(Group group) {
    const std::string pendingName = pendingGroupKeyName(group.storageId(), group.keyEpoch);
    std::optional<SecretBytes> pending = co_await _secureStorage->read(pendingName);
    if (!pending) {
        co_return;
    }
    const std::string name = _keyName(group);
    const std::optional<SecretBytes> stored = co_await _secureStorage->read(name);
    if (!stored) {
        // Decodes and re-encodes the pending value and wipes the intermediate text.
        std::string text = b64(SecretBytes(unb64(textView(*pending))));
        SecretBytes value(asBytes(text));
        wipe(text);
        co_await _secureStorage->write(name, std::move(value));
    }
    // Reached only after any write succeeded, so a failed write keeps the pending copy for a later
    // try.
    co_await _secureStorage->remove(pendingName);
}

} // namespace lumaret
