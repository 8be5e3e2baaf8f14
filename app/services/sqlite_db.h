#pragma once

#include "core/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace lumaret {

// A failed SQLite call. `code()` is SQLite's extended result code.
class DatabaseError : public Error {
public:
    DatabaseError(std::string message, int code) : Error(std::move(message)), _code(code) {}
    int code() const noexcept { return _code; }
    // A UNIQUE, PRIMARY KEY, NOT NULL or CHECK violation.
    bool isConstraint() const noexcept;

private:
    int _code;
};

class SqliteDb;

// One prepared statement. Values only ever reach SQL through bind, never through the text.
// Parameter and column indexes follow SQLite: parameters from 1, columns from 0.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind(int index, const std::optional<std::string>& value);

    // Binds the arguments to parameters 1, 2, ...
    template <class... Args> Statement& bindAll(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Runs to completion (statements that return no rows).
    void run();
    // Clears the bindings and rewinds, so the statement can run again.
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    // The column's text in SQLite's own buffer: valid until the next step, reset or read of the
    // same column as another type.
    std::string_view textView(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::optional<std::string> optionalText(int column) const;

private:
    friend class SqliteDb;
    Statement(sqlite3_stmt* statement, sqlite3* db) : _statement(statement), _db(db) {}
    void check(int rc) const;

    sqlite3_stmt* _statement = nullptr;
    sqlite3* _db = nullptr;
};

// One connection to one database file; closed when destroyed.
class SqliteDb {
public:
    // Opens (creating when missing) the file at `path`.
    static SqliteDb open(const std::string& path);

    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    // For fixed statements without parameters (schema, pragmas, transaction control).
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    int userVersion();
    void setUserVersion(int version);

private:
    explicit SqliteDb(sqlite3* db) : _db(db) {}
    sqlite3* _db = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when destroyed without commit (an exception unwinding).
class Transaction {
public:
    explicit Transaction(SqliteDb& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    SqliteDb& _db;
    bool _done = false;
};

} // namespace lumaret
