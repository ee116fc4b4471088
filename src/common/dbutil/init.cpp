#include <span>
#include <string_view>

#include "common/dbutil/local_db.h"
#include "common/dbutil/migrate.h"
#include "common/dbutil/query.h"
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

// Older versions added these columns one by one. Only a column that is still missing is added, so a
// current file logs nothing here; a failing addition is logged like any failing statement and the
// initialisation goes on, as the table's own migration has added every column it knows.
util::Status PatchAfterTables(Database& db) {
    for (const dbmodel::ColumnPatch& patch : dbmodel::TaskPatchStatements()) {
        auto conn = db.Acquire();
        if (!conn) return std::unexpected(conn.error());
        auto present = QueryInt(*conn, "select count(*) from pragma_table_info(?) where name=?",
                                {std::string(patch.table), std::string(patch.column)});
        if (present && *present > 0) continue;
        (void)db.Exec(patch.sql);
    }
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
