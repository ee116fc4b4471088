// The goods results list and the goods-SKU results list: rows collected by goods keyword and shop
// search tasks, oldest first.

#include "services/goods_result.h"
#include "services/report_list.h"

namespace services {

namespace {

// Conditions both lists share, at the head of their filter order.
void AddTaskTypeItemShop(const util::Json& filter, ReportWhere& where) {
    if (std::string type = FilterText(filter, "task_type"); type == "0" || type == "1")
        where.Add("a.task_type = ?", {type});
    if (std::string v = FilterText(filter, "item_id"); !v.empty()) where.Add("a.item_id = ?", {v});
    if (std::string v = FilterText(filter, "shop_id"); !v.empty()) where.Add("a.shop_id = ?", {v});
}

// Conditions both lists share, after their own keywords condition.
void AddTaskAndDates(const util::Json& filter, ReportWhere& where) {
    if (std::string v = FilterText(filter, "task_name"); !v.empty()) where.Add("t.name like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "task_id"); !v.empty()) where.Add("a.task_id = ?", {v});
    if (std::string v = FilterText(filter, "search_url"); !v.empty()) where.Add("t.search_url like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "created_begin"); !v.empty()) where.Add("date(a.created_at) >= ?", {v});
    if (std::string v = FilterText(filter, "created_end"); !v.empty()) where.Add("date(a.created_at) <= ?", {v});
    if (auto list = FilterTexts(filter, "platforms"); !list.empty()) where.AddIn("a.platform in ?", ToParams(list));
}

void GoodsResultConditions(const util::Json& filter, ReportWhere& where) {
    AddTaskTypeItemShop(filter, where);
    if (std::string v = FilterText(filter, "id"); !v.empty()) where.Add("a.id = ?", {v});
    // The keywords copied into the rows when they were stored.
    if (std::string v = FilterText(filter, "keywords"); !v.empty()) where.Add("a.keywords like ?", {LikeAny(v)});
    AddTaskAndDates(filter, where);
    bool without = false, with = false;
    for (const std::string& s : FilterTexts(filter, "sku_states")) {
        without = without || s == "0";
        with = with || s == "1";
    }
    if (without && !with)
        where.Add("not exists(select 1 from task_result_goods_sku trgs where trgs.trg_id=a.id)");
    else if (with && !without)
        where.Add("exists(select 1 from task_result_goods_sku trgs where trgs.trg_id=a.id)");
}

void GoodsSkuResultConditions(const util::Json& filter, ReportWhere& where) {
    AddTaskTypeItemShop(filter, where);
    if (std::string v = FilterText(filter, "trg_id"); !v.empty()) where.Add("a.trg_id = ?", {v});
    // The task's present keywords.
    if (std::string v = FilterText(filter, "keywords"); !v.empty()) where.Add("t.keywords like ?", {LikeAny(v)});
    AddTaskAndDates(filter, where);
}

// A goods row with SKU rows is marked as it is selected: sku_state 1 and "已采集", else 0 and NULL (the
// SKU rows' goods ids are gathered once per build, not once per row).
const ReportList kGoodsResultList{
    .api = "task_result_goods.list",
    .select =
        "a.id,a.task_id,a.platform,p.name platform_name,a.sku_id,a.sku_cate1,a.sku_cate2,a.shop_id,a.item_id,"
        "a.title,a.pic_path,a.auction_url,a.price,a.price_with_rate,a.real_sales,a.procity,a.nick,a.shop_title,"
        "a.shop_url,a.page,t.name task_name,a.keywords,"
        "cast(case when a.id in (select trg_id from task_result_goods_sku) then 1 else 0 end as int) sku_state,"
        "cast(case when a.id in (select trg_id from task_result_goods_sku) then '已采集' end as text) sku_state_name,"
        "a.created_at,t.open_type",
    .table = "task_result_goods",
    .joins = {"inner join goods_task t on a.task_id=t.id", "left join platform p on a.platform=p.id"},
    .order = "a.created_at",
    .conditions = GoodsResultConditions,
    .catalogue =
        {
            {.key = "platform_name", .label = "电商平台"},
            {.key = "item_id", .label = "商品ID"},
            {.key = "title", .label = "标题"},
            {.key = "shop_id", .label = "店铺ID"},
            {.key = "sku_cate1", .label = "规格1"},
            {.key = "sku_cate2", .label = "规格2"},
            {.key = "sku_id", .label = "SKUID"},
            {.key = "nick", .label = "掌柜昵称"},
            {.key = "pic_path", .label = "商品图片", .link = true, .image = true},
            {.key = "auction_url", .label = "商品网址", .link = true},
            {.key = "price", .label = "价格", .align = "right"},
            {.key = "price_with_rate", .label = "到手价", .align = "right"},
            {.key = "real_sales", .label = "销量"},
            {.key = "procity", .label = "省市"},
            {.key = "shop_title", .label = "店铺标题"},
            {.key = "shop_url", .label = "店铺网址", .link = true},
            {.key = "page", .label = "页码", .align = "right"},
            {.key = "task_name", .label = "任务名称"},
            {.key = "keywords", .label = "关键词"},
            {.key = "sku_state_name", .label = "SKU状态"},
            {.key = "created_at", .label = "创建时间"},
            {.key = "id", .label = "任务结果ID"},
        },
    .default_fields = {"item_id",    "platform_name",
                       "title",      "sku_cate1",
                       "sku_cate2",  "sku_id",
                       "pic_path",   "auction_url",
                       "price",      "price_with_rate",
                       "real_sales", "procity",
                       "nick",       "shop_id",
                       "shop_title", "shop_url",
                       "page",       "task_name",
                       "keywords",   "sku_state_name",
                       "created_at", "id"},
};

const ReportList kGoodsSkuResultList{
    .api = "task_result_goods_sku.list",
    .select =
        "a.id,a.trg_id,a.task_id,a.platform,p.name platform_name,a.shop_id,a.sku_id,a.sku_cate1,a.sku_cate2,"
        "a.price_with_rate,a.item_id,a.title,a.pic_path,a.auction_url,a.price,a.real_sales,a.procity,a.nick,"
        "a.shop_title,a.shop_url,t.name task_name,a.created_at,a.coupon_info,a.active_info",
    .table = "task_result_goods_sku",
    .joins = {"inner join goods_task t on a.task_id=t.id", "left join platform p on a.platform=p.id"},
    .order = "a.created_at",
    .conditions = GoodsSkuResultConditions,
    .catalogue =
        {
            {.key = "platform_name", .label = "电商平台"},
            {.key = "item_id", .label = "商品ID"},
            {.key = "title", .label = "标题"},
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
            {.key = "id", .label = "SKU结果ID"},
            {.key = "trg_id", .label = "任务结果ID"},
        },
    .default_fields = {"item_id",     "platform_name", "title", "sku_cate1",       "sku_cate2",  "sku_id",
                       "pic_path",    "auction_url",   "price", "price_with_rate", "real_sales", "procity",
                       "coupon_info", "active_info",   "nick",  "shop_id",         "shop_title", "shop_url",
                       "task_name",   "created_at",    "id",    "trg_id"},
};

}  // namespace

ServiceReply LocalApiCommonQueryListTaskResultGoods(const std::string& user_id, const std::string& api,
                                                    const util::Json& request) {
    return RunReportList(kGoodsResultList, user_id, api, request);
}

ServiceReply LocalApiCommonQueryListTaskResultGoodsSku(const std::string& user_id, const std::string& api,
                                                       const util::Json& request) {
    return RunReportList(kGoodsSkuResultList, user_id, api, request);
}

}  // namespace services
