/*
 * Wraps a prepared sqlite3_stmt that it owns and finalizes when destroyed or moved over. Each Bind
 * first rewinds a statement that is part-way through its rows, and only the first failing bind's
 * message is kept; the next Step reports it and clears it. Step makes a write outside a
 * transaction take a writer turn from the owning Database, and holds that turn until the run
 * finishes, fails, or the statement is reset, rebound or destroyed. The column readers turn
 * SQLite's accessors for the current row into plain values.
 */
#include "common/dbutil/statement.h"

#include <sqlite3.h>

#include <utility>

#include "common/dbutil/database.h"
#include "common/dbutil/statement_log.h"

namespace dbutil {

namespace {

// Only ASCII A to Z are folded, so other bytes must match exactly, and texts of different lengths
// never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Statement::Statement(Database* owner, sqlite3* db, sqlite3_stmt* stmt, std::string sql)
    : owner_(owner), db_(db), stmt_(stmt), sql_(std::move(sql)) {}

// The source is left with null handles and no writer turn, so its destructor neither finalizes the
// statement nor leaves the writer queue a second time.
Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      in_writers_(std::exchange(other.in_writers_, false)),
      db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_error_(std::move(other.bind_error_)) {}

// The statement and writer turn held now are given up before the other's are taken. Moving an
// object into itself does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        LeaveWriters();
        owner_ = std::exchange(other.owner_, nullptr);
        in_writers_ = std::exchange(other.in_writers_, false);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = std::move(other.sql_);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
    LeaveWriters();
}

void Statement::LeaveWriters() {
    if (in_writers_ && owner_) owner_->LeaveWriters();
    in_writers_ = false;
}

// The statement is reset before binding because its current run is being given up. That is also
// why the writer turn is released here.
void Statement::RewindIfBusy() {
    if (sqlite3_stmt_busy(stmt_)) sqlite3_reset(stmt_);
    LeaveWriters();
}

// Only the first failure is kept. Later failures do not overwrite it until Step reports it and
// clears it.
void Statement::Note(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::Bind(int index, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return BindNull(index);
        case Value::Kind::Int:
            return BindInt(index, v.int_value());
        case Value::Kind::Float:
            return BindFloat(index, v.float_value());
        case Value::Kind::Text:
            return BindText(index, v.text());
    }
    return *this;
}

Statement& Statement::BindText(int index, std::string_view s) {
    RewindIfBusy();
    Note(sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::BindInt(int index, int64_t v) {
    RewindIfBusy();
    Note(sqlite3_bind_int64(stmt_, index, v));
    return *this;
}

Statement& Statement::BindFloat(int index, double v) {
    RewindIfBusy();
    Note(sqlite3_bind_double(stmt_, index, v));
    return *this;
}

Statement& Statement::BindNull(int index) {
    RewindIfBusy();
    Note(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::BindAll(const Params& params) {
    for (size_t i = 0; i < params.size(); ++i) Bind(static_cast<int>(i + 1), params[i]);
    return *this;
}

util::Result<bool> Statement::Step() {
    // With a bind error pending, the statement is not stepped at all. The error is given once, so
    // a later Step runs with the bindings as they then stand.
    if (bind_error_) {
        std::string err = std::move(*bind_error_);
        bind_error_.reset();
        LogStatementError(err, sql_);
        return util::Fail(err);
    }
    // A write outside a transaction queues with the transactions of this process, so that it is not
    // starved by them while it polls for the lock.
    if (!in_writers_ && owner_ && !sqlite3_stmt_busy(stmt_) && sqlite3_get_autocommit(db_) &&
        !sqlite3_stmt_readonly(stmt_)) {
        // EnterWriters waits up to the owner's busy_timeout. If it fails, the statement is never
        // stepped and kBusyText is the error.
        if (!owner_->EnterWriters(owner_->limits_.busy_timeout)) {
            LogStatementError(kBusyText, sql_);
            return util::Fail(kBusyText);
        }
        // The condition includes !sqlite3_stmt_busy, so only the first Step of a run queues. Later
        // Steps keep the same turn.
        in_writers_ = true;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Any result other than a row ends the run, so the turn is released for SQLITE_DONE and for
    // errors alike.
    LeaveWriters();
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset, and the reset then rewinds the statement so it can be
    // stepped again.
    std::string err = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    LogStatementError(err, sql_);
    return util::Fail(err);
}

util::Status Statement::Exec() {
    for (;;) {
        auto row = Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
    }
    // This rewinds the statement but keeps its bindings. The writer turn was already released when
    // Step saw the end.
    sqlite3_reset(stmt_);
    return {};
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    LeaveWriters();
    sqlite3_clear_bindings(stmt_);
    // A pending bind error belongs to the cleared bindings, so it is dropped too.
    bind_error_.reset();
}

int Statement::ColumnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::ColumnName(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    // A null pointer from SQLite becomes an empty name.
    return n ? std::string_view(n) : std::string_view();
}

std::string_view Statement::DeclType(int i) const {
    const char* t = sqlite3_column_decltype(stmt_, i);
    return t ? std::string_view(t) : std::string_view();
}

int Statement::ColumnIndex(std::string_view name) const {
    int n = ColumnCount();
    for (int i = 0; i < n; ++i)
        if (EqualsNoCase(ColumnName(i), name)) return i;
    return -1;
}

Statement::Type Statement::ColumnType(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return Type::Integer;
        case SQLITE_FLOAT:
            return Type::Float;
        case SQLITE_TEXT:
            return Type::Text;
        case SQLITE_BLOB:
            return Type::Blob;
        default:
            // SQLITE_NULL and any unlisted code both map to Null.
            return Type::Null;
    }
}

int64_t Statement::Int(int i) const {
    return sqlite3_column_int64(stmt_, i);
}

double Statement::Float(int i) const {
    return sqlite3_column_double(stmt_, i);
}

std::string_view Statement::TextView(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    if (!p) return {};
    // The length is read after sqlite3_column_text, so it counts the bytes of the text form. A
    // NULL value gives an empty view.
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string Statement::Text(int i) const {
    return std::string(TextView(i));
}

std::optional<std::string> Statement::OptText(int i) const {
    // NULL is checked first so that it comes back as absent rather than as empty text.
    if (IsNull(i)) return std::nullopt;
    return Text(i);
}

int64_t Statement::Changes() const {
    return sqlite3_changes64(db_);
}

}  // namespace dbutil
