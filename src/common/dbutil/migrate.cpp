#include "common/dbutil/migrate.h"

#include <optional>
#include <string>
#include <vector>

namespace dbutil {

namespace {

using dbmodel::ColumnDef;
using dbmodel::ColumnType;
using dbmodel::QuoteIdent;
using dbmodel::TableDef;

// One column as the existing table declares it.
struct ExistingColumn {
    std::string name;
    std::string type;
    bool not_null = false;
    // Absent when dflt_value is NULL, that is when the column declares no default.
    std::optional<std::string> default_sql;
};

// ASCII only: bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty or all-whitespace input gives the empty string; e is the last kept index, hence the +1.
std::string Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Defaults compared without the parentheses SQLite drops from an expression default, and without case.
std::string NormalDefault(std::string_view d) {
    std::string s = Trim(d);
    // Peels enclosing pairs one at a time and trims after each, so "( (0) )" becomes "(0)" and
    // then "0".
    while (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
        // Only strip a pair that encloses the whole text.
        int depth = 0;
        bool encloses = true;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '(') ++depth;
            if (s[i] == ')') --depth;
            // Depth back to zero before the last character means the opening '(' closed early. For
            // "(a)+(b)" that happens at index 2, so nothing is stripped.
            if (depth == 0 && i + 1 < s.size()) {
                encloses = false;
                break;
            }
        }
        if (!encloses) break;
        s = Trim(std::string_view(s).substr(1, s.size() - 2));
    }
    return Lower(s);
}

bool SameDefinition(const ColumnDef& want, const ExistingColumn& have) {
    // The stored type is compared trimmed and lowercased with TypeWord of the wanted type.
    if (Lower(Trim(have.type)) != dbmodel::TypeWord(want.type)) return false;
    if (want.not_null() != have.not_null) return false;
    // A default on one side only counts as a difference, even if the other side's value would be
    // the same.
    if (want.has_default() != have.default_sql.has_value()) return false;
    if (want.has_default() && NormalDefault(want.default_sql) != NormalDefault(*have.default_sql)) return false;
    return true;
}

// ADD COLUMN cannot add a NOT NULL column without a default, nor one whose default is not constant.
bool CanAddColumn(const ColumnDef& c) {
    // Example: NOT NULL with no default, or a default of the local time, both return false and
    // force a rebuild.
    return !(c.not_null() && !c.has_default()) && !c.default_is_now();
}

// The value a NOT NULL column without a default takes where the old table has none.
std::string_view ZeroLiteral(ColumnType type) {
    // Integer, Real and Numeric take 0; every other type takes the empty text.
    switch (type) {
        case ColumnType::Integer:
        case ColumnType::Real:
        case ColumnType::Numeric:
            return "0";
        default:
            return "''";
    }
}

util::Result<std::vector<ExistingColumn>> ReadColumns(Connection& conn, std::string_view table) {
    // notnull is quoted because NOTNULL is an SQLite keyword.
    auto stmt = conn.Prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindText(1, table);
    std::vector<ExistingColumn> cols;
    for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        // Step yields false once the rows run out; an error stops the read and is returned.
        if (!*row) break;
        cols.push_back(ExistingColumn{stmt->Text(0), stmt->Text(1), stmt->Int(2) != 0, stmt->OptText(3)});
    }
    return cols;
}

util::Result<std::vector<std::string>> ReadIndexSql(Connection& conn, std::string_view table) {
    // Indexes SQLite creates itself for constraints have NULL sql and are skipped; the new table's
    // own PRIMARY KEY recreates its index.
    auto stmt = conn.Prepare("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name=? AND sql IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindText(1, table);
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(stmt->Text(0));
    }
    return out;
}

const ExistingColumn* FindExisting(const std::vector<ExistingColumn>& cols, std::string_view name) {
    std::string want = Lower(name);
    for (const ExistingColumn& c : cols)
        if (Lower(c.name) == want) return &c;
    return nullptr;
}

// Rebuilds the table under its record's definition: a new table with the record's columns followed by
// the old table's other columns, the rows copied over, the old table replaced, its indexes re-created.
util::Status Rebuild(Connection& conn, const TableDef& table, const std::vector<ExistingColumn>& existing) {
    // Read before the old table is dropped, because DROP TABLE removes its indexes with it.
    auto index_sql = ReadIndexSql(conn, table.name);
    if (!index_sql) return std::unexpected(index_sql.error());

    std::string temp = std::string(table.name) + "__rebuild";
    std::string create = "CREATE TABLE " + QuoteIdent(temp) + " (";
    std::string insert_cols, select_cols;
    // Appends to both lists together, so the INSERT column list and the SELECT expressions stay
    // aligned one for one.
    auto add_copy = [&](const std::string& col, const std::string& expr) {
        if (!insert_cols.empty()) {
            insert_cols += ",";
            select_cols += ",";
        }
        insert_cols += QuoteIdent(col);
        select_cols += expr;
    };
    // A new column that is nullable or has a default is left out of the copy, so the new table
    // fills it with NULL or its default.
    for (const ColumnDef& c : table.columns) {
        create += QuoteIdent(c.name) + " " + dbmodel::ColumnSql(c) + ",";
        const ExistingColumn* old = FindExisting(existing, c.name);
        if (old) {
            // Rows whose old value is NULL take the default (or the zero value) a NOT NULL column needs.
            std::string expr = QuoteIdent(old->name);
            if (c.not_null())
                expr = "COALESCE(" + expr + "," +
                       (c.has_default() ? std::string(c.default_sql) : std::string(ZeroLiteral(c.type))) + ")";
            add_copy(std::string(c.name), expr);
        } else if (c.not_null() && !c.has_default()) {
            // A new NOT NULL column without a default gets 0 or '' on every copied row, since its
            // value would otherwise be NULL and the insert would fail.
            add_copy(std::string(c.name), std::string(ZeroLiteral(c.type)));
        }
    }
    // Columns only the old table has are kept after the described ones, with their old type,
    // not-null rule and default.
    for (const ExistingColumn& old : existing) {
        if (table.Find(Lower(old.name))) continue;
        create += QuoteIdent(old.name) + " " + old.type;
        if (old.not_null) create += " NOT NULL";
        if (old.default_sql) create += " DEFAULT " + *old.default_sql;
        create += ",";
        add_copy(old.name, QuoteIdent(old.name));
    }
    create += "PRIMARY KEY (";
    for (size_t i = 0; i < table.primary_key.size(); ++i) {
        if (i > 0) create += ",";
        create += QuoteIdent(table.primary_key[i]);
    }
    create += "))";

    const std::string name = QuoteIdent(table.name);
    // Rows keep their row ids (and so their stored order) where the old table has them.
    if (conn.Prepare("SELECT rowid FROM " + name + " LIMIT 0")) {
        insert_cols = "rowid," + insert_cols;
        select_cols = "rowid," + select_cols;
    }
    // A leftover table from an earlier failed rebuild is dropped first. The old table is dropped
    // only after the copy succeeds, and the rename gives the new table the old name.
    for (const std::string& sql :
         {std::string("DROP TABLE IF EXISTS ") + QuoteIdent(temp), create,
          "INSERT INTO " + QuoteIdent(temp) + " (" + insert_cols + ") SELECT " + select_cols + " FROM " + name,
          "DROP TABLE " + name, "ALTER TABLE " + QuoteIdent(temp) + " RENAME TO " + name}) {
        auto st = conn.Exec(sql);
        if (!st) return st;
    }
    // Run after the rename, since the saved statements name the original table.
    for (const std::string& sql : *index_sql) {
        auto st = conn.Exec(sql);
        if (!st) return st;
    }
    return {};
}

util::Status Migrate(Connection& conn, const TableDef& table) {
    auto existing = ReadColumns(conn, table.name);
    if (!existing) return std::unexpected(existing.error());

    if (existing->empty()) {
        auto st = conn.Exec(dbmodel::CreateTableSql(table));
        if (!st) return st;
    } else {
        bool rebuild = false;
        std::vector<const ColumnDef*> to_add;
        for (const ColumnDef& c : table.columns) {
            const ExistingColumn* old = FindExisting(*existing, c.name);
            if (!old) {
                if (CanAddColumn(c))
                    to_add.push_back(&c);
                else
                    rebuild = true;
            } else if (!SameDefinition(c, *old)) {
                rebuild = true;
            }
        }
        // When a rebuild is needed, to_add is ignored: the rebuilt table already holds every
        // described column.
        if (rebuild) {
            auto st = Rebuild(conn, table, *existing);
            if (!st) return st;
        } else {
            for (const ColumnDef* c : to_add) {
                auto st = conn.Exec("ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " + QuoteIdent(c->name) +
                                    " " + dbmodel::ColumnSql(*c));
                if (!st) return st;
            }
        }
    }
    // Runs after create, add or rebuild alike, so a table that already matched still gets these
    // statements.
    for (const ColumnDef& c : table.columns) {
        if (c.index != dbmodel::Index::Indexed) continue;
        auto st = conn.Exec(dbmodel::CreateIndexSql(table, c));
        if (!st) return st;
    }
    return {};
}

}  // namespace

util::Status MigrateTable(Database& db, const TableDef& table) {
    // The whole migration is one transaction, so a failed step, even mid-rebuild, leaves the table
    // as it was.
    return db.Transact([&](Connection& conn) { return Migrate(conn, table); });
}

}  // namespace dbutil
