// The SKU results list and the comment results list: rows collected for the items of SKU and comment
// tasks, oldest first. The two are twins over their own result, task and item tables.

#include "services/item_result.h"
#include "services/report_list.h"

namespace services {

namespace {

// item_filter: the condition matching a row by the link of the item it was collected for.
void AddConditions(const char* item_filter, const util::Json& filter, ReportWhere& where) {
    // Each filter key adds its condition only when its text is non-empty, so an absent or blank
    // key filters nothing; task_name and item_url go through LikeAny, while task_id must match
    // exactly.
    if (std::string v = FilterText(filter, "task_name"); !v.empty()) where.Add("t.name like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "task_id"); !v.empty()) where.Add("a.task_id = ?", {v});
    if (std::string v = FilterText(filter, "item_url"); !v.empty()) where.Add(item_filter, {LikeAny(v)});
    // date() keeps only the day part of created_at, so both bounds take in whole days: the same
    // day given as created_begin and created_end keeps every row of that day.
    if (std::string v = FilterText(filter, "created_begin"); !v.empty()) where.Add("date(a.created_at) >= ?", {v});
    if (std::string v = FilterText(filter, "created_end"); !v.empty()) where.Add("date(a.created_at) <= ?", {v});
    // platforms is a list bound into one in-condition; an empty list adds no condition rather than
    // matching nothing.
    if (auto list = FilterTexts(filter, "platforms"); !list.empty()) where.AddIn("a.platform in ?", ToParams(list));
}

// The product and shop columns of both lists, after their own.
const std::vector<ReportColumn>& ProductColumns() {
    // A function-local static, built once on first use and shared by both lists, so the product
    // and shop columns always come in the same order in each catalogue.
    static const std::vector<ReportColumn> columns = {
        {.key = "sku_cate1", .label = "规格1"},
        {.key = "sku_cate2", .label = "规格2"},
        {.key = "sku_id", .label = "SKUID"},
        {.key = "shop_id", .label = "店铺ID"},
        {.key = "nick", .label = "掌柜昵称"},
        {.key = "pic_path", .label = "商品图片", .link = true, .image = true},
        {.key = "auction_url", .label = "商品网址", .link = true},
        {.key = "price", .label = "价格", .align = "right"},
        {.key = "price_with_rate", .label = "到手价", .align = "right"},
        {.key = "real_sales", .label = "销量"},
        {.key = "procity", .label = "省市"},
        {.key = "coupon_info", .label = "优惠信息"},
        {.key = "active_info", .label = "活动信息"},
        {.key = "shop_title", .label = "店铺标题"},
        {.key = "shop_url", .label = "店铺网址", .link = true},
        {.key = "task_name", .label = "任务名称"},
        {.key = "created_at", .label = "创建时间"},
    };
    return columns;
}

// own is taken by value and the shared columns are appended after it, so a list's own columns lead
// its catalogue: the SKU list's 4 plus the 17 shared give 21 entries, and the comment list's 13
// plus 17 give 30.
std::vector<ReportColumn> Catalogue(std::vector<ReportColumn> own) {
    own.insert(own.end(), ProductColumns().begin(), ProductColumns().end());
    return own;
}

// The inner joins on the task and the item drop any result row whose task or item row no longer
// exists. The left join on platform keeps rows with an unknown platform, and their platform_name
// is null. t.name is aliased task_name so that it fills the shared task_name column.
const ReportList& SkuResultList() {
    static const ReportList list{
        .api = "sku_task_result.list",
        .select =
            "a.id,a.sti_id,a.task_id,a.platform,p.name platform_name,a.shop_id,a.sku_id,a.sku_cate1,"
            "a.sku_cate2,a.price_with_rate,a.item_id,a.title,a.pic_path,a.auction_url,a.price,a.real_sales,"
            "a.procity,a.nick,a.shop_title,a.shop_url,t.name task_name,a.created_at,a.coupon_info,"
            "a.active_info",
        .table = "sku_task_result",
        .joins = {"inner join sku_task t on a.task_id=t.id", "inner join sku_task_item sti on a.sti_id=sti.id",
                  "left join platform p on a.platform=p.id"},
        .order = "a.created_at",
        .conditions = [](const util::Json& filter,
                         ReportWhere& where) { AddConditions("sti.item_url like ?", filter, where); },
        .extra_step = nullptr,
        .catalogue = Catalogue({
            {.key = "platform_name", .label = "电商平台"},
            {.key = "item_id", .label = "商品ID"},
            {.key = "title", .label = "标题"},
            {.key = "id", .label = "SKU结果ID"},
        }),
        .default_fields = {"item_id",     "platform_name", "title", "sku_cate1",       "sku_cate2",  "sku_id",
                           "pic_path",    "auction_url",   "price", "price_with_rate", "real_sales", "procity",
                           "coupon_info", "active_info",   "nick",  "shop_id",         "shop_title", "shop_url",
                           "task_name",   "created_at",    "id"},
        .default_fields_for = nullptr,
    };
    // Returned by reference to a static that is built once, so every call sees the same
    // description.
    return list;
}

// This follows the SKU list's layout but joins comment_task_item through cti_id, and the item_url
// filter tests that item's link. image_urls and append_image_urls are marked as image lists, where
// the shared pic_path is marked as a single image link.
const ReportList& CommentResultList() {
    static const ReportList list{
        .api = "comment_task_result.list",
        .select =
            "a.id,a.cti_id,a.task_id,a.platform,p.name platform_name,a.user_name,a.release_date,a.sku_title,"
            "a.like_count,a.content,a.append_content,a.image_urls,a.append_image_urls,a.reply,a.shop_id,"
            "a.sku_id,a.sku_cate1,a.sku_cate2,a.price_with_rate,a.item_id,a.title,a.pic_path,a.auction_url,"
            "a.price,a.real_sales,a.procity,a.nick,a.shop_title,a.shop_url,t.name task_name,a.created_at,"
            "a.coupon_info,a.active_info",
        .table = "comment_task_result",
        .joins = {"inner join comment_task t on a.task_id=t.id", "inner join comment_task_item cti on a.cti_id=cti.id",
                  "left join platform p on a.platform=p.id"},
        .order = "a.created_at",
        .conditions = [](const util::Json& filter,
                         ReportWhere& where) { AddConditions("cti.item_url like ?", filter, where); },
        .extra_step = nullptr,
        .catalogue = Catalogue({
            {.key = "platform_name", .label = "电商平台"},
            {.key = "item_id", .label = "商品ID"},
            {.key = "title", .label = "商品标题"},
            {.key = "sku_title", .label = "评价的商品"},
            {.key = "user_name", .label = "评价人"},
            {.key = "release_date", .label = "评价时间"},
            {.key = "like_count", .label = "有用数"},
            {.key = "content", .label = "评价内容"},
            {.key = "image_urls", .label = "评价图片", .images = true},
            {.key = "append_content", .label = "追加评价"},
            {.key = "append_image_urls", .label = "追加评价图片", .images = true},
            {.key = "reply", .label = "商家回复"},
            {.key = "id", .label = "评价结果ID"},
        }),
        .default_fields =
            {"item_id",         "platform_name", "sku_title",      "user_name",         "release_date", "like_count",
             "content",         "image_urls",    "append_content", "append_image_urls", "reply",        "title",
             "sku_cate1",       "sku_cate2",     "sku_id",         "pic_path",          "auction_url",  "price",
             "price_with_rate", "real_sales",    "procity",        "coupon_info",       "active_info",  "nick",
             "shop_id",         "shop_title",    "shop_url",       "task_name",         "created_at",   "id"},
        .default_fields_for = nullptr,
    };
    // As for the SKU list, it is built once and shared by reference.
    return list;
}

}  // namespace

ServiceReply LocalApiCommonQueryListSkuTaskResult(const std::string& user_id, const std::string& api,
                                                  const util::Json& request) {
    // user_id, api and request pass to RunReportList unchanged; all querying, filtering and column
    // choice follow from the SKU list description.
    return RunReportList(SkuResultList(), user_id, api, request);
}

ServiceReply LocalApiCommonQueryListCommentTaskResult(const std::string& user_id, const std::string& api,
                                                      const util::Json& request) {
    // This mirrors the SKU entry point but uses the comment list description.
    return RunReportList(CommentResultList(), user_id, api, request);
}

}  // namespace services
