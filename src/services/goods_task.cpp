/*
 * Keeps goods search task rows in the local database and answers the service calls on them. Add
 * and set narrow the request's data with SelectKeys, run the shared value checks, write the row,
 * and answer through TaskReply, which either echoes the id or reloads the task with
 * LocalGoodsTaskGetData. finished_pages is kept two ways: run-state reports and
 * RefreshGoodsTaskFinishedPages recount the distinct stored pages in one statement, while
 * FinishedPagesCounter adjusts the count during one batch. The counter needs Start before the
 * batch's first insert, Note before each row's insert, and Finish last, all on the same
 * connection.
 */
#include "services/goods_task.h"

#include <string_view>
#include <utility>

#include "common/dbutil/chunked_delete.h"
#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/schema.h"
#include "dbmodel/tables.h"
#include "services/task_queue.h"
#include "util/convert.h"
#include "util/uuid.h"

namespace services {

namespace {

// The keys a request may write, each to the goods_task column of the same name. Set writes all but
// type: a task never changes its kind.
constexpr std::string_view kAddKeys[] = {"type",       "name",           "platform",  "sort_rule",   "keywords",
                                         "search_url", "max_page",       "remark",    "open_type",   "shop_id",
                                         "fetch_sku",  "fetch_page_sku", "fetch_all", "start_price", "end_price",
                                         "filters",    "services"};

// A database error whose message contains this text is reported as kTaskNameTaken instead of the
// raw message.
constexpr std::string_view kUniqueNameError = "UNIQUE constraint failed: goods_task.name";

// The writable keys that remain after narrowing to the field list (an empty list keeps them all), each
// with the data object's value or null.
util::Json SelectKeys(bool with_type, const std::vector<std::string>& fields, const util::Json& data) {
    // Keys come out in kAddKeys order, whatever order fields has; names in fields that are not
    // writable keys are ignored.
    util::Json work = util::Json::object();
    for (std::string_view key : kAddKeys) {
        if (!with_type && key == "type") continue;
        if (!fields.empty()) {
            bool named = false;
            for (const std::string& f : fields) named = named || f == key;
            if (!named) continue;
        }
        // The key is set even when data lacks it, so work is empty only when fields names no
        // writable key. For example, fields {"name","type"} with with_type false gives just
        // {"name": value}.
        work[std::string(key)] = util::Member(data, key);
    }
    return work;
}

util::Error NameTakenOr(util::Error error) {
    if (error.message.find(kUniqueNameError) != std::string::npos) return util::Error{kTaskNameTaken};
    return error;
}

// The two value checks on converted values that add and set share.
util::Status CheckSearchAndPages(const util::Json& work, bool only_present) {
    // With only_present false (add) both checks always run; with true (set) a key absent from work
    // is not checked.
    if ((!only_present || work.contains("search_url")) && util::ToText(util::Member(work, "search_url")).empty())
        return util::Fail(kSearchUrlEmpty);
    // A max_page that converts to 0 or less fails, so a page count of 1 is the smallest accepted.
    if ((!only_present || work.contains("max_page")) && util::ToInt(util::Member(work, "max_page")) <= 0)
        return util::Fail(kMaxPageTooSmall);
    return {};
}

ServiceReply TaskReply(dbutil::Database& db, const std::string& id, bool return_data) {
    // The id alone is returned without a second read. With return_data set, the stored row is read
    // back, so a set on an id with no row answers data null instead of an error.
    if (!return_data) return ServiceResult{util::Json{{"id", id}}, nullptr};
    auto task = LocalGoodsTaskGetData(db, id);
    if (!task) return std::unexpected(task.error());
    return ServiceResult{std::move(*task), nullptr};
}

// Left joins keep a task whose platform or sort rule has no matching row, with null names. A sort
// rule is matched on task type, platform and rule id together.
constexpr const char* kTaskDataSql =
    "select a.id,a.platform,a.name,a.keywords,a.fetch_all,a.fetch_page_sku,a.search_url,a.sort_rule,a.type,"
    "a.start_at,a.state,a.run_state,a.max_page,a.finished_pages,a.finished_at,a.remark,a.errmsg,a.cuserid,"
    "a.created_at,a.updated_at,p.name platform_name,psr.name sort_rule_name,"
    "case a.state when 1 then '已启用' else '未启用' end state_name,"
    "case a.run_state when 1 then '执行中' when 2 then '执行失败' when 3 then '执行成功' else '等待执行' end "
    "run_state_name,"
    "a.shop_id,a.fetch_sku,a.open_type,a.start_price,a.end_price,a.filters,a.services"
    " from goods_task a left join platform p on a.platform=p.id"
    " left join platform_sort_rule psr on a.type=psr.type and a.platform=psr.platform_id and a.sort_rule=psr.rule_id"
    " where a.id=?";

// int1: the task's SKU rows; int2: its goods rows without any SKU row.
constexpr const char* kSkuCoverageSql =
    "select count(b.id) int1,sum(case when b.id is null then 1 else 0 end) int2"
    " from task_result_goods a left join task_result_goods_sku b on a.id=b.trg_id where a.task_id=?";

// A parenthesised subquery with one task_id placeholder, used both as an update expression and,
// after "select ", as a query. Each use binds task_id once more: pages 1, 2, 2, 3 give 3.
constexpr const char* kPageCountSql = "(select count(distinct page) from task_result_goods where task_id=?)";

// IF NOT EXISTS makes every call after the first do nothing.
constexpr const char* kGoodsPageIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_task_result_goods_task_page ON task_result_goods(task_id,page)";

}  // namespace

util::Result<util::Json> LocalGoodsTaskGetData(dbutil::Database& db, const std::string& id) {
    auto conn = db.Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = dbutil::QueryJson(*conn, kTaskDataSql, {id});
    if (!rows) return std::unexpected(rows.error());
    // An unknown id is not an error: the result is a JSON null.
    if (rows->empty()) return util::Json(nullptr);
    util::Json task = std::move((*rows)[0]);
    if (util::ToBool(task["fetch_sku"])) {
        std::string state = "还未采集";
        // While no page is finished the coverage query is skipped, and the first state is kept.
        if (util::ToInt(task["finished_pages"]) > 0) {
            auto cover = dbutil::QueryCommonData(*conn, kSkuCoverageSql, {id});
            if (!cover) return std::unexpected(cover.error());
            int64_t with_sku = cover->empty() ? 0 : (*cover)[0].int1;
            int64_t without_sku = cover->empty() ? 0 : (*cover)[0].int2;
            // With no SKU row the first state stays. Otherwise the state is partial when some
            // goods row lacks SKUs: goods A with 2 SKU rows and goods B with none give int1 2,
            // int2 1, so partial.
            if (with_sku > 0) state = without_sku > 0 ? "已采集部分" : "已采集全部";
        }
        task["fetch_sku_state_name"] = state;
    }
    return task;
}

// The user and api arguments are not used, so any task id can be read.
ServiceReply LocalApiGetGoodsTask(const std::string&, const std::string&, const std::string& id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto task = LocalGoodsTaskGetData(**db, id);
    if (!task) return std::unexpected(task.error());
    return ServiceResult{std::move(*task), nullptr};
}

ServiceReply LocalApiAddGoodsTask(const std::string& user_id, const std::string&,
                                  const std::vector<std::string>& fields, const util::Json& data, bool return_data) {
    const util::Json work = SelectKeys(true, fields, data);
    // The checks run in order name, platform, search URL, max page, and the first failure is
    // returned; the database is opened only after they all pass.
    if (work.empty()) return ServiceResult{};

    // A name or platform that is missing or no text passes here and is stored converted.
    auto empty_text = [&](const char* key) {
        const util::Json& v = util::Member(work, key);
        return v.is_string() && v.get_ref<const std::string&>().empty();
    };
    if (empty_text("name")) return util::Fail(kTaskNameEmpty);
    if (empty_text("platform")) return util::Fail(kPlatformEmpty);
    if (auto st = CheckSearchAndPages(work, false); !st) return std::unexpected(st.error());

    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto get = [&](const char* key) -> const util::Json& { return util::Member(work, key); };
    dbmodel::GoodsTask task;
    // The id is generated here and never taken from the request.
    task.id = util::NewUUID();
    task.cuserid = user_id;
    task.type = util::ToInt(get("type"));
    task.name = util::ToText(get("name"));
    task.platform = util::ToText(get("platform"));
    task.sort_rule = util::ToInt(get("sort_rule"));
    task.keywords = util::ToText(get("keywords"));
    task.search_url = util::ToText(get("search_url"));
    task.max_page = util::ToInt(get("max_page"));
    task.remark = util::ToText(get("remark"));
    task.open_type = util::ToInt(get("open_type"));
    task.shop_id = util::ToText(get("shop_id"));
    task.fetch_sku = util::ToBool(get("fetch_sku"));
    task.fetch_page_sku = util::ToBool(get("fetch_page_sku"));
    task.fetch_all = util::ToBool(get("fetch_all"));
    task.start_price = util::ToFloat(get("start_price"));
    task.end_price = util::ToFloat(get("end_price"));
    task.filters = util::ToText(get("filters"));
    task.services = util::ToText(get("services"));
    {
        auto conn = (*db)->Acquire();
        if (!conn) return std::unexpected(conn.error());
        auto st = dbutil::InsertRecord(*conn, task);
        // A duplicate name surfaces here as the insert's unique-constraint error.
        if (!st) return std::unexpected(NameTakenOr(st.error()));
    }
    return TaskReply(**db, task.id, return_data);
}

ServiceReply LocalApiSetGoodsTask(const std::string&, const std::string&, const std::string& id,
                                  const std::vector<std::string>& fields, const util::Json& data, bool return_data) {
    const util::Json work = SelectKeys(false, fields, data);
    if (work.empty()) return ServiceResult{};

    // Unlike add, the value is converted before testing, so any value that converts to empty text
    // fails.
    if (work.contains("name") && util::ToText(work["name"]).empty()) return util::Fail(kTaskNameEmpty);
    if (work.contains("platform") && util::ToText(work["platform"]).empty()) return util::Fail(kPlatformEmpty);
    if (auto st = CheckSearchAndPages(work, true); !st) return std::unexpected(st.error());

    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // Column names come from the fixed key list; every value is bound.
    std::string sql = "update goods_task set ";
    dbutil::Params params;
    // Placeholders and params are built in the same loop, so their order always matches. For
    // example, work {"name":"x","max_page":5} gives set name=?,max_page=?,updated_at=... where
    // id=? with params x, 5, id.
    for (std::string_view key : kAddKeys) {
        auto it = work.find(std::string(key));
        if (it == work.end()) continue;
        sql += dbmodel::QuoteIdent(key) + "=?,";
        params.emplace_back(*it);
    }
    // updated_at is always appended, which also absorbs the trailing comma the loop leaves.
    sql += "updated_at=(datetime('now','localtime')) where id=?";
    params.emplace_back(id);
    {
        auto conn = (*db)->Acquire();
        if (!conn) return std::unexpected(conn.error());
        auto st = conn->Exec(sql, params);
        if (!st) return std::unexpected(NameTakenOr(st.error()));
    }
    return TaskReply(**db, id, return_data);
}

ServiceReply LocalApiDelGoodsTask(const std::string&, const std::string&, const std::string& id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // A long turn: a task of many rows takes seconds to delete, and the batches of other tasks wait it out.
    auto st = (*db)->TransactLong([&](dbutil::Connection& conn) -> util::Status {
        // The first failing delete returns its status out of the transaction callback, so later
        // tables are not touched.
        for (const char* sql : {"delete from goods_task where id=?", "delete from task_result_goods where task_id=?",
                                "delete from task_result_goods_sku where task_id=?"}) {
            if (auto done = conn.Exec(sql, {id}); !done) return done;
        }
        return {};
    });
    if (!st) return std::unexpected(st.error());
    // Its requests still waiting would only open pages whose rows can no longer be stored.
    (void)ExecTaskRemoveOfTask(DeletedTask::kGoods, id);
    return ServiceResult{};
}

util::Status LocalGoodsTaskRunStateUpdate(const std::string& task_id, int64_t run_state, const std::string& errmsg) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // The page count is taken in the update itself, so a batch stored meanwhile cannot be missed.
    std::string sql = std::string("update goods_task set run_state=?,errmsg=?,finished_pages=") + kPageCountSql;
    // Run state 1 restarts the clock and clears finished_at; 2 and 3 stamp finished_at; any other
    // state writes only run_state, errmsg and finished_pages.
    if (run_state == 1)
        sql += ",start_at=datetime('now','localtime'),finished_at=NULL";
    else if (run_state == 2 || run_state == 3)
        sql += ",finished_at=datetime('now','localtime')";
    sql += " where id=?";
    // Parameter order follows the placeholders: run_state, errmsg, the subquery's task_id, then
    // the where clause's task_id.
    return (*db)->Exec(sql, {run_state, errmsg, task_id, task_id});
}

util::Status LocalTaskResultClear(const std::string& task_id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // Table after table, each in chunks that let the batches of other tasks in between: a task of many
    // rows would otherwise hold the writer for seconds. The first error ends the clear.
    for (const char* table : {"task_result_goods", "task_result_goods_sku", "sku_task_result"}) {
        if (auto st = dbutil::DeleteInChunks(**db, table, "task_id", task_id); !st) return st;
    }
    return {};
}

util::Result<int64_t> CountGoodsTaskPages(dbutil::Connection& conn, const std::string& task_id) {
    return dbutil::QueryInt(conn, std::string("select ") + kPageCountSql, {task_id});
}

// Binds task_id twice, for the subquery and for the where clause.
util::Status RefreshGoodsTaskFinishedPages(dbutil::Connection& conn, const std::string& task_id) {
    return conn.Exec(std::string("update goods_task set finished_pages=") + kPageCountSql + " where id=?",
                     {task_id, task_id});
}

util::Status EnsureGoodsPageIndex(dbutil::Connection& conn) {
    return conn.Exec(kGoodsPageIndexSql);
}

util::Result<FinishedPagesCounter> FinishedPagesCounter::Start(dbutil::Connection& conn, const std::string& task_id) {
    // Must run before the batch inserts anything, or the batch's own rows would count as earlier
    // rows.
    auto had_rows = dbutil::QueryInt(conn, "select exists(select 1 from task_result_goods where task_id=?)", {task_id});
    if (!had_rows) return std::unexpected(had_rows.error());
    return FinishedPagesCounter(conn, task_id, *had_rows != 0);
}

util::Status FinishedPagesCounter::Note(int64_t page) {
    // A page already seen in this batch returns at once, so pages 1, 1, 2 cost at most two
    // lookups.
    if (!pages_.insert(page).second) return {};
    // A task without earlier rows has none of this page either; otherwise look the page up before the
    // batch's own rows of it are inserted.
    if (!had_rows_) {
        ++new_pages_;
        return {};
    }
    // The statement is prepared on the first page that needs a lookup and reused, rebound each
    // time, for the rest of the batch.
    if (!stored_) {
        auto st = conn_->Prepare("select exists(select 1 from task_result_goods where task_id=? and page=?)");
        if (!st) return std::unexpected(st.error());
        stored_.emplace(std::move(*st));
    }
    stored_->BindAll({task_id_, page});
    auto row = stored_->Step();
    if (!row) return std::unexpected(row.error());
    bool stored = *row && stored_->Int(0) != 0;
    // Reset lets the next Note bind and step the same statement again.
    stored_->Reset();
    if (!stored) ++new_pages_;
    return {};
}

util::Status FinishedPagesCounter::Finish() {
    stored_.reset();
    // After a clear, any count left in the row is replaced outright by the batch's distinct pages:
    // pages {1,2,3} give 3.
    if (!had_rows_) {
        return conn_->Exec("update goods_task set finished_pages=? where id=?",
                           {static_cast<int64_t>(pages_.size()), task_id_});
    }
    // A batch that only repeats stored pages writes nothing.
    if (new_pages_ == 0) return {};
    // For example, a task whose stored pages are 1 to 4, with finished_pages 4, stores a batch of
    // pages {4,5}. Page 4 is found stored and page 5 is new, so the count becomes 5.
    return conn_->Exec("update goods_task set finished_pages=finished_pages+? where id=?", {new_pages_, task_id_});
}

}  // namespace services
