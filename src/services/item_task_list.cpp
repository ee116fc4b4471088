// The SKU task list and the comment task list: the current user's tasks of one kind, newest first.
// The two are twins over their own task and item tables.

#include "services/comment_task.h"
#include "services/report_list.h"
#include "services/sku_task.h"

namespace services {

namespace {

// The task columns after rptid; both times reach the list as local "YYYY-MM-DD HH:MM:SS" texts (the
// stored update stamp cut to the second, its offset not applied).
constexpr const char* kSelect =
    "a.id,a.name,p.name platform_name,a.run_state,"
    "case a.run_state when 1 then '执行中' when 2 then '执行失败' when 3 then '执行成功' else '等待执行' end "
    "run_state_name,a.remark,a.open_type,a.start_at,a.finished_at,a.errmsg,"
    "strftime('%Y-%m-%d %H:%M:%S', a.created_at) created_at,substr(a.updated_at,1,19) updated_at";

// link_filter: the condition matching a task by the links of its items.
void AddConditions(const char* link_filter, const util::Json& filter, ReportWhere& where) {
    if (std::string v = FilterText(filter, "name"); !v.empty()) where.Add("a.name like ?", {LikeAny(v)});
    if (std::string v = FilterText(filter, "id"); !v.empty()) where.Add("a.id = ?", {v});
    if (std::string v = FilterText(filter, "item_url"); !v.empty()) where.Add(link_filter, {LikeAny(v)});
    if (std::string v = FilterText(filter, "created_begin"); !v.empty()) where.Add("date(a.created_at) >= ?", {v});
    if (std::string v = FilterText(filter, "created_end"); !v.empty()) where.Add("date(a.created_at) <= ?", {v});
    if (auto list = FilterTexts(filter, "platforms"); !list.empty()) where.AddIn("a.platform in ?", ToParams(list));
    if (auto list = FilterTexts(filter, "run_states"); !list.empty()) where.AddIn("a.run_state in ?", ToParams(list));
}

ReportList ItemTaskList(std::string_view api, std::string_view table, const char* link_filter) {
    return ReportList{
        .api = api,
        .select = kSelect,
        .table = table,
        .joins = {"left join platform p on a.platform=p.id"},
        .order = "a.created_at desc",
        .conditions = [link_filter](const util::Json& filter,
                                    ReportWhere& where) { AddConditions(link_filter, filter, where); },
        .extra_step = nullptr,
        .catalogue =
            {
                {.key = "name", .label = "任务名称"},
                {.key = "platform_name", .label = "电商平台"},
                {.key = "run_state_name", .label = "执行状态"},
                {.key = "remark", .label = "备注信息"},
                {.key = "start_at", .label = "执行时间"},
                {.key = "finished_at", .label = "完成时间"},
                {.key = "errmsg", .label = "错误信息"},
                {.key = "created_at", .label = "创建时间"},
                {.key = "updated_at", .label = "修改时间"},
            },
        .default_fields = {"name", "platform_name", "run_state_name", "start_at", "finished_at", "errmsg", "created_at",
                           "updated_at", "remark"},
        .default_fields_for = nullptr,
    };
}

const ReportList& SkuTaskList() {
    static const ReportList list =
        ItemTaskList("sku_task.list", "sku_task",
                     "exists(select 1 from sku_task_item b where a.id=b.task_id and b.item_url like ?)");
    return list;
}

const ReportList& CommentTaskList() {
    static const ReportList list =
        ItemTaskList("comment_task.list", "comment_task",
                     "exists(select 1 from comment_task_item b where a.id=b.task_id and b.item_url like ?)");
    return list;
}

}  // namespace

ServiceReply LocalApiCommonQueryListSkuTask(const std::string& user_id, const std::string& api,
                                            const util::Json& request) {
    return RunReportList(SkuTaskList(), user_id, api, request);
}

ServiceReply LocalApiCommonQueryListCommentTask(const std::string& user_id, const std::string& api,
                                                const util::Json& request) {
    return RunReportList(CommentTaskList(), user_id, api, request);
}

}  // namespace services
