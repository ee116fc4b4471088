/*
 * Builds the per-table insert plan and the SQL texts that Inserter, FindRecords, FindRecord and
 * UpdateColumns send. InsertPlan is made once per table description. It notes the columns that
 * default to the local time, whose positions in now_columns_ become bit positions in left_out. It
 * also turns each constant default into a typed Value that Inserter binds in place of a zero field
 * value.
 */
#include "common/dbutil/records.h"

#include <cstdlib>

#include "util/convert.h"

namespace dbutil {

namespace detail {

InsertPlan::InsertPlan(const dbmodel::TableDef& table) : table_(&table) {
    zero_defaults_.resize(table.columns.size());
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const dbmodel::ColumnDef& c = table.columns[i];
        // A local-time column gets no zero default; it is either bound or left out of the INSERT.
        if (c.default_is_now()) {
            now_columns_.push_back(i);
            continue;
        }
        if (!c.has_default()) continue;
        std::string_view d = c.default_sql;
        switch (c.type) {
            case dbmodel::ColumnType::Integer:
                // strtoll reads leading decimal digits, so a default of "10" gives 10; text
                // without digits gives 0.
                zero_defaults_[i] = Value(std::strtoll(c.default_sql, nullptr, 10));
                break;
            case dbmodel::ColumnType::Real:
                zero_defaults_[i] = Value(util::TextToFloat(c.default_sql));
                break;
            case dbmodel::ColumnType::Numeric:
                // Numeric defaults are read as a boolean: exactly "true" or "1" is true, anything
                // else false.
                zero_defaults_[i] = Value(d == "true" || d == "1");
                break;
            default:
                break;  // text defaults are the empty text, which is also the zero value
        }
    }
}

std::string InsertPlan::Sql(unsigned left_out) const {
    std::string cols, marks;
    for (size_t i = 0; i < table_->columns.size(); ++i) {
        bool skip = false;
        for (size_t k = 0; k < now_columns_.size(); ++k)
            if (now_columns_[k] == i && ((left_out >> k) & 1u)) skip = true;
        if (skip) continue;
        if (!cols.empty()) {
            cols += ",";
            marks += ",";
        }
        cols += dbmodel::QuoteIdent(table_->columns[i].name);
        marks += "?";
    }
    // Columns and marks follow column order, matching the order in which Inserter binds its
    // parameters.
    return "INSERT INTO " + dbmodel::QuoteIdent(table_->name) + " (" + cols + ") VALUES (" + marks + ")";
}

std::string SelectList(const dbmodel::TableDef& table) {
    std::string out;
    for (const dbmodel::ColumnDef& c : table.columns) {
        if (!out.empty()) out += ",";
        out += dbmodel::QuoteIdent(c.name);
    }
    return out;
}

}  // namespace detail

util::Status UpdateColumns(Connection& conn, const dbmodel::TableDef& table, const Changes& changes,
                           std::string_view condition, const Params& condition_params) {
    // An empty change set returns success without sending any SQL.
    if (changes.empty()) return {};
    std::string sql = "UPDATE " + dbmodel::QuoteIdent(table.name) + " SET ";
    Params params;
    for (size_t i = 0; i < changes.size(); ++i) {
        // Every name is checked as the text is built, and before anything runs; an unknown name is
        // logged with the text built so far and fails the call.
        if (!table.Find(changes[i].first)) {
            std::string err = "no such column: " + changes[i].first;
            LogStatementError(err, sql);
            return util::Fail(err);
        }
        if (i > 0) sql += ",";
        sql += dbmodel::QuoteIdent(changes[i].first) + "=?";
        params.push_back(changes[i].second);
    }
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    // Condition values go after the SET values, because the SET placeholders come first in the
    // statement.
    params.insert(params.end(), condition_params.begin(), condition_params.end());
    return conn.Exec(sql, params);
}

}  // namespace dbutil
