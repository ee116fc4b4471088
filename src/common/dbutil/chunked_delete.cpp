#include "common/dbutil/chunked_delete.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "dbmodel/schema.h"

namespace dbutil {

namespace {

// Rows of the first chunk, and the bounds of the later ones, whose size follows the pace of the one
// before: twice as many after a chunk that took less than half its time, half as many after one that
// took longer.
constexpr int64_t kFirstChunkRows = 64;
constexpr int64_t kFewestChunkRows = 8;
constexpr int64_t kMostChunkRows = 65536;
// The share of the busy wait that one chunk may hold the writer.
constexpr int kChunkShareOfBusyWait = 20;

// The rows to delete, as they were when the delete began: rowid and primary key of each.
constexpr const char* kCreateRowsSql = "create temp table chunked_delete_rows(rid integer primary key, id)";

}  // namespace

util::Status DeleteInChunks(Database& db, std::string_view table, std::string_view column, const Value& value) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration aim = db.limits().busy_timeout / kChunkShareOfBusyWait;
    const std::string quoted = dbmodel::QuoteIdent(table);

    // The rows are taken down in one read beside the writers, into a temporary table that goes with the
    // connection. A row counts as one of them only while its rowid and id both match: once the newest of
    // them is deleted, a row stored later may get the rowid of one deleted meanwhile (SQLite hands out the
    // largest rowid + 1), but never its id.
    auto conn = db.Acquire();
    if (!conn) return std::unexpected(conn.error());
    conn->CloseOnRelease();
    if (auto st = conn->ExecOnTemp(kCreateRowsSql); !st) return st;
    if (auto st = conn->ExecOnTemp("insert into temp.chunked_delete_rows select rowid,id from " + quoted + " where " +
                                       dbmodel::QuoteIdent(column) + "=?1",
                                   {value});
        !st)
        return st;
    int64_t last = 0;
    {
        auto newest = conn->Prepare("select max(rid) from temp.chunked_delete_rows");
        if (!newest) return std::unexpected(newest.error());
        auto row = newest->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row || newest->IsNull(0)) return {};
        last = newest->Int(0);
    }
    const std::string taken = "(select id from temp.chunked_delete_rows where rid=" + quoted + ".rowid)";
    const std::string remove = "delete from " + quoted + " where " + dbmodel::QuoteIdent(column) +
                               "=?1 and rowid>?2 and rowid<=?3 and id=" + taken;
    auto upper = conn->Prepare(
        "select coalesce((select rid from temp.chunked_delete_rows where rid>?1 order by rid limit 1 offset ?2),?3)");
    if (!upper) return std::unexpected(upper.error());
    int64_t rows = kFirstChunkRows;
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        upper->BindAll({after, rows - 1, last});
        auto row = upper->Step();
        if (!row) return std::unexpected(row.error());
        const int64_t to = *row ? upper->Int(0) : last;
        upper->Reset();  // ends the read before the chunk is deleted
        // Each chunk an ordinary writer turn of its own, on this connection that holds the rows.
        Clock::time_point began;
        auto st = db.Transact(*conn, [&](Connection& c) {
            began = Clock::now();
            return c.Exec(remove, {value, after, to});
        });
        if (!st) return st;
        const auto took = Clock::now() - began;
        if (to >= last) return {};
        after = to;
        if (took < aim / 2)
            rows = std::min(rows * 2, kMostChunkRows);
        else if (took > aim)
            rows = std::max(rows / 2, kFewestChunkRows);
    }
}

}  // namespace dbutil
