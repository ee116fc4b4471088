#include "daemons/clear_data.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "dbmodel/schema.h"

namespace daemons {

namespace {

// Report tables are matched by their exact "_rt_" prefix: in a LIKE pattern the underscores would be
// wildcards and match other tables.
constexpr const char* kStaleReportTables =
    "select a.name text1 from sqlite_master a where a.type='table' and length(a.name)>4 and "
    "substr(a.name,1,4)='_rt_' and not exists(select 1 from rpttable b where a.name = '_rt_' || b.id and "
    "b.accessed_at >= datetime('now','localtime','-12 hour'))";

void LogError(const std::string& text) {
    std::string line = "[error] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

util::Status doClearData() {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto conn = (*db)->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto stale = dbutil::QueryCommonData(*conn, kStaleReportTables);
    if (!stale) return std::unexpected(stale.error());

    util::Status result;
    for (const model::CommonData& row : *stale) {
        // A long turn: dropping a large report table takes a while, and the writers wait it out.
        auto dropped = (*db)->TransactLong(
            [&](dbutil::Connection& tx) { return tx.Exec("drop table " + dbmodel::QuoteIdent(row.text1)); });
        if (!dropped) {
            LogError("report table clean-up: drop " + row.text1 + ": " + dropped.error().message);
            result = dropped;
            continue;
        }
        (void)conn->Exec("delete from rpttable where '_rt_'||id=?", {row.text1});
    }
    return result;
}

void ClearDataService(std::stop_token stop, std::chrono::milliseconds period) {
    std::mutex wait_lock;  // only for the interruptible wait
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        if (auto st = doClearData(); !st) LogError("report table clean-up: " + st.error().message);
        std::unique_lock lock(wait_lock);
        wake.wait_for(lock, stop, period, [] { return false; });
    }
}

}  // namespace daemons
