/*
 * Wraps the SQLite C API in owning C++ types that throw DatabaseError on failure. SqliteDb owns a
 * connection and prepares Statements, which keep the connection pointer only to report errors.
 * Transaction brackets work on a SqliteDb between BEGIN IMMEDIATE and COMMIT and rolls back when
 * it is destroyed first. Every failing call goes through fail, which prefers the connection's own
 * message and extended code.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace lumaret {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
    // With a connection, its last error message and extended code are used; without one, only the
    // generic text for rc.
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    throw DatabaseError(std::string("本地数据库操作失败：") + detail, code);
}

} // namespace

bool DatabaseError::isConstraint() const noexcept {
    // The low 8 bits of an extended code are its primary code: SQLITE_CONSTRAINT_UNIQUE (2067) &
    // 0xFF gives 19, which is SQLITE_CONSTRAINT.
    return (_code & 0xFF) == SQLITE_CONSTRAINT;
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : _statement(std::exchange(other._statement, nullptr)), _db(other._db) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before the other's is taken; the moved-from
        // object keeps null and finalizes nothing.
        sqlite3_finalize(_statement);
        _statement = std::exchange(other._statement, nullptr);
        _db = other._db;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(_statement);
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) {
        fail(_db, rc);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(_statement, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may end right after this
    // call.
    check(sqlite3_bind_text64(_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    check(sqlite3_bind_null(_statement, index));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

bool Statement::step() {
    const int rc = sqlite3_step(_statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Any code other than ROW or DONE throws; fail never returns.
    fail(_db, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // Rewinding alone keeps the old values; clearing the bindings makes every parameter NULL until
    // it is bound again.
    sqlite3_reset(_statement);
    sqlite3_clear_bindings(_statement);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(_statement, column);
}

std::string Statement::text(int column) const {
    return std::string(textView(column));
}

std::string_view Statement::textView(int column) const {
    // The text is fetched before its byte count, so the count matches the text SQLite just
    // produced; a NULL column gives an empty view.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
    const int size = sqlite3_column_bytes(_statement, column);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
    // The type is checked first because reading a NULL as integer or text gives 0 or empty, which
    // can't be told apart from a stored value.
    if (isNull(column)) {
        return std::nullopt;
    }
    return integer(column);
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return text(column);
}

// --- SqliteDb --------------------------------------------------------------------------------

SqliteDb SqliteDb::open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before rc is checked, so a handle returned with a failed open is still closed when
    // fail throws.
    SqliteDb result(db);
    if (rc != SQLITE_OK) {
        fail(db, rc);
    }
    // Makes the connection's calls return extended result codes as well.
    sqlite3_extended_result_codes(db, 1);
    return result;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(_db);
        _db = std::exchange(other._db, nullptr);
    }
    return *this;
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(_db);
}

void SqliteDb::exec(const char* sql) {
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(_db, rc);
    }
}

Statement SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        // Any statement is finalized before throwing, so none is left behind when preparing fails.
        sqlite3_finalize(statement);
        fail(_db, rc);
    }
    return Statement(statement, _db);
}

std::int64_t SqliteDb::changes() const {
    return sqlite3_changes64(_db);
}

int SqliteDb::userVersion() {
    Statement statement = prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

void SqliteDb::setUserVersion(int version) {
    // PRAGMA takes no parameters; the value is an integer, never text from outside.
    exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

// --- Transaction -----------------------------------------------------------------------------

Transaction::Transaction(SqliteDb& db) : _db(db) {
    // IMMEDIATE takes the write lock at the start, so a busy database fails here rather than at
    // the first write.
    _db.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!_done) {
        try {
            _db.exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // SQLite may already have rolled back by itself (e.g. after an I/O error).
        }
    }
}

void Transaction::commit() {
    _db.exec("COMMIT");
    // Set only after COMMIT succeeds, so after a failed COMMIT the destructor still rolls back.
    _done = true;
}

} // namespace lumaret
