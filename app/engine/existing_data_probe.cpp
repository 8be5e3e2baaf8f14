/*
 * Checks whether a SQLite file already holds chat rows and two local_state values, creating
 * nothing. probeExistingData opens the file through the Connection guard and asks each question
 * through firstValue, whose Query guard finalizes the statement. Both guards release their handles
 * even when fail throws.
 */
#include "engine/existing_data_probe.h"

#include "services/local_store.h"
#include "services/sqlite_db.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <memory>

namespace lumaret {

namespace {

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

struct Query {
    sqlite3_stmt* statement = nullptr;
    ~Query() { sqlite3_finalize(statement); }
};

// A null handle means SQLite could not even allocate a connection, so the message and code come
// from the out-of-memory case.
[[noreturn]] void fail(sqlite3* db) {
    throw DatabaseError(std::string("本地数据库无法读取：") + (db ? sqlite3_errmsg(db) : "out of memory"),
                        db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

// Runs a query with one optional text parameter and answers its first row's first column.
std::optional<std::string> firstValue(sqlite3* db, const char* sql, const char* parameter = nullptr) {
    Query query;
    if (sqlite3_prepare_v2(db, sql, -1, &query.statement, nullptr) != SQLITE_OK) {
        fail(db);
    }
    if (parameter != nullptr &&
        sqlite3_bind_text(query.statement, 1, parameter, -1, SQLITE_STATIC) != SQLITE_OK) {
        fail(db);
    }
    const int rc = sqlite3_step(query.statement);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        fail(db);
    }
    const unsigned char* text = sqlite3_column_text(query.statement, 0);
    // A row whose column is NULL answers an empty string, not nullopt, so has_value() means a row
    // exists.
    return text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::string();
}

bool hasTable(sqlite3* db, const char* name) {
    return firstValue(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?", name).has_value();
}

} // namespace

ExistingData probeExistingData(const std::string& path) {
    ExistingData found;
    if (!QFileInfo::exists(QString::fromStdString(path))) {
        return found;
    }
    Connection connection;
    // Read-write without create: rolls a hot journal back. A file this user may not write (a
    // read-only copy of the data) is still read, read-only.
    if (sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, so it is closed before the second
        // open overwrites the pointer.
        sqlite3_close(connection.db);
        connection.db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            fail(connection.db);
        }
    }
    for (const char* table : {"groups", "messages"}) {
        if (hasTable(connection.db, table)) {
            const std::string sql = std::string("SELECT 1 FROM ") + table + " LIMIT 1";
            // Either table with at least one row sets chatData; empty or missing tables leave it
            // false.
            found.chatData = found.chatData || firstValue(connection.db, sql.c_str()).has_value();
        }
    }
    // Without this table both values stay nullopt; with it, each is nullopt only when its named
    // row is absent.
    if (hasTable(connection.db, "local_state")) {
        found.sealedAliasState =
            firstValue(connection.db, "SELECT value FROM local_state WHERE name=?", kAliasRotationState);
        found.policyFloor =
            firstValue(connection.db, "SELECT value FROM local_state WHERE name=?", kPolicyFloorState);
    }
    return found;
}

} // namespace lumaret
