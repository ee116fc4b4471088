// Rows to JSON over a temporary table whose declared column types, column names and cell values (of
// every storage class) the input chooses, through both writers: the JSON tree and the text written
// straight from the statement. The SQL is assembled only from the fixed tables below; every value is
// bound.

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/rows_json.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

namespace fuzz {
namespace {

using util::Json;

enum class Shape { Plain, Time, Decimal, Json };

struct DeclaredType {
    const char* sql;
    Shape shape;
};

constexpr DeclaredType kTypes[] = {
    {"", Shape::Plain},          {"INTEGER", Shape::Plain},   {"TEXT", Shape::Plain},
    {"REAL", Shape::Plain},      {"BLOB", Shape::Plain},      {"varchar(255)", Shape::Plain},
    {"DECIMAL(10,2)", Shape::Plain}, {"boolean", Shape::Plain}, {"datetime", Shape::Time},
    {"DATE", Shape::Time},       {"TimeStamp", Shape::Time},  {"decimal", Shape::Decimal},
    {"NUMERIC", Shape::Decimal}, {"json", Shape::Json},       {"JSONB", Shape::Json},
};
// Column names, some equal but for case: a later one overwrites an earlier one's key.
constexpr const char* kNames[] = {"id", "ID", "price", "Price", "created_at", "sku_props", "title", "x"};

// One connection for the whole process: the table is a temporary one of that connection.
dbutil::Connection& Conn() {
    static std::unique_ptr<dbutil::Connection> conn = [] {
        static TempDir dir("quill_fuzz_rows");
        auto db = dbutil::Database::Open((dir.path() / "rows.db").string());
        if (!db) std::abort();
        static std::shared_ptr<dbutil::Database> keep = *db;
        auto c = keep->Acquire();
        if (!c) std::abort();
        return std::make_unique<dbutil::Connection>(std::move(*c));
    }();
    return *conn;
}

bool IsTimeText(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    static constexpr char kForm[] = "dddd-dd-dd dd:dd:dd.ddd";
    if (s.size() != sizeof kForm - 1) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (kForm[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kForm[i]) return false;
    return true;
}

// Whether any number in the value is not finite.
bool HasNonFinite(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const Json& e : v)
            if (HasNonFinite(e)) return true;
    return false;
}

// Up to 40 bytes either side of a place in a text, for a message that may be about a large one; bytes
// other than printable ASCII as \xHH.
std::string Around(const std::string& text, size_t at) {
    size_t from = at > 40 ? at - 40 : 0;
    std::string out = "...";
    for (unsigned char c : text.substr(from, 80)) {
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "...";
}

}  // namespace

Problem RowsToJson(std::string_view input) {
    Reader in(input);
    int ncols = 1 + in.Byte() % 6;
    std::vector<DeclaredType> types;
    std::vector<std::string> names;
    std::string ddl = "create temp table fz (";
    for (int c = 0; c < ncols; ++c) {
        types.push_back(kTypes[in.Byte() % std::size(kTypes)]);
        names.push_back(kNames[in.Byte() % std::size(kNames)]);
        ddl += (c ? ", c" : "c") + std::to_string(c) + " " + types.back().sql;
    }
    ddl += ")";
    dbutil::Connection& conn = Conn();
    (void)conn.Exec("drop table if exists temp.fz");
    if (auto st = conn.Exec(ddl); !st) return "cannot create the table: " + st.error().message;

    std::string insert = "insert into temp.fz values (";
    for (int c = 0; c < ncols; ++c) insert += c ? ",?" : "?";
    insert += ")";
    auto ins = conn.Prepare(insert);
    if (!ins) return "cannot prepare the insert: " + ins.error().message;
    // kinds[row][col]: the storage class each cell was bound with.
    std::vector<std::vector<int>> kinds;
    for (int row = 0; row < 8 && !in.empty(); ++row) {
        kinds.emplace_back();
        sqlite3_stmt* st = ins->raw();
        sqlite3_reset(st);
        for (int c = 0; c < ncols; ++c) {
            int kind = in.Byte() % 5;
            kinds.back().push_back(kind);
            switch (kind) {
                case 0:
                    sqlite3_bind_null(st, c + 1);
                    break;
                case 1:
                    sqlite3_bind_int64(st, c + 1, static_cast<sqlite3_int64>(in.Bits64()));
                    break;
                case 2: {
                    uint64_t bits = in.Bits64();
                    double d;
                    std::memcpy(&d, &bits, sizeof d);
                    sqlite3_bind_double(st, c + 1, std::isfinite(d) ? d : 0.5);
                    break;
                }
                case 3: {
                    std::string s = in.Text();
                    sqlite3_bind_text(st, c + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
                    break;
                }
                default: {
                    std::string s = in.Text();
                    sqlite3_bind_blob(st, c + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
                    break;
                }
            }
        }
        if (sqlite3_step(st) != SQLITE_DONE) return std::string("cannot insert a row: ") + sqlite3_errmsg(conn.raw());
    }

    std::string select = "select ";
    for (int c = 0; c < ncols; ++c) select += (c ? ", c" : "c") + std::to_string(c) + " as " + names[c];
    select += " from temp.fz order by rowid";
    auto rows = conn.Prepare(select);
    if (!rows) return "cannot prepare the query: " + rows.error().message;
    auto list = util::BaseSQLRows2JsonArray(*rows);
    if (!list) return "rows to JSON failed: " + list.error().message;
    if (!list->is_array() || list->size() != kinds.size()) return "rows to JSON gives " + list->dump() + " for " +
                                                                   std::to_string(kinds.size()) + " rows";
    // The storage class of each cell in the file: the column's affinity may have turned a bound text
    // into a number, so the checks go by what SQLite delivers.
    std::string classes = "select ";
    for (int c = 0; c < ncols; ++c)
        classes += (c ? ", typeof(c" : "typeof(c") + std::to_string(c) + "), c" + std::to_string(c);
    classes += " from temp.fz order by rowid";
    auto typeofs = conn.Prepare(classes);
    if (!typeofs) return "cannot prepare the storage class query: " + typeofs.error().message;
    for (size_t r = 0; r < kinds.size(); ++r) {
        auto step = typeofs->Step();
        if (!step || !*step) return std::string("the storage class query ends early");
        const Json& obj = (*list)[r];
        if (!obj.is_object()) return "a row is no object: " + obj.dump();
        for (int c = 0; c < ncols; ++c) {
            // Only the last column of a key (ASCII case ignored) shows under it.
            bool shadowed = false;
            for (int later = c + 1; later < ncols; ++later)
                shadowed = shadowed || strcasecmp(names[later].c_str(), names[c].c_str()) == 0;
            if (shadowed) continue;
            std::string key = names[c];
            for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            auto it = obj.find(key);
            if (it == obj.end()) return "row " + std::to_string(r) + " lacks the key " + key;
            std::string stored = typeofs->Text(2 * c);
            std::string shown = it->dump(-1, ' ', false, Json::error_handler_t::replace);
            std::string where = key + " (" + types[c].sql + ", stored as " + stored + ") gives " + shown;
            // A json cell holding the text "null" decodes to null; any other cell is null only for NULL.
            if (stored == "null" ? !it->is_null() : it->is_null() && types[c].shape != Shape::Json)
                return "the cell " + where;
            if (types[c].shape == Shape::Time && stored != "null" && stored != "real" && !IsTimeText(*it))
                return "the time cell " + where;
            if (types[c].shape == Shape::Decimal && stored != "null" && !it->is_number())
                return "the decimal cell " + where;
            if (types[c].shape == Shape::Plain && (stored == "text" || stored == "blob") && !it->is_string())
                return "the cell " + where;
            // A number read from a text must be finite; a floating value SQLite itself holds is shown as is.
            if ((stored == "text" || stored == "blob") && HasNonFinite(*it))
                return "the cell " + where + ", a number that is not finite";
        }
    }
    // Report pages skip the tree: the same rows written straight to text must be exactly the tree's text
    // as the page gets it (ensure_ascii, invalid UTF-8 replaced), and nothing but printable ASCII.
    rows->Reset();
    auto text = util::SQLRows2JsonText(*rows);
    if (!text) return "rows to JSON text failed: " + text.error().message;
    for (size_t i = 0; i < text->size(); ++i)
        if (unsigned char c = static_cast<unsigned char>((*text)[i]); c < 0x20 || c > 0x7E)
            return "rows to JSON text holds the byte " + std::to_string(c) + " at " + std::to_string(i) + ": " +
                   Around(*text, i);
    std::string tree_text = list->dump(-1, ' ', true, Json::error_handler_t::replace);
    if (*text != tree_text) {
        size_t at = std::mismatch(text->begin(), text->end(), tree_text.begin(), tree_text.end()).first - text->begin();
        return "rows to JSON text differs from the tree's text at byte " + std::to_string(at) + ": " +
               Around(*text, at) + " against " + Around(tree_text, at);
    }
    return std::nullopt;
}

}  // namespace fuzz
