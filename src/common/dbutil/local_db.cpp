#include "common/dbutil/local_db.h"

#include <mutex>
#include <new>

#include "util/paths.h"

namespace dbutil {

namespace {

// LocalDB: the process-wide handle, absent until the first successful open.
// LocalDBPathOverride: the file tests chose instead of the default, empty for the default.
// LocalDBLimits: the pool's limits (tests may choose others).
// All guarded by LocalDBLock.
std::mutex LocalDBLock;
std::shared_ptr<Database> LocalDB;
std::string LocalDBPathOverride;
PoolLimits LocalDBLimits;

std::string DefaultPath() {
    std::string dir = util::GetCurrentDirectory();
    if (dir.empty()) return "";
    return util::GetExeAbsolutePath("quillane.db");
}

std::string PathLocked() {
    return LocalDBPathOverride.empty() ? DefaultPath() : LocalDBPathOverride;
}

}  // namespace

std::string LocalDBPath() {
    std::lock_guard lock(LocalDBLock);
    return PathLocked();
}

void SetLocalDBPathForTesting(std::string path, PoolLimits limits) {
    std::lock_guard lock(LocalDBLock);
    LocalDBPathOverride = std::move(path);
    LocalDBLimits = limits;
    LocalDB.reset();
}

util::Result<std::shared_ptr<Database>> OpenLocalDB() {
    std::lock_guard lock(LocalDBLock);
    if (LocalDB) return LocalDB;
    std::string path = PathLocked();
    // Without the executable's directory there is no place for the file.
    if (path.empty()) return util::Fail(kDbAccessFailed);
    try {
        auto db = Database::Open(std::move(path), LocalDBLimits);
        if (!db) return std::unexpected(db.error());
        LocalDB = *db;
        return LocalDB;
    } catch (const std::exception&) {
        return util::Fail(kDbAccessFailed);
    }
}

util::Status LocalDbVacuum() {
    auto db = OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // The compacted pages go through the write-ahead log; the file shrinks once the log is copied back
    // and emptied, which Compact does before it returns (or says that it could not).
    return (*db)->Compact();
}

}  // namespace dbutil
