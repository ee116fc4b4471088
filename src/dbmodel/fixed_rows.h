#pragma once
// The statements that rewrite the fixed platform and sort-rule rows, the older column patches and the
// unique task-name indexes. The database layer runs them during initialisation.

#include <span>
#include <string_view>

namespace dbmodel {

// Deletes and re-inserts the six platform rows (run together in one transaction).
std::span<const std::string_view> PlatformInitStatements();

// Deletes and re-inserts the twenty sort rules of taobao and tmall (run together in one transaction).
std::span<const std::string_view> PlatformSortRuleInitStatements();

// A column addition from an older version: the statement that adds `column` to `table`.
struct ColumnPatch {
    std::string_view table;
    std::string_view column;
    std::string_view sql;
};

// Column additions from older versions of the goods tables; each is run only while its column is missing.
std::span<const ColumnPatch> TaskPatchStatements();

// Task names are unique per task table across all users.
inline constexpr std::string_view kGoodsTaskNameIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS unidx_goods_task_name ON \"goods_task\" (name)";
inline constexpr std::string_view kSkuTaskNameIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS unidx_sku_task_name ON \"sku_task\" (name)";
inline constexpr std::string_view kCommentTaskNameIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS unidx_comment_task_name ON \"comment_task\" (name)";

}  // namespace dbmodel
