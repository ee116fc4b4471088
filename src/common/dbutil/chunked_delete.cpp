#include "common/dbutil/chunked_delete.h"

#include <algorithm>
#include <limits>
#include <string>

#include "dbmodel/schema.h"

namespace dbutil {

util::Status DeleteInChunks(Database& db, std::string_view table, std::string_view column, const Value& value) {
    const int64_t chunk =
        std::max<int64_t>(16, kDeleteChunkRows * db.limits().busy_timeout.count() / kBusyTimeout.count());
    const std::string from = " from " + dbmodel::QuoteIdent(table) + " where " + dbmodel::QuoteIdent(column) + "=?1";
    const std::string range = from + " and rowid>?2 and rowid<=?3";

    auto conn = db.Acquire();
    if (!conn) return std::unexpected(conn.error());
    // The newest row there now: while it exists, rows stored later get larger rowids. The chunks go up
    // in rowid order, so it is deleted by the last one.
    int64_t last = 0;
    {
        auto newest = conn->Prepare("select max(rowid)" + from);
        if (!newest) return std::unexpected(newest.error());
        newest->BindAll({value});
        auto row = newest->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row || newest->IsNull(0)) return {};
        last = newest->Int(0);
    }
    auto upper = conn->Prepare("select coalesce((select rowid" + range + " order by rowid limit 1 offset ?4),?3)");
    if (!upper) return std::unexpected(upper.error());
    auto remove = conn->Prepare("delete" + range);
    if (!remove) return std::unexpected(remove.error());
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        upper->BindAll({value, after, last, chunk - 1});
        auto row = upper->Step();
        if (!row) return std::unexpected(row.error());
        const int64_t to = *row ? upper->Int(0) : last;
        upper->Reset();  // ends the read before the delete writes
        remove->BindAll({value, after, to});
        if (auto st = remove->Exec(); !st) return st;
        if (to >= last) return {};
        after = to;
    }
}

}  // namespace dbutil
