#pragma once
// Table records in and out of the database, driven by each record's description.
//
// Inserting follows the storage rules every service relies on: a creation time left unset is left out
// of the insert so SQLite fills in the local time; a column with a constant default receives it when the
// record holds its type's zero value (max_page 0 becomes 10); texts are stored as given (empty stays
// empty, not NULL); an unset nullable time is NULL; a stamped time (updated_at) left unset gets
// util::StoredTimeText() of the moment of insertion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/statement.h"
#include "common/dbutil/statement_log.h"
#include "common/dbutil/value.h"
#include "dbmodel/schema.h"
#include "util/error.h"
#include "util/time_text.h"

namespace dbutil {

namespace detail {

// What an insert into one table needs beyond the description: which columns SQLite may fill in, the
// constant defaults that replace zero values, and the INSERT text for each set of left-out columns.
class InsertPlan {
  public:
    explicit InsertPlan(const dbmodel::TableDef& table);
    const dbmodel::TableDef& table() const { return *table_; }
    // Indexes of the columns whose default is the local time, in column order (at most a few).
    const std::vector<size_t>& now_columns() const { return now_columns_; }
    // The value that replaces a zero value of column i, absent when the column has no constant default.
    const std::optional<Value>& zero_default(size_t i) const { return zero_defaults_[i]; }
    // INSERT for all columns except the now-columns whose bit in left_out is set.
    std::string Sql(unsigned left_out) const;

  private:
    const dbmodel::TableDef* table_;
    std::vector<size_t> now_columns_;
    std::vector<std::optional<Value>> zero_defaults_;
};

// The SELECT list of a record's columns, quoted, in order.
std::string SelectList(const dbmodel::TableDef& table);

}  // namespace detail

// Inserts records of one table through prepared statements kept for reuse, so a batch of thousands of
// rows prepares its INSERT once. Lives no longer than the connection it was made on.
template <class R>
class Inserter {
  public:
    explicit Inserter(Connection& conn) : conn_(&conn), plan_(R::Schema().table()) {}

    util::Status Insert(const R& rec) {
        const auto& schema = R::Schema();
        const auto& cols = plan_.table().columns;
        unsigned left_out = 0;
        const auto& now_cols = plan_.now_columns();
        for (size_t k = 0; k < now_cols.size(); ++k) {
            auto member = std::get<std::optional<std::string> R::*>(schema.members()[now_cols[k]]);
            if (!(rec.*member)) left_out |= 1u << k;
        }
        auto stmt = StatementFor(left_out);
        if (!stmt) return std::unexpected(stmt.error());
        Statement& st = **stmt;
        int param = 1;
        for (size_t i = 0; i < cols.size(); ++i) {
            const dbmodel::ColumnDef& c = cols[i];
            if (c.default_is_now() && IsLeftOut(i, left_out)) continue;
            std::visit([&](auto member) { BindField(st, param, i, c, rec.*member); }, schema.members()[i]);
            ++param;
        }
        return st.Exec();
    }

  private:
    bool IsLeftOut(size_t column, unsigned left_out) const {
        const auto& now_cols = plan_.now_columns();
        for (size_t k = 0; k < now_cols.size(); ++k)
            if (now_cols[k] == column) return (left_out >> k) & 1u;
        return false;
    }

    util::Result<Statement*> StatementFor(unsigned left_out) {
        for (auto& [mask, stmt] : statements_)
            if (mask == left_out) return &stmt;
        auto stmt = conn_->Prepare(plan_.Sql(left_out));
        if (!stmt) return std::unexpected(stmt.error());
        statements_.emplace_back(left_out, std::move(*stmt));
        return &statements_.back().second;
    }

    template <class V>
    void BindField(Statement& st, int param, size_t i, const dbmodel::ColumnDef& c, const V& v) {
        if constexpr (std::is_same_v<V, std::string>) {
            st.BindText(param, v);
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            if (v)
                st.BindText(param, *v);
            else if (c.rule == dbmodel::Rule::Stamped)
                st.BindText(param, util::StoredTimeText());
            else
                st.BindNull(param);
        } else {
            const auto& zero_default = plan_.zero_default(i);
            if (v == V{} && zero_default)
                st.Bind(param, *zero_default);
            else
                st.Bind(param, Value(v));
        }
    }

    Connection* conn_;
    detail::InsertPlan plan_;
    std::vector<std::pair<unsigned, Statement>> statements_;
};

// Inserts one record.
template <class R>
util::Status InsertRecord(Connection& conn, const R& rec) {
    return Inserter<R>(conn).Insert(rec);
}

// Reads the current row of a statement into a record, column by column by name; columns the record does
// not have are skipped, NULL gives the field's zero value (an absent time).
template <class R>
void ScanRecord(const Statement& st, R& rec) {
    const auto& schema = R::Schema();
    const auto& cols = schema.table().columns;
    int n = st.ColumnCount();
    for (int j = 0; j < n; ++j) {
        std::string_view name = st.ColumnName(j);
        for (size_t i = 0; i < cols.size(); ++i) {
            if (cols[i].name != name) continue;
            std::visit(
                [&](auto member) {
                    auto& field = rec.*member;
                    using V = std::decay_t<decltype(field)>;
                    if constexpr (std::is_same_v<V, std::string>)
                        field = st.Text(j);
                    else if constexpr (std::is_same_v<V, std::optional<std::string>>)
                        field = st.OptText(j);
                    else if constexpr (std::is_same_v<V, int64_t>)
                        field = st.Int(j);
                    else if constexpr (std::is_same_v<V, double>)
                        field = st.Float(j);
                    else
                        field = st.Bool(j);
                },
                schema.members()[i]);
            break;
        }
    }
}

// The records of R's table matching a condition ("task_id=? order by created_at"; empty for all rows).
// The condition is program text; every value goes in params.
template <class R>
util::Result<std::vector<R>> FindRecords(Connection& conn, std::string_view condition, const Params& params = {}) {
    const auto& table = R::Schema().table();
    std::string sql = "SELECT " + detail::SelectList(table) + " FROM " + dbmodel::QuoteIdent(table.name);
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    std::vector<R> out;
    for (;;) {
        auto row = st->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ScanRecord(*st, out.emplace_back());
    }
    return out;
}

// The first record matching a condition, or none (which the statement log reports).
template <class R>
util::Result<std::optional<R>> FindRecord(Connection& conn, std::string_view condition, const Params& params = {}) {
    const auto& table = R::Schema().table();
    std::string sql = "SELECT " + detail::SelectList(table) + " FROM " + dbmodel::QuoteIdent(table.name);
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    sql += " LIMIT 1";
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        LogRecordNotFound(sql);
        return std::optional<R>();
    }
    R rec;
    ScanRecord(*st, rec);
    return std::optional<R>(std::move(rec));
}

// A change set: column name and new value.
using Changes = std::vector<std::pair<std::string, Value>>;

// UPDATE of the named columns of a table under a condition. Column names are checked against the
// table's description (an unknown name is an error and nothing is written), so a change set built from
// request keys can never change the statement. An empty change set writes nothing.
util::Status UpdateColumns(Connection& conn, const dbmodel::TableDef& table, const Changes& changes,
                           std::string_view condition, const Params& condition_params = {});

}  // namespace dbutil
