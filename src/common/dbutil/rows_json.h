#pragma once
// Query rows as JSON objects, the form in which lists and task data reach the web UI.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbutil/statement.h"
#include "util/error.h"
#include "util/json.h"

namespace util {

// Steps through all rows of a prepared (and bound) statement and returns a list with one object per
// row, keyed by the lower-cased column names; a later column with the same lower-cased name overwrites
// an earlier one. With a non-empty keep_only set, only columns whose key it maps to true are kept.
// Values by what SQLite delivers and the column's declared type:
//   NULL                                   -> null
//   declared date/datetime/timestamp       -> "YYYY-MM-DD HH:MM:SS.mmm" in the time's own clock (an
//                                             integer there is Unix seconds, or milliseconds above 10^12;
//                                             an unreadable text is 0001-01-01 00:00:00.000)
//   text or blob, declared decimal/numeric -> the number it reads as, 0 when it does not read
//   text or blob, declared json/jsonb      -> the decoded value, the text itself when it is not JSON
//   other text or blob                     -> the text
//   integer, floating                      -> the number
// No rows give an empty list. A failing step gives its error (the rows read before it are dropped).
Result<Json> BaseSQLRows2JsonArray(dbutil::Statement& rows, const std::map<std::string, bool>& keep_only = {});

namespace rows_json_detail {
// How a column's declared type shapes its cells.
enum class Decl : unsigned char { Plain, Time, Decimal, Json };
}  // namespace rows_json_detail

// The same rows written straight to JSON text, without building a tree first: the text is exactly what
// BaseSQLRows2JsonArray(rows) dumped with ensure_ascii and invalid UTF-8 replaced would be, so it is
// ASCII-only (every other character, U+2028 and U+2029 too, as \uXXXX) and can be handed to the page
// as it stands. Used for report pages, which can be large.
class RowsJsonWriter {
  public:
    // Works out the keys (sorted as JSON objects keep them) and declared types of the statement's columns.
    explicit RowsJsonWriter(const dbutil::Statement& rows);
    // Appends the statement's current row as one JSON object.
    void AppendRow(const dbutil::Statement& rows, std::string& out) const;

  private:
    struct Column {
        int index;                    // result column
        std::string key;              // the key already written as JSON text, with its colon
        rows_json_detail::Decl decl;  // from the declared type
    };
    std::vector<Column> columns_;
};

// All remaining rows of the statement as a JSON list, by RowsJsonWriter. A failing step gives its error.
Result<std::string> SQLRows2JsonText(dbutil::Statement& rows);

// Appends a text as a JSON string with ensure_ascii, invalid UTF-8 replaced by U+FFFD as the JSON
// library does it.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace util
