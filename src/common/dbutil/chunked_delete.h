#pragma once
// Deleting many rows without holding the writer for long: a bounded number of rows per statement, each
// statement a writer turn of its own, so that the writers queued meanwhile (collected batches) get in
// between.

#include <string_view>

#include "common/dbutil/database.h"
#include "common/dbutil/value.h"
#include "util/error.h"

namespace dbutil {

// Rows per statement at the default busy wait of 5 s (some tens of milliseconds of deleting); a shorter
// busy wait gets proportionally fewer, so that a statement stays a small part of what a writer waits.
inline constexpr int64_t kDeleteChunkRows = 2000;

// Deletes the rows of `table` whose `column` equals `value` in chunks, in the order they were stored.
// Rows stored after the call began stay. The first error ends it (the rows deleted so far stay deleted)
// and is returned.
util::Status DeleteInChunks(Database& db, std::string_view table, std::string_view column, const Value& value);

}  // namespace dbutil
