/*
 * Runs ad-hoc SQL on a caller's connection and returns it as generic rows, a single integer, JSON
 * values or JSON text. Each function prepares the text, binds params in order with BindAll, then
 * steps or hands the statement to a JSON writer.
 */
#include "common/dbutil/query.h"

#include <string>

#include "common/dbutil/rows_json.h"

namespace dbutil {

util::Result<std::vector<model::CommonData>> QueryCommonData(Connection& conn, std::string_view sql,
                                                             const Params& params) {
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    // Aliases are lowercased once per statement (ASCII only), so "Text1" and "text1" reach the
    // same field.
    std::vector<std::string> aliases;
    for (int i = 0; i < st->ColumnCount(); ++i) {
        std::string a(st->ColumnName(i));
        for (char& c : a)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        aliases.push_back(std::move(a));
    }
    std::vector<model::CommonData> out;
    for (;;) {
        auto row = st->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        model::CommonData& data = out.emplace_back();
        for (size_t i = 0; i < aliases.size(); ++i) {
            int col = static_cast<int>(i);
            // A NULL is skipped, leaving the field at its zero value.
            if (st->IsNull(col)) continue;
            // All three readings are passed; the alias decides which one the field takes.
            model::SetCommonDataField(data, aliases[i], st->Text(col), st->Int(col), st->Float(col));
        }
    }
    return out;
}

util::Result<int64_t> QueryInt(Connection& conn, std::string_view sql, const Params& params) {
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    // No row, or a statement with no result columns, gives 0 rather than an error.
    if (!*row || st->ColumnCount() == 0) return int64_t{0};
    return st->Int(0);
}

util::Result<util::Json> QueryJson(Connection& conn, std::string_view sql, const Params& params) {
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    return util::BaseSQLRows2JsonArray(*st);
}

util::Result<std::string> QueryJsonText(Connection& conn, std::string_view sql, const Params& params) {
    auto st = conn.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(params);
    return util::SQLRows2JsonText(*st);
}

}  // namespace dbutil
