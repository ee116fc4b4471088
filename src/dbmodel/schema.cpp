/*
 * Turns table and column descriptions into SQL text: type words, index names, quoted identifiers,
 * column definitions and the CREATE TABLE and CREATE INDEX statements built from them. Every
 * table, column and index name in the generated statements passes through QuoteIdent.
 */
#include "dbmodel/schema.h"

namespace dbmodel {

const ColumnDef* TableDef::Find(std::string_view column) const {
    for (const ColumnDef& c : columns)
        if (c.name == column) return &c;
    return nullptr;
}

std::string_view TypeWord(ColumnType type) {
    switch (type) {
        case ColumnType::Text:
            return "text";
        case ColumnType::Varchar50:
            return "varchar(50)";
        case ColumnType::Integer:
            return "integer";
        case ColumnType::Real:
            return "real";
        case ColumnType::Numeric:
            return "numeric";
        case ColumnType::Datetime:
            return "datetime";
    }
    // Reached only for a value outside the enumerators; it falls back to text.
    return "text";
}

std::string IndexName(std::string_view table, std::string_view column) {
    // IndexName("goods_task","cuserid") gives "idx_goods_task_c_user_id", and "platform" gives
    // "idx_goods_task_platform".
    std::string field = column == "cuserid" ? "c_user_id" : std::string(column);
    return "idx_" + std::string(table) + "_" + field;
}

std::string QuoteIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Doubling keeps the quote inside the identifier: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string ColumnSql(const ColumnDef& column) {
    std::string out(TypeWord(column.type));
    // Key, Nullable and Stamped columns get no null clause. A Real NotNull column with default "0"
    // gives "real NOT NULL DEFAULT 0".
    if (column.not_null()) out += " NOT NULL";
    if (column.has_default()) out += std::string(" DEFAULT ") + column.default_sql;
    return out;
}

std::string CreateTableSql(const TableDef& table) {
    std::string out = "CREATE TABLE " + QuoteIdent(table.name) + " (";
    // Each column ends with a comma so the PRIMARY KEY constraint follows directly; the table
    // needs at least one Key column for that list to be non-empty.
    for (const ColumnDef& c : table.columns) out += QuoteIdent(c.name) + " " + ColumnSql(c) + ",";
    out += "PRIMARY KEY (";
    for (size_t i = 0; i < table.primary_key.size(); ++i) {
        if (i > 0) out += ",";
        out += QuoteIdent(table.primary_key[i]);
    }
    return out + "))";
}

std::string CreateIndexSql(const TableDef& table, const ColumnDef& column) {
    return "CREATE INDEX IF NOT EXISTS " + QuoteIdent(IndexName(table.name, column.name)) + " ON " +
           QuoteIdent(table.name) + "(" + QuoteIdent(column.name) + ")";
}

}  // namespace dbmodel
