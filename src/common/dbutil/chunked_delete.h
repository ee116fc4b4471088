#pragma once
// Deleting many rows without holding the writer for long: a bounded number of rows per transaction, each
// a writer turn of its own, so that the writers queued meanwhile (collected batches) get in between.

#include <string_view>

#include "common/dbutil/database.h"
#include "common/dbutil/value.h"
#include "util/error.h"

namespace dbutil {

// Deletes the rows of `table` whose `column` equals `value` in chunks, in the order they were stored,
// each chunk sized to hold the writer for about a twentieth of the busy wait (250 ms at 5 s: some
// thousands of rows; smaller chunks would rewrite the same index pages in many more commits). Exactly the
// rows that matched when the call began are deleted: rows stored meanwhile stay, even where they reuse
// the rowid of a row deleted meanwhile. The table's primary key is its column `id`. The first error ends
// it (the rows deleted so far stay deleted) and is returned.
util::Status DeleteInChunks(Database& db, std::string_view table, std::string_view column, const Value& value);

}  // namespace dbutil
