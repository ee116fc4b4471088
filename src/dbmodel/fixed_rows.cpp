/*
 * Keeps the fixed initialisation statements in constexpr arrays and hands them out as spans for
 * the database layer to run. In each platform and sort-rule list the delete comes first, so
 * running a list in order leaves exactly the listed rows whatever the table held before.
 */
#include "dbmodel/fixed_rows.h"

namespace dbmodel {

namespace {

constexpr std::string_view kPlatformInit[] = {
    "delete from platform",
    "insert into platform(id,name,logo_url)values('taobao','淘宝','taobao.svg'),('tmall','天猫','tmall.svg'),"
    "('jd','京东','jd.svg'),('pdd','拼多多','pdd.svg'),('douyin','抖音','douyin.svg'),"
    "('xiaohongshu','小红书','xiaohongshu.svg')",
};

// There are two inserts of ten rows each, taobao then tmall. Each platform has rule_id 0 to 4
// under type 0 and again under type 1, twenty rows in all.
constexpr std::string_view kSortRuleInit[] = {
    "delete from platform_sort_rule",
    "insert into platform_sort_rule(type,platform_id,rule_id,name)values(0,'taobao',0,'综合排序'),"
    "(0,'taobao',1,'销量排序'),(0,'taobao',2,'信用排序'),(0,'taobao',3,'价格升序'),(0,'taobao',4,'价格降序'),"
    "(1,'taobao',0,'人气排序'),(1,'taobao',1,'销量排序'),(1,'taobao',2,'新品排序'),(1,'taobao',3,'价格升序'),"
    "(1,'taobao',4,'收藏降序')",
    "insert into platform_sort_rule(type,platform_id,rule_id,name)values(0,'tmall',0,'综合排序'),"
    "(0,'tmall',1,'销量排序'),(0,'tmall',2,'信用排序'),(0,'tmall',3,'价格升序'),(0,'tmall',4,'价格降序'),"
    "(1,'tmall',0,'人气排序'),(1,'tmall',1,'销量排序'),(1,'tmall',2,'新品排序'),(1,'tmall',3,'价格升序'),"
    "(1,'tmall',4,'收藏降序')",
};

// Each entry names the table and column to look for before running its ALTER TABLE. SQLite rejects
// ADD COLUMN for a column that already exists.
constexpr ColumnPatch kTaskPatches[] = {
    {"goods_task", "start_price", "ALTER TABLE goods_task ADD COLUMN start_price REAL"},
    {"goods_task", "end_price", "ALTER TABLE goods_task ADD COLUMN end_price REAL"},
    {"goods_task", "filters", "ALTER TABLE goods_task ADD COLUMN filters TEXT"},
    {"goods_task", "services", "ALTER TABLE goods_task ADD COLUMN services TEXT"},
    {"goods_task", "fetch_page_sku", "ALTER TABLE goods_task ADD COLUMN fetch_page_sku boolean DEFAULT false"},
    {"goods_task", "fetch_all", "ALTER TABLE goods_task ADD COLUMN fetch_all boolean DEFAULT false"},
    {"task_result_goods", "sku_cate1", "ALTER TABLE task_result_goods ADD COLUMN sku_cate1 TEXT"},
    {"task_result_goods", "sku_cate2", "ALTER TABLE task_result_goods ADD COLUMN sku_cate2 TEXT"},
};

}  // namespace

// The spans view static arrays, so they stay valid for the whole program.
std::span<const std::string_view> PlatformInitStatements() {
    return kPlatformInit;
}
std::span<const std::string_view> PlatformSortRuleInitStatements() {
    return kSortRuleInit;
}
std::span<const ColumnPatch> TaskPatchStatements() {
    return kTaskPatches;
}

}  // namespace dbmodel
