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

}  // namespace

util::Status DeleteInChunks(Database& db, std::string_view table, std::string_view column, const Value& value) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration aim = db.limits().busy_timeout / kChunkShareOfBusyWait;
    const std::string from = " from " + dbmodel::QuoteIdent(table) + " where " + dbmodel::QuoteIdent(column) + "=?1";
    const std::string range = from + " and rowid>?2 and rowid<=?3";
    const std::string remove = "delete" + range;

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
    int64_t rows = kFirstChunkRows;
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
        upper->BindAll({value, after, last, rows - 1});
        auto row = upper->Step();
        if (!row) return std::unexpected(row.error());
        const int64_t to = *row ? upper->Int(0) : last;
        upper->Reset();  // ends the read before the chunk is deleted
        auto tx = db.Begin();
        if (!tx) return std::unexpected(tx.error());
        const auto began = Clock::now();
        if (auto st = tx->conn().Exec(remove, {value, after, to}); !st) return st;
        if (auto st = tx->Commit(); !st) return st;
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
