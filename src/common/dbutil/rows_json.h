#pragma once
// Query rows as JSON objects, the form in which lists and task data reach the web UI.

#include <map>
#include <string>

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

}  // namespace util
