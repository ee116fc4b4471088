#pragma once
// How a table record is described: its columns in order, each with its declared type, null rule,
// default and index. One description per record drives the table's creation, its later extension,
// inserts and the JSON keys, so these can never drift apart.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"

namespace dbmodel {

// The declared type of a column, written into the table definition by TypeWord.
enum class ColumnType { Text, Varchar50, Integer, Real, Numeric, Datetime };

// Null rule: Key columns form the primary key (and carry no not-null rule of their own); Stamped
// columns accept NULL but receive the current local time at insertion when the record leaves them unset.
enum class Rule { Key, NotNull, Nullable, Stamped };

enum class Index { Plain, Indexed };

// The default of the creation time columns, filled in by SQLite when an insert leaves them out.
inline constexpr const char* kNowDefault = "(datetime('now','localtime'))";

struct ColumnDef {
    std::string_view name;  // column name, also the JSON key
    ColumnType type;
    Rule rule;
    const char* default_sql;  // the DEFAULT clause's text, nullptr when there is none
    Index index;

    bool not_null() const { return rule == Rule::NotNull; }
    bool key() const { return rule == Rule::Key; }
    bool has_default() const { return default_sql != nullptr; }
    // A default that SQLite computes at insertion (the local time) rather than a constant.
    bool default_is_now() const { return default_sql != nullptr && std::string_view(default_sql) == kNowDefault; }
};

struct TableDef {
    std::string_view name;
    std::vector<ColumnDef> columns;
    std::vector<std::string_view> primary_key;

    const ColumnDef* Find(std::string_view column) const;
};

// The C++ type of a record field for each column type: texts are strings, booleans bool, and times
// text (absent when unset).
template <ColumnType T>
struct FieldFor;
template <>
struct FieldFor<ColumnType::Text> {
    using type = std::string;
};
template <>
struct FieldFor<ColumnType::Varchar50> {
    using type = std::string;
};
template <>
struct FieldFor<ColumnType::Integer> {
    using type = int64_t;
};
template <>
struct FieldFor<ColumnType::Real> {
    using type = double;
};
template <>
struct FieldFor<ColumnType::Numeric> {
    using type = bool;
};
template <>
struct FieldFor<ColumnType::Datetime> {
    using type = std::optional<std::string>;
};
template <ColumnType T>
using FieldOf = typename FieldFor<T>::type;

template <class R>
using MemberPtr = std::variant<std::string R::*, int64_t R::*, double R::*, bool R::*, std::optional<std::string> R::*>;

template <class R>
struct Column {
    ColumnDef def;
    MemberPtr<R> member;
};

// A record's description: the table definition plus, column by column, the field that holds it.
template <class R>
class RecordSchema {
  public:
    RecordSchema(std::string_view table, std::initializer_list<Column<R>> columns) {
        table_.name = table;
        for (const Column<R>& c : columns) {
            table_.columns.push_back(c.def);
            members_.push_back(c.member);
            if (c.def.key()) table_.primary_key.push_back(c.def.name);
        }
    }
    const TableDef& table() const { return table_; }
    const std::vector<MemberPtr<R>>& members() const { return members_; }

  private:
    TableDef table_;
    std::vector<MemberPtr<R>> members_;
};

// "text", "integer", "real", "numeric", "datetime" or "varchar(50)".
std::string_view TypeWord(ColumnType type);

// The name of a column's plain index: "idx_" + table + "_" + the snake_case name of the record field.
// Field and column names agree except for the owner column cuserid, whose field is CUserID (c_user_id).
std::string IndexName(std::string_view table, std::string_view column);

// A column's definition as it follows the column name in CREATE TABLE and ADD COLUMN.
std::string ColumnSql(const ColumnDef& column);

// CREATE TABLE with the columns in order and the primary key as a table constraint.
std::string CreateTableSql(const TableDef& table);

// CREATE INDEX IF NOT EXISTS for one indexed column.
std::string CreateIndexSql(const TableDef& table, const ColumnDef& column);

// An identifier in double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name);

// The record as a JSON object keyed by its column names (unset times as null).
template <class R>
util::Json ToJson(const R& rec) {
    util::Json out = util::Json::object();
    const auto& schema = R::Schema();
    const auto& cols = schema.table().columns;
    for (size_t i = 0; i < cols.size(); ++i) {
        std::string key(cols[i].name);
        std::visit(
            [&](auto member) {
                const auto& v = rec.*member;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::optional<std::string>>) {
                    out[key] = v ? util::Json(*v) : util::Json(nullptr);
                } else {
                    out[key] = v;
                }
            },
            schema.members()[i]);
    }
    if constexpr (requires { rec.state; }) out["state"] = rec.state;
    return out;
}

}  // namespace dbmodel

// Record definition helpers. A record's columns are listed once, as C(name, Type, Rule, default, Index)
// entries of a column-list macro; DBMODEL_FIELD turns each entry into a field of the record and
// DBMODEL_DEFINE_SCHEMA into an entry of its description.
#define DBMODEL_FIELD(name, type, rule, dflt, index) ::dbmodel::FieldOf<::dbmodel::ColumnType::type> name{};

#define DBMODEL_SCHEMA_ENTRY(name, type, rule, dflt, index)                                                       \
    ::dbmodel::Column<Self>{::dbmodel::ColumnDef{#name, ::dbmodel::ColumnType::type, ::dbmodel::Rule::rule, dflt, \
                                                 ::dbmodel::Index::index},                                        \
                            &Self::name},

#define DBMODEL_DEFINE_SCHEMA(Record, COLUMNS)                                                                     \
    const ::dbmodel::RecordSchema<Record>& Record::Schema() {                                                      \
        using Self = Record;                                                                                       \
        static const ::dbmodel::RecordSchema<Record> schema(Record::TableName(), {COLUMNS(DBMODEL_SCHEMA_ENTRY)}); \
        return schema;                                                                                             \
    }
