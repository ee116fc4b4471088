#include "services/item_task.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/task_queue.h"
#include "util/convert.h"
#include "util/uuid.h"

namespace services {

namespace {

constexpr const char* kNameEmpty = "任务名称不能为空";
constexpr const char* kPlatformEmpty = "电商平台不能为空";
constexpr const char* kLinksEmpty = "商品链接不能为空";
constexpr const char* kNameTaken = "任务名称不能重复";

// The writable keys of add and set, in the order they are written.
constexpr std::array<std::string_view, 5> kWritableKeys = {"name", "platform", "remark", "open_type", "item_urls"};

// The tables of one task kind, all fixed names.
struct KindTables {
    std::string_view task;
    std::string_view item;
    std::string_view result;
    std::string_view result_item_column;  // the result column naming the item
    const dbmodel::TableDef& task_def;
};

const KindTables& TablesOf(ItemTaskKind kind) {
    static const KindTables sku{dbmodel::SkuTask::TableName(), dbmodel::SkuTaskItem::TableName(),
                                dbmodel::SkuTaskResult::TableName(), "sti_id", dbmodel::SkuTask::Schema().table()};
    static const KindTables comment{dbmodel::CommentTask::TableName(), dbmodel::CommentTaskItem::TableName(),
                                    dbmodel::CommentTaskResult::TableName(), "cti_id",
                                    dbmodel::CommentTask::Schema().table()};
    return kind == ItemTaskKind::Sku ? sku : comment;
}

std::string Str(std::string_view s) {
    return std::string(s);
}

// The writable keys that fields names (all of them when fields is empty), in their writing order.
std::vector<std::string_view> SelectKeys(const std::vector<std::string>& fields) {
    std::vector<std::string_view> out;
    for (std::string_view key : kWritableKeys) {
        bool chosen = fields.empty();
        for (const std::string& f : fields)
            if (f == key) chosen = true;
        if (chosen) out.push_back(key);
    }
    return out;
}

bool Selected(const std::vector<std::string_view>& keys, std::string_view key) {
    for (std::string_view k : keys)
        if (k == key) return true;
    return false;
}

util::Status CheckRequired(const std::string& name, const std::string& platform,
                           const std::vector<std::string>& links) {
    if (name.empty()) return util::Fail(kNameEmpty);
    if (platform.empty()) return util::Fail(kPlatformEmpty);
    if (links.empty()) return util::Fail(kLinksEmpty);
    return {};
}

// A name clash on the task table's unique name index becomes the user's text; any other error stays.
util::Error NameClash(const KindTables& t, util::Error err) {
    if (err.message.find("UNIQUE constraint failed: " + Str(t.task) + ".name") != std::string::npos)
        return util::Error{kNameTaken};
    return err;
}

template <class Item>
util::Status InsertItemsOf(dbutil::Connection& conn, const std::string& task_id,
                           const std::vector<std::string>& links) {
    dbutil::Inserter<Item> ins(conn);
    int64_t seq = 0;
    for (const std::string& link : links) {
        if (link.empty()) continue;
        Item item;
        item.id = util::NewUUID();
        item.task_id = task_id;
        item.item_url = link;
        item.seq = ++seq;
        if (auto st = ins.Insert(item); !st) return st;
    }
    return {};
}

// One item row per non-empty link, in the given order, each with a new id.
util::Status InsertItems(ItemTaskKind kind, dbutil::Connection& conn, const std::string& task_id,
                         const std::vector<std::string>& links) {
    if (kind == ItemTaskKind::Sku) return InsertItemsOf<dbmodel::SkuTaskItem>(conn, task_id, links);
    return InsertItemsOf<dbmodel::CommentTaskItem>(conn, task_id, links);
}

template <class Task>
util::Status InsertTaskOf(dbutil::Connection& conn, const std::string& id, const std::string& user_id,
                          const std::string& name, const std::string& platform, const util::Json& data,
                          const std::vector<std::string_view>& keys) {
    Task task;
    task.id = id;
    task.platform = platform;
    task.name = name;
    if (Selected(keys, "open_type")) task.open_type = util::ToInt(util::Member(data, "open_type"));
    if (Selected(keys, "remark")) task.remark = util::ToText(util::Member(data, "remark"));
    task.cuserid = user_id;
    return dbutil::InsertRecord(conn, task);
}

util::Status InsertTask(ItemTaskKind kind, dbutil::Connection& conn, const std::string& id, const std::string& user_id,
                        const std::string& name, const std::string& platform, const util::Json& data,
                        const std::vector<std::string_view>& keys) {
    if (kind == ItemTaskKind::Sku) return InsertTaskOf<dbmodel::SkuTask>(conn, id, user_id, name, platform, data, keys);
    return InsertTaskOf<dbmodel::CommentTask>(conn, id, user_id, name, platform, data, keys);
}

// The data of add and set: the task data object when asked for, else {"id": id}.
ServiceReply Answer(ItemTaskKind kind, dbutil::Database& db, const std::string& id, bool return_data) {
    if (!return_data) return ServiceResult{util::Json{{"id", id}}, nullptr};
    auto obj = ItemTaskGetData(kind, db, id);
    if (!obj) return std::unexpected(obj.error());
    return ServiceResult{std::move(*obj), nullptr};
}

}  // namespace

util::Result<util::Json> ItemTaskGetData(ItemTaskKind kind, dbutil::Database& db, const std::string& task_id) {
    const KindTables& t = TablesOf(kind);
    auto conn = db.Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = dbutil::QueryJson(
        *conn,
        "select a.id,a.platform,a.name,a.start_at,a.run_state,a.finished_at,a.remark,a.errmsg,a.cuserid,"
        "a.created_at,a.updated_at,p.name platform_name,case a.run_state when 1 then '执行中' when 2 then "
        "'执行失败' when 3 then '执行成功' else '等待执行' end run_state_name,a.open_type from " +
            Str(t.task) + " a left join platform p on a.platform=p.id where a.id = ?",
        {task_id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return util::Json(nullptr);
    util::Json obj = std::move((*rows)[0]);

    // Items in their stored order (rowid orders items stored before seq existed), each marked done once
    // a result row names it.
    auto items =
        dbutil::QueryJson(*conn,
                          "select b.id,b.item_url,case when exists(select 1 from " + Str(t.result) + " r where r." +
                              Str(t.result_item_column) + "=b.id) then 1 else 0 end state from " + Str(t.item) +
                              " b where b.task_id=? order by b.seq,b.rowid",
                          {task_id});
    if (!items) return std::unexpected(items.error());
    util::Json maps(nullptr);
    for (const util::Json& it : *items) {
        std::string url = util::ToText(util::Member(it, "item_url"));
        if (url.empty()) continue;
        maps.push_back(
            {{"id", util::Member(it, "id")}, {"url", url}, {"state", util::ToInt(util::Member(it, "state"))}});
    }
    obj["item_url_maps"] = std::move(maps);
    return obj;
}

ServiceReply ItemTaskGet(ItemTaskKind kind, const std::string& task_id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto obj = ItemTaskGetData(kind, **db, task_id);
    if (!obj) return std::unexpected(obj.error());
    return ServiceResult{std::move(*obj), nullptr};
}

ServiceReply ItemTaskAdd(ItemTaskKind kind, const std::string& user_id, const std::vector<std::string>& fields,
                         const util::Json& data, bool return_data) {
    auto keys = SelectKeys(fields);
    if (keys.empty()) return ServiceResult{};
    auto text_of = [&](std::string_view key) {
        return Selected(keys, key) ? util::ToText(util::Member(data, key)) : std::string();
    };
    std::string name = text_of("name");
    std::string platform = text_of("platform");
    std::vector<std::string> links;
    if (Selected(keys, "item_urls")) links = util::ToTextList(util::Member(data, "item_urls"));
    if (auto st = CheckRequired(name, platform, links); !st) return std::unexpected(st.error());

    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    std::string id = util::NewUUID();
    const KindTables& t = TablesOf(kind);
    auto st = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
        if (auto ins = InsertTask(kind, conn, id, user_id, name, platform, data, keys); !ins)
            return std::unexpected(NameClash(t, ins.error()));
        return InsertItems(kind, conn, id, links);
    });
    if (!st) return std::unexpected(st.error());
    return Answer(kind, **db, id, return_data);
}

ServiceReply ItemTaskSet(ItemTaskKind kind, const std::string& task_id, const std::vector<std::string>& fields,
                         const util::Json& data, bool return_data) {
    auto keys = SelectKeys(fields);
    if (keys.empty()) return ServiceResult{};
    // The selected columns are written with their values as given; a key missing from data writes NULL.
    dbutil::Changes changes;
    for (std::string_view key : keys)
        if (key != "item_urls") changes.emplace_back(Str(key), dbutil::Value(util::Member(data, key)));
    std::vector<std::string> links;
    if (Selected(keys, "item_urls")) links = util::ToTextList(util::Member(data, "item_urls"));
    auto text_of = [&](std::string_view key) {
        return Selected(keys, key) ? util::ToText(util::Member(data, key)) : std::string();
    };
    if (auto st = CheckRequired(text_of("name"), text_of("platform"), links); !st) return std::unexpected(st.error());

    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    const KindTables& t = TablesOf(kind);
    // A long turn: it deletes all the task's results, which may take seconds; other writers wait it out.
    auto st = (*db)->TransactLong([&](dbutil::Connection& conn) -> util::Status {
        // Items and results stored under an id without a task would be orphans nobody lists or deletes.
        auto found = dbutil::QueryInt(conn, "select count(*) from " + Str(t.task) + " where id=?", {task_id});
        if (!found) return std::unexpected(found.error());
        if (*found == 0) return util::Fail(kItemTaskNotFound);
        if (auto up = dbutil::UpdateColumns(conn, t.task_def, changes, "id=?", {task_id}); !up)
            return std::unexpected(NameClash(t, up.error()));
        if (auto del = conn.Exec("delete from " + Str(t.result) + " where task_id=?", {task_id}); !del) return del;
        if (auto del = conn.Exec("delete from " + Str(t.item) + " where task_id=?", {task_id}); !del) return del;
        return InsertItems(kind, conn, task_id, links);
    });
    if (!st) return std::unexpected(st.error());
    // Every link now has a new item: the old items' requests still waiting would only open pages whose
    // rows can no longer be stored.
    (void)ExecTaskRemoveOfTask(kind == ItemTaskKind::Sku ? DeletedTask::kSku : DeletedTask::kComment, task_id);
    return Answer(kind, **db, task_id, return_data);
}

ServiceReply ItemTaskDel(ItemTaskKind kind, const std::string& task_id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    const KindTables& t = TablesOf(kind);
    // A long turn, as for set: the task's results go with it.
    auto st = (*db)->TransactLong([&](dbutil::Connection& conn) -> util::Status {
        if (auto del = conn.Exec("delete from " + Str(t.task) + " where id=?", {task_id}); !del) return del;
        if (auto del = conn.Exec("delete from " + Str(t.item) + " where task_id=?", {task_id}); !del) return del;
        return conn.Exec("delete from " + Str(t.result) + " where task_id=?", {task_id});
    });
    if (!st) return std::unexpected(st.error());
    // Its items' requests still waiting would only open pages whose rows can no longer be stored.
    (void)ExecTaskRemoveOfTask(kind == ItemTaskKind::Sku ? DeletedTask::kSku : DeletedTask::kComment, task_id);
    return ServiceResult{};
}

util::Status ItemTaskRunStateUpdate(ItemTaskKind kind, const std::string& item_id, int64_t run_state,
                                    const std::string& errmsg) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    const KindTables& t = TablesOf(kind);
    std::string times;
    if (run_state == 1)
        times = ",start_at=datetime('now','localtime'),finished_at=NULL";
    else if (run_state == 2 || run_state == 3)
        times = ",finished_at=datetime('now','localtime')";
    std::string sql = "update " + Str(t.task) + " set run_state=?,errmsg=?" + times +
                      " where id=(select task_id from " + Str(t.item) + " where id=?)";
    // A write transaction, queued with the batch stores for the writer (the collector connection applies
    // its reports and batches in the order they came).
    return (*db)->Transact([&](dbutil::Connection& conn) { return conn.Exec(sql, {run_state, errmsg, item_id}); });
}

}  // namespace services
