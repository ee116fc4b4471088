#pragma once
// The program's one database, quillane.db beside the executable, shared by every data operation.

#include <memory>
#include <string>

#include "common/dbutil/database.h"
#include "util/error.h"

namespace dbutil {

// The text of a failure to obtain the database's connection pool.
inline constexpr const char* kDbAccessFailed = "数据库访问失败";

// The process-wide handle: opened on the first call (the open error is returned and the next call tries
// again), then the same handle for every caller.
util::Result<std::shared_ptr<Database>> OpenLocalDB();

// The file OpenLocalDB opens: quillane.db in the executable's directory, unless a test chose another.
std::string LocalDBPath();

// For tests: makes OpenLocalDB open this file instead (an empty path restores the default), with these
// pool limits, and forgets the current handle, so the next OpenLocalDB opens the new file. Handles
// already handed out stay usable.
void SetLocalDBPathForTesting(std::string path, PoolLimits limits = {});

// Creates or extends every table, rewrites the fixed rows and creates the unique task-name indexes.
// Safe to run again: it only adds what is missing.
util::Status InitLocalDB();

// Compacts the database file (VACUUM) and empties its write-ahead log.
util::Status LocalDbVacuum();

}  // namespace dbutil
