#pragma once
// Brings a table to its record's description.

#include "common/dbutil/database.h"
#include "dbmodel/schema.h"
#include "util/error.h"

namespace dbutil {

// Creates the table with its plain indexes when it is missing. Otherwise adds the columns it lacks,
// redefines columns whose declared type, not-null rule or default differ (rebuilding the table with its
// rows, its other columns and its indexes kept), and creates missing plain indexes. Runs in one write
// transaction: a failure leaves the table as it was.
util::Status MigrateTable(Database& db, const dbmodel::TableDef& table);

}  // namespace dbutil
