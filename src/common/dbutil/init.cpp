#include <span>
#include <string_view>

#include "common/dbutil/local_db.h"
#include "common/dbutil/migrate.h"
#include "dbmodel/fixed_rows.h"
#include "dbmodel/tables.h"

namespace dbutil {

namespace {

// The fixed rows are deleted and inserted together, so a failure never leaves their table empty.
util::Status RewriteFixedRows(Database& db, std::span<const std::string_view> statements) {
    return db.Transact([&](Connection& conn) -> util::Status {
        for (std::string_view sql : statements) {
            auto st = conn.Exec(sql);
            if (!st) return st;
        }
        return {};
    });
}

// Older versions added these columns one by one; each fails (and is logged) once the column exists.
util::Status PatchAfterTables(Database& db) {
    for (std::string_view sql : dbmodel::TaskPatchStatements()) (void)db.Exec(sql);
    return db.Exec(dbmodel::kGoodsTaskNameIndex);
}

template <class... R>
util::Status MigrateAll(Database& db) {
    util::Status st;
    ((st = st ? MigrateTable(db, R::Schema().table()) : st), ...);
    return st;
}

}  // namespace

util::Status InitLocalDB() {
    auto opened = OpenLocalDB();
    if (!opened) return std::unexpected(opened.error());
    Database& db = **opened;
    using namespace dbmodel;

    if (auto st = MigrateAll<Platform>(db); !st) return st;
    if (auto st = RewriteFixedRows(db, PlatformInitStatements()); !st) return st;
    if (auto st = MigrateAll<PlatformSortRule>(db); !st) return st;
    if (auto st = RewriteFixedRows(db, PlatformSortRuleInitStatements()); !st) return st;
    if (auto st = MigrateAll<GoodsTask, TaskResultGoods, TaskResultGoodsSku>(db); !st) return st;
    if (auto st = PatchAfterTables(db); !st) return st;
    if (auto st = MigrateAll<RptTable, SkuTask, SkuTaskItem, SkuTaskResult>(db); !st) return st;
    if (auto st = db.Exec(kSkuTaskNameIndex); !st) return st;
    if (auto st = MigrateAll<CommentTask, CommentTaskItem, CommentTaskResult>(db); !st) return st;
    return db.Exec(kCommentTaskNameIndex);
}

}  // namespace dbutil
