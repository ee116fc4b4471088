// The goods task list: keyword search tasks (type 0) and shop search tasks (type 1), newest first.

#include "services/goods_task.h"
#include "services/report_list.h"
#include "util/convert.h"

namespace services {

namespace {

// A task "has SKUs" when at least one of its goods rows has a collected SKU row.
constexpr const char* kNoSkuRows =
    "not exists(select 1 from task_result_goods trg inner join task_result_goods_sku trgs on trg.id=trgs.trg_id "
    "where a.id=trg.task_id)";
// The counterpart of kNoSkuRows; fetch_sku_states picks at most one of the two.
constexpr const char* kHasSkuRows =
    "exists(select 1 from task_result_goods trg inner join task_result_goods_sku trgs on trg.id=trgs.trg_id "
    "where a.id=trg.task_id and trgs.id is not null)";

// Each filter key that is present and not empty adds one condition; the other keys add nothing.
void GoodsTaskConditions(const util::Json& filter, ReportWhere& where) {
    // Only the types "0" and "1" filter; any other value lists both kinds.
    if (std::string type = FilterText(filter, "type"); type == "0" || type == "1") where.Add("a.type = ?", {type});
    if (std::string v = FilterText(filter, "keywords"); !v.empty()) where.Add("a.keywords like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "name"); !v.empty()) where.Add("a.name like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "id"); !v.empty()) where.Add("a.id = ?", {v});
    if (std::string v = FilterText(filter, "search_url"); !v.empty()) where.Add("a.search_url like ?", {LikeAny(v)});
    // date() drops the time of day, so the end day covers all of its tasks and the begin day all
    // of its own.
    if (std::string v = FilterText(filter, "created_begin"); !v.empty()) where.Add("date(a.created_at) >= ?", {v});
    if (std::string v = FilterText(filter, "created_end"); !v.empty()) where.Add("date(a.created_at) <= ?", {v});
    if (std::string v = FilterText(filter, "shop_id"); !v.empty()) where.Add("a.shop_id = ?", {v});
    if (auto list = FilterTexts(filter, "platforms"); !list.empty()) where.AddIn("a.platform in ?", ToParams(list));
    if (auto list = FilterTexts(filter, "states"); !list.empty()) where.AddIn("a.state in ?", ToParams(list));
    if (auto list = FilterTexts(filter, "run_states"); !list.empty()) where.AddIn("a.run_state in ?", ToParams(list));
    // The flags become 1 and 0 to compare with the stored fetch_sku column.
    if (auto flags = FilterBools(filter, "fetch_skus"); !flags.empty()) {
        dbutil::Params ints;
        for (bool f : flags) ints.emplace_back(f ? 1 : 0);
        where.AddIn("a.fetch_sku in ?", std::move(ints));
    }
    // fetch_sku_states names "0" for tasks without SKU rows and "1" for tasks with them; other
    // values are ignored.
    bool none = false, some = false;
    for (const std::string& s : FilterTexts(filter, "fetch_sku_states")) {
        none = none || s == "0";
        some = some || s == "1";
    }
    // Asking for both, or for neither, covers every task, so a condition is added only when
    // exactly one is named: ["0"] adds kNoSkuRows, ["0","1"] adds nothing.
    if (none != some) where.Add(none ? kNoSkuRows : kHasSkuRows);
}

// Shop search tasks show their shop id third.
std::vector<std::string_view> GoodsTaskDefaultFields(const util::Json& filter) {
    // Name and platform always lead, and the rest follow in fixed order after any shop_id.
    std::vector<std::string_view> fields = {"name", "platform_name"};
    // The type is read as an integer here, unlike the text comparison in GoodsTaskConditions.
    if (util::ToInt(util::Member(filter, "type")) == 1) fields.push_back("shop_id");
    for (std::string_view f :
         {"keywords", "sort_rule_name", "fetch_sku", "fetch_all", "fetch_page_sku", "run_state_name", "max_page",
          "finished_pages", "start_at", "finished_at", "search_url", "errmsg", "created_at", "updated_at", "remark"})
        fields.push_back(f);
    return fields;
}

// a is goods_task. The select carries both state codes and their display names, so the list can
// filter on codes and show names.
const ReportList kGoodsTaskList{
    .api = "goods_task.list",
    .select =
        "a.id,a.name,a.fetch_sku,a.fetch_all,a.fetch_page_sku,p.name platform_name,a.shop_id,a.keywords,"
        "a.search_url,psr.name sort_rule_name,a.state,"
        "case a.state when 1 then '已启用' else '未启用' end state_name,"
        "a.run_state,case a.run_state when 1 then '执行中' when 2 then '执行失败' when 3 then '执行成功' "
        "else '等待执行' end run_state_name,"
        "a.max_page,a.finished_pages,a.remark,a.open_type,"
        "a.start_at,a.finished_at,a.errmsg,a.created_at,a.updated_at",
    .table = "goods_task",
    .joins = {"left join platform p on a.platform=p.id",
              "left join platform_sort_rule psr on a.type=psr.type and a.platform=psr.platform_id and "
              "a.sort_rule=psr.rule_id"},
    .order = "a.created_at desc",
    .conditions = GoodsTaskConditions,
    .catalogue =
        {
            {.key = "name", .label = "任务名称"},
            {.key = "platform_name", .label = "电商平台"},
            {.key = "keywords", .label = "关键词"},
            {.key = "shop_id", .label = "店铺ID"},
            {.key = "sort_rule_name", .label = "排序规则"},
            {.key = "run_state_name", .label = "执行状态"},
            {.key = "max_page", .label = "最大页码", .align = "right"},
            {.key = "finished_pages", .label = "完成页数", .align = "right"},
            {.key = "search_url", .label = "搜索链接", .link = true},
            {.key = "fetch_sku", .label = "采集SKU", .align = "center", .is_bool = true},
            {.key = "fetch_all", .label = "采集全部宝贝", .align = "center", .is_bool = true},
            {.key = "fetch_page_sku", .label = "采集页面SKU", .align = "center", .is_bool = true},
            {.key = "remark", .label = "备注信息"},
            {.key = "start_at", .label = "执行时间"},
            {.key = "finished_at", .label = "完成时间"},
            {.key = "errmsg", .label = "错误信息"},
            {.key = "created_at", .label = "创建时间"},
            {.key = "updated_at", .label = "修改时间"},
        },
    .default_fields_for = GoodsTaskDefaultFields,
};

}  // namespace

// The user and api are handed to RunReportList unchanged, together with the list definition.
ServiceReply LocalApiCommonQueryListGoodsTask(const std::string& user_id, const std::string& api,
                                              const util::Json& request) {
    return RunReportList(kGoodsTaskList, user_id, api, request);
}

}  // namespace services
