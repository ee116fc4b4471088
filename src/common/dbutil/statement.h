#pragma once
// A prepared statement: bind parameters, step through rows, read columns. It belongs to the connection
// that prepared it and must be destroyed before that connection goes back to the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/dbutil/value.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dbutil {

class Database;

class Statement {
  public:
    // The storage class of a column value in the current row.
    enum class Type { Null, Integer, Float, Text, Blob };

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Binding by 1-based parameter index. A statement that is part-way through its rows is rewound
    // first, so a prepared statement can be bound and run again and again. A binding error is reported
    // by the next Step or Exec.
    Statement& Bind(int index, const Value& v);
    Statement& BindText(int index, std::string_view s);
    Statement& BindInt(int index, int64_t v);
    Statement& BindFloat(int index, double v);
    Statement& BindNull(int index);
    // Binds params[0] to parameter 1, params[1] to parameter 2, and so on.
    Statement& BindAll(const Params& params);

    // Advances to the next row: true when a row is ready, false when the statement has finished.
    // A statement that writes outside a transaction first takes its turn among this process's writers.
    util::Result<bool> Step();
    // Runs the statement to its end (for statements that change data), then rewinds it, keeping the
    // bindings, so it can be bound and run again.
    util::Status Exec();
    // Rewinds the statement and clears its bindings.
    void Reset();

    // Result columns. Names are as the query writes them (aliases included); the declared type is that
    // of the table column a result column reads directly, empty for computed columns.
    int ColumnCount() const;
    std::string_view ColumnName(int i) const;
    std::string_view DeclType(int i) const;
    // Index of the column with this name (ASCII case ignored), -1 when there is none.
    int ColumnIndex(std::string_view name) const;

    // Values of the current row, converted by SQLite's rules where the stored type differs.
    Type ColumnType(int i) const;
    bool IsNull(int i) const { return ColumnType(i) == Type::Null; }
    int64_t Int(int i) const;
    double Float(int i) const;
    bool Bool(int i) const { return Int(i) != 0; }
    std::string Text(int i) const;
    // Valid only until the next Step, Reset or Bind.
    std::string_view TextView(int i) const;
    // NULL as absent, anything else as text.
    std::optional<std::string> OptText(int i) const;

    const std::string& Sql() const { return sql_; }
    sqlite3_stmt* raw() const { return stmt_; }
    // Rows changed by the last completed INSERT, UPDATE or DELETE on this statement's connection.
    int64_t Changes() const;

  private:
    friend class Connection;
    Statement(Database* owner, sqlite3* db, sqlite3_stmt* stmt, std::string sql);
    void Note(int rc);
    void RewindIfBusy();
    void LeaveWriters();

    Database* owner_ = nullptr;
    bool in_writers_ = false;  // holds this process's writer turn for a write outside a transaction
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    std::optional<std::string> bind_error_;
};

}  // namespace dbutil
