#pragma once
// The task side of the database: the fixed platform and sort-rule tables, goods search tasks, SKU and
// comment tasks with their items, and the registry of report tables.

#include <string_view>

#include "dbmodel/schema.h"

// C(name, type, null rule, default, index)
#define DBMODEL_PLATFORM_COLUMNS(C)        \
    C(id, Text, Key, nullptr, Plain)       \
    C(name, Text, NotNull, nullptr, Plain) \
    C(logo_url, Text, Nullable, nullptr, Plain)

#define DBMODEL_PLATFORM_SORT_RULE_COLUMNS(C) \
    C(type, Integer, Key, nullptr, Plain)     \
    C(platform_id, Text, Key, nullptr, Plain) \
    C(rule_id, Integer, Key, nullptr, Plain)  \
    C(name, Text, NotNull, nullptr, Indexed)

#define DBMODEL_GOODS_TASK_COLUMNS(C)                               \
    C(id, Text, Key, nullptr, Plain)                                \
    C(platform, Text, NotNull, nullptr, Indexed)                    \
    C(name, Text, NotNull, nullptr, Plain)                          \
    C(open_type, Integer, NotNull, "0", Plain)                      \
    C(search_url, Text, NotNull, "''", Indexed)                     \
    C(keywords, Text, NotNull, nullptr, Plain)                      \
    C(shop_id, Text, Nullable, nullptr, Plain)                      \
    C(sort_rule, Integer, NotNull, "0", Plain)                      \
    C(start_price, Real, Nullable, nullptr, Plain)                  \
    C(end_price, Real, Nullable, nullptr, Plain)                    \
    C(filters, Text, Nullable, nullptr, Plain)                      \
    C(services, Text, Nullable, nullptr, Plain)                     \
    C(type, Integer, NotNull, "0", Plain)                           \
    C(start_at, Datetime, Nullable, nullptr, Plain)                 \
    C(state, Integer, NotNull, "0", Plain)                          \
    C(run_state, Integer, NotNull, "0", Plain)                      \
    C(fetch_sku, Numeric, NotNull, "false", Plain)                  \
    C(fetch_page_sku, Numeric, NotNull, "false", Plain)             \
    C(fetch_all, Numeric, NotNull, "false", Plain)                  \
    C(max_page, Integer, NotNull, "10", Plain)                      \
    C(finished_pages, Integer, NotNull, "0", Plain)                 \
    C(finished_at, Datetime, Nullable, nullptr, Plain)              \
    C(remark, Text, Nullable, nullptr, Plain)                       \
    C(errmsg, Text, Nullable, nullptr, Plain)                       \
    C(cuserid, Varchar50, Nullable, nullptr, Indexed)               \
    C(created_at, Datetime, NotNull, ::dbmodel::kNowDefault, Plain) \
    C(updated_at, Datetime, Stamped, nullptr, Plain)

// SKU tasks and comment tasks share their columns.
#define DBMODEL_ITEM_TASK_COLUMNS(C)                                \
    C(id, Text, Key, nullptr, Plain)                                \
    C(platform, Text, NotNull, nullptr, Indexed)                    \
    C(name, Text, NotNull, nullptr, Indexed)                        \
    C(open_type, Integer, NotNull, "0", Plain)                      \
    C(start_at, Datetime, Nullable, nullptr, Plain)                 \
    C(run_state, Integer, NotNull, "0", Plain)                      \
    C(finished_at, Datetime, Nullable, nullptr, Plain)              \
    C(remark, Text, Nullable, nullptr, Plain)                       \
    C(errmsg, Text, Nullable, nullptr, Plain)                       \
    C(cuserid, Varchar50, Nullable, nullptr, Indexed)               \
    C(created_at, Datetime, NotNull, ::dbmodel::kNowDefault, Plain) \
    C(updated_at, Datetime, Stamped, nullptr, Plain)

// seq is the item's position in its task's link list: the stored order of the items, which implicit
// row ids do not keep once VACUUM or a table rebuild renumbers them.
#define DBMODEL_TASK_ITEM_COLUMNS(C)            \
    C(id, Text, Key, nullptr, Plain)            \
    C(task_id, Text, NotNull, nullptr, Indexed) \
    C(item_url, Text, NotNull, "''", Indexed)   \
    C(seq, Integer, NotNull, "0", Plain)

#define DBMODEL_RPTTABLE_COLUMNS(C)                                 \
    C(id, Text, Key, nullptr, Plain)                                \
    C(name, Text, Nullable, nullptr, Plain)                         \
    C(type, Integer, NotNull, "0", Plain)                           \
    C(cuserid, Text, NotNull, nullptr, Plain)                       \
    C(rptcount, Integer, NotNull, "0", Plain)                       \
    C(created_at, Datetime, NotNull, ::dbmodel::kNowDefault, Plain) \
    C(accessed_at, Datetime, NotNull, ::dbmodel::kNowDefault, Plain)

namespace dbmodel {

// One e-commerce platform; the six rows are rewritten at every initialisation.
struct Platform {
    DBMODEL_PLATFORM_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "platform"; }
    static const RecordSchema<Platform>& Schema();
};

// A sort order a goods search task may choose (type 0 keyword search, 1 shop search).
struct PlatformSortRule {
    DBMODEL_PLATFORM_SORT_RULE_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "platform_sort_rule"; }
    static const RecordSchema<PlatformSortRule>& Schema();
};

// A goods search task: a keyword search (type 0) or a shop search (type 1).
struct GoodsTask {
    DBMODEL_GOODS_TASK_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "goods_task"; }
    static const RecordSchema<GoodsTask>& Schema();
};

// A task collecting the SKUs of a list of product pages (its items).
struct SkuTask {
    DBMODEL_ITEM_TASK_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "sku_task"; }
    static const RecordSchema<SkuTask>& Schema();
};

// A task collecting the reviews of a list of product pages (its items).
struct CommentTask {
    DBMODEL_ITEM_TASK_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "comment_task"; }
    static const RecordSchema<CommentTask>& Schema();
};

// One product page link of a SKU task. state is not stored: 1 when results exist for the item.
struct SkuTaskItem {
    DBMODEL_TASK_ITEM_COLUMNS(DBMODEL_FIELD)
    int64_t state = 0;
    static constexpr std::string_view TableName() { return "sku_task_item"; }
    static const RecordSchema<SkuTaskItem>& Schema();
};

// One product page link of a comment task. state is not stored: 1 when results exist for the item.
struct CommentTaskItem {
    DBMODEL_TASK_ITEM_COLUMNS(DBMODEL_FIELD)
    int64_t state = 0;
    static constexpr std::string_view TableName() { return "comment_task_item"; }
    static const RecordSchema<CommentTaskItem>& Schema();
};

// The registry of report tables; the report table of a row is named "_rt_" followed by its id.
struct RptTable {
    DBMODEL_RPTTABLE_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "rpttable"; }
    static const RecordSchema<RptTable>& Schema();
};

}  // namespace dbmodel
