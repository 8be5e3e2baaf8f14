#pragma once

#include "secure_store.h"
#include "sqlite_db.h"

#include "core/json.h"
#include "core/records.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {

// Message row states.
namespace message_state {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kStored = "stored";
inline constexpr const char* kLocked = "locked";
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kP2p = "p2p";
inline constexpr const char* kRetired = "retired";
// Own message the relay refused for good (another envelope holds its ID, also after the one resend
// under a new ID): never posted again.
inline constexpr const char* kRefused = "refused";
// A retired or refused row never reached anybody: it counts for nobody, the sender included.
inline bool neverDelivered(std::string_view state) {
    return state == kRetired || state == kRefused;
}
} // namespace message_state

// Names of the JSON state values.
inline constexpr const char* kPolicyFloorState = "client-policy-floor-v2";
inline constexpr const char* kAliasRotationState = "alias-rotation-v1";

inline constexpr const char* kOwnMemberName = "匿名成员";
inline constexpr const char* kAliasStateChanged = "临时ID状态已变化，请重试发送";

// One row of `messages` as stored.
struct MessageRow {
    std::string storageId;
    std::string messageId;
    std::string envelope;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> storedAt;
    std::string state;

    bool operator==(const MessageRow&) const = default;
};

// One row of `messages` while it is read: the texts are SQLite's and last only for the visit.
struct MessageRowView {
    std::string_view messageId;
    std::string_view envelope;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> storedAt;
    std::string_view state;

    MessageRow copy(std::string storageId) const;
};

// Where a read of a group's rows in parts stands: past the sequenced row `after`, or, once those
// are all read, past the unsequenced row whose rowid is `after`.
struct MessageReadPosition {
    bool unsequenced = false;
    std::int64_t after = 0;
    bool done = false;
};

// One row of `invitations`.
struct InvitationRow {
    std::string storageId;
    std::string inviteId;
    std::int64_t expiresAt = 0;

    bool operator==(const InvitationRow&) const = default;
};

// The device's persistence: one SQLite file for groups, members, messages, invitations and named
// JSON state values, and the secure store for group keys. It keeps only the rules that make
// storage safe: unique sequence numbers, a cursor that never moves back, group security fields
// that never fall, inserts that never overwrite a message by accident, a compare-and-swap for
// the sealed temporary-ID state and a per-key maximum for the policy floor.
//
// Database calls are synchronous (SQLite is local and fast); the secure store's calls are
// coroutines. A `Group` argument is used for its storage ID only unless said otherwise.
class LocalStore {
public:
    static constexpr const char* kDatabaseName = "tarnwick-v1.db";
    static constexpr int kSchemaVersion = 3;

    // `databaseDirectory` empty: the application-data folder. `secureStorage` null: the
    // system keychain.
    explicit LocalStore(std::shared_ptr<SecureStore> secureStorage = nullptr,
                        std::string databaseDirectory = {});
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    const std::shared_ptr<SecureStore>& secureStorage() const { return _secureStorage; }

    // --- lifecycle
    // Opens (creating or upgrading) the database at schema version 3; a second call does
    // nothing. A file of a newer version is refused and left untouched.
    void open();
    void close();
    bool isOpen() const { return _database.has_value(); }
    std::string databasePath() const;

    // --- groups
    std::vector<Group> groups(const std::string& server);
    void saveGroup(const Group& group);
    std::int64_t cursor(const Group& group);
    bool hasChatData();

    // --- members
    std::vector<Member> members(const Group& group);
    void saveMembers(const Group& group, const std::vector<Member>& members, const std::string& ownDeviceId);
    void anonymizeOwnMemberNames(const std::string& deviceId);

    // --- messages
    // Every row but the quarantined ones: sequenced rows by seq, then the rest in insertion order.
    std::vector<MessageRow> messages(const Group& group);
    // The same rows in the same order, each shown to `visit` in place, without a copy.
    void visitMessages(const Group& group, const std::function<void(const MessageRowView&)>& visit);
    // The same rows read in parts: up to `limit` of them after `position`, which moves past them;
    // false once every row was read. Each part seeks through an index, so the reader may stop
    // between parts for as long as it likes; a row written meanwhile is read when it sorts after
    // the position.
    bool visitMessagePart(const Group& group, MessageReadPosition& position, std::size_t limit,
                          const std::function<void(const MessageRowView&)>& visit);
    // The rows (quarantined ones left out) of the named messages, each looked up by its key, so
    // the cost follows the number of IDs and not the group's history. In the order of `messageIds`.
    std::vector<MessageRow> messagesByIds(const Group& group, const std::vector<std::string>& messageIds);
    std::vector<Envelope> outbox(const Group& group);
    void queue(const Group& group, const Envelope& envelope);
    // One transaction: the temporary-ID compare-and-swap, the pending row (a message ID already
    // present fails it all) and the own member rows' anonymous name.
    void queueWithAliasState(const Group& group, const Envelope& envelope,
                             const std::optional<std::string>& expectedState, const std::string& newState,
                             const std::string& ownDeviceId);
    // False when the message was stored already.
    bool saveP2p(const Group& group, const Envelope& envelope);
    void markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                    std::int64_t storedAt);
    void markRetired(const Group& group, const std::string& messageId);
    // Pending becomes "refused"; rows in any other state stay as they are.
    void markRefused(const Group& group, const std::string& messageId);
    // In one transaction: the pending row `refusedId` gives way to `replacement` (the same message
    // sealed again under a new ID, queued last), which is remembered as a resend for as long as it
    // waits. False, and nothing changed, when `refusedId` is no longer pending.
    bool resendUnderNewId(const Group& group, const std::string& refusedId, const Envelope& replacement);
    // Whether the pending row `messageId` is such a resend.
    bool isResend(const Group& group, const std::string& messageId);
    void quarantine(const Group& group, const std::string& messageId);
    std::int64_t quarantinedCount(const Group& group);
    // One page of the relay's messages and its cursor in one transaction; returns how many
    // stored envelope texts the relay's copy replaced with a different one.
    int ingestPage(const Group& group, const std::vector<Json>& messages, std::int64_t cursor,
                   const std::set<std::string>& invalidIds, const std::set<std::string>& lockedIds);
    // A count of the writes to the group's message rows in this run (every call above that may
    // change them moves it; `saveP2p` only when it stored the row), and of the writes that change
    // what a load of those rows shows: `saveMembers` when the listing changed, `saveKey`. Whoever
    // shows the rows notes it when it reads them: any other value later means the rows may have
    // changed since.
    std::uint64_t rowRevision(const Group& group) const;

    // --- invitations
    std::vector<InvitationRow> invitations(const Group& group);
    void addInvite(const Group& group, const std::string& inviteId, std::int64_t expiresAt);
    void deleteInvite(const Group& group, const std::string& inviteId);

    // --- state values
    std::optional<Json> readState(const std::string& name);
    void writeState(const std::string& name, const Json& value);
    void deleteState(const std::string& name);
    // Keeps the larger of stored and given for policyRevision, minClientBuild, protocolVersion
    // and privacyEpoch; returns the merged floor.
    Json mergePolicyFloor(const Json& policy);
    std::optional<std::string> readAliasState();
    void updateAliasState(const std::optional<std::string>& expectedState, const std::string& newState,
                          const std::string& ownDeviceId);

    // --- group keys (secure store)
    // The key of `epoch` (default: the group's keyEpoch), none when absent.
    QCoro::Task<std::optional<SecretBytes>> groupKey(Group group,
                                                     std::optional<std::int64_t> epoch = std::nullopt);
    QCoro::Task<> saveKey(Group group, SecretBytes key);
    QCoro::Task<> savePendingKey(Group group, SecretBytes key);
    QCoro::Task<> discardPendingKey(Group group);
    // Promotes a key left pending by an interrupted join unless a key is already stored; the
    // pending entry is deleted either way.
    QCoro::Task<> recoverPendingKey(Group group);

    static std::string _keyName(const Group& group, std::optional<std::int64_t> epoch = std::nullopt);
    static void createSchema(SqliteDb& db);
    static void _upgradeSecuritySchema(SqliteDb& db);

private:
    SqliteDb& _db();
    static void _upgrade(SqliteDb& db, int fromVersion);
    static void _replaceAliasState(SqliteDb& db, const std::optional<std::string>& expectedState,
                                   const std::string& newState);
    static void _anonymizeOwnMember(SqliteDb& db, const std::string& deviceId);
    static void _insertMessage(SqliteDb& db, const Group& group, const Envelope& envelope, const char* state,
                               bool ignoreExisting);
    static std::optional<Json> _readState(SqliteDb& db, const std::string& name);

    void _rowsWritten(const Group& group) { ++_rowRevisions[group.storageId()]; }

    std::shared_ptr<SecureStore> _secureStorage;
    std::string _directory;
    std::optional<SqliteDb> _database;
    std::map<std::string, std::uint64_t, std::less<>> _rowRevisions;
};

} // namespace lumaret
