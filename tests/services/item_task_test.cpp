#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/comment_task.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"
#include "util/uuid.h"

namespace {

using services::ServiceReply;
using util::Json;
using Fields = std::vector<std::string>;

// One task kind as the callers see it: its entry points and its tables.
struct Kind {
    std::string name;
    std::string task_table, item_table, result_table, link_column;
    std::function<ServiceReply(const std::string&)> get;
    std::function<ServiceReply(const std::string&, const Fields&, const Json&, bool)> add;
    std::function<ServiceReply(const std::string&, const Fields&, const Json&, bool)> set;
    std::function<ServiceReply(const std::string&)> del;
    std::function<util::Status(const std::string&, int64_t, const std::string&)> run_state;
    std::function<util::Status(dbutil::Connection&, const std::string& item_id, const std::string& task_id)> add_result;
};

void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

template <class Result>
util::Status InsertResult(dbutil::Connection& conn, const std::string& item_id, const std::string& task_id) {
    Result r;
    r.id = util::NewUUID();
    if constexpr (requires { r.sti_id; })
        r.sti_id = item_id;
    else
        r.cti_id = item_id;
    r.task_id = task_id;
    r.platform = "taobao";
    return dbutil::InsertRecord(conn, r);
}

Kind SkuKind() {
    using namespace services;
    return {"sku",
            "sku_task",
            "sku_task_item",
            "sku_task_result",
            "sti_id",
            [](const std::string& id) { return LocalApiGetSkuTask("u1", "sku_task.get", id); },
            [](const std::string& user, const Fields& f, const Json& d, bool r) {
                return LocalApiAddSkuTask(user, "sku_task.add", f, d, r);
            },
            [](const std::string& id, const Fields& f, const Json& d, bool r) {
                return LocalApiSetSkuTask("u1", "sku_task.set", id, f, d, r);
            },
            [](const std::string& id) { return LocalApiDelSkuTask("u1", "sku_task.del", id); },
            LocalSkuTaskRunStateUpdate,
            [](dbutil::Connection& c, const std::string& item, const std::string& task) {
                return InsertResult<dbmodel::SkuTaskResult>(c, item, task);
            }};
}

Kind CommentKind() {
    using namespace services;
    return {"comment",
            "comment_task",
            "comment_task_item",
            "comment_task_result",
            "cti_id",
            [](const std::string& id) { return LocalApiGetCommentTask("u1", "comment_task.get", id); },
            [](const std::string& user, const Fields& f, const Json& d, bool r) {
                return LocalApiAddCommentTask(user, "comment_task.add", f, d, r);
            },
            [](const std::string& id, const Fields& f, const Json& d, bool r) {
                return LocalApiSetCommentTask("u1", "comment_task.set", id, f, d, r);
            },
            [](const std::string& id) { return LocalApiDelCommentTask("u1", "comment_task.del", id); },
            LocalCommentTaskRunStateUpdate,
            [](dbutil::Connection& c, const std::string& item, const std::string& task) {
                return InsertResult<dbmodel::CommentTaskResult>(c, item, task);
            }};
}

const Fields kUiFields = {"name", "platform", "item_urls", "remark", "open_type"};

class ItemTaskTest : public ::testing::TestWithParam<Kind> {
  protected:
    const Kind& kind() const { return GetParam(); }

    Json Rows(const std::string& sql, const dbutil::Params& params = {}) {
        auto db = dbutil::OpenLocalDB();
        EXPECT_TRUE(db);
        auto conn = (*db)->Acquire();
        EXPECT_TRUE(conn);
        auto rows = dbutil::QueryJson(*conn, sql, params);
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
        return rows ? *rows : Json();
    }
    int64_t Count(const std::string& sql, const dbutil::Params& params = {}) {
        auto db = dbutil::OpenLocalDB();
        auto conn = (*db)->Acquire();
        auto n = dbutil::QueryInt(*conn, sql, params);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }
    void Exec(const std::string& sql, const dbutil::Params& params = {}) {
        auto db = dbutil::OpenLocalDB();
        auto st = (*db)->Exec(sql, params);
        ASSERT_TRUE(st) << sql << ": " << st.error().message;
    }
    void AddResult(const std::string& item_id, const std::string& task_id) {
        auto db = dbutil::OpenLocalDB();
        auto conn = (*db)->Acquire();
        auto st = kind().add_result(*conn, item_id, task_id);
        ASSERT_TRUE(st) << st.error().message;
    }

    // Adds a task through the entry point and returns its data object.
    Json AddTask(const std::string& name, const Json& links, const std::string& user = "u1") {
        auto r = kind().add(user, kUiFields,
                            {{"name", name}, {"platform", "taobao"}, {"item_urls", links}, {"remark", "r"}}, true);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->data : Json();
    }
    static std::vector<std::string> Urls(const Json& task) {
        std::vector<std::string> out;
        if (task["item_url_maps"].is_array())
            for (const Json& m : task["item_url_maps"]) out.push_back(m["url"]);
        return out;
    }
    static std::vector<std::string> ItemIds(const Json& task) {
        std::vector<std::string> out;
        if (task["item_url_maps"].is_array())
            for (const Json& m : task["item_url_maps"]) out.push_back(m["id"]);
        return out;
    }
    Json Get(const std::string& id) {
        auto r = kind().get(id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->data : Json();
    }

    testutil::TempLocalDB tmp_;
};

// The stored task as the data object shows it, with links split, kept in order and not de-duplicated.
TEST_P(ItemTaskTest, AddStoresTaskAndItemsAsGiven) {
    auto r =
        kind().add("u1", {}, {{"name", "t1"}, {"platform", "tmall"}, {"item_urls", "https://a/1 https://b/2"}}, true);
    ASSERT_TRUE(r) << r.error().message;
    Json t = r->data;
    EXPECT_TRUE(r->extra.is_null());
    EXPECT_TRUE(util::IsUUID32(t["id"]));
    EXPECT_EQ(t["name"], "t1");
    EXPECT_EQ(t["platform"], "tmall");
    EXPECT_EQ(t["platform_name"], "天猫");
    EXPECT_EQ(t["run_state"], 0);
    EXPECT_EQ(t["run_state_name"], "等待执行");
    EXPECT_EQ(t["open_type"], 0);
    EXPECT_EQ(t["remark"], "");
    EXPECT_EQ(t["errmsg"], "");
    EXPECT_EQ(t["cuserid"], "u1");
    EXPECT_TRUE(t["start_at"].is_null());
    EXPECT_TRUE(t["finished_at"].is_null());
    // Both times read the task table's datetime columns directly, so they carry milliseconds.
    std::string created = t["created_at"], updated = t["updated_at"];
    EXPECT_EQ(created.size(), 23u);
    EXPECT_EQ(created.substr(19), ".000");
    EXPECT_EQ(updated.size(), 23u);
    EXPECT_EQ(Urls(t), (std::vector<std::string>{"https://a/1", "https://b/2"}));

    // A list keeps duplicates (each with its own id) and skips empty texts.
    Json dup = AddTask("t2", {"https://x/1", "", "https://x/1", nullptr});
    EXPECT_EQ(Urls(dup), (std::vector<std::string>{"https://x/1", "https://x/1"}));
    auto ids = ItemIds(dup);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(dup["remark"], "r");
    for (const Json& m : dup["item_url_maps"]) EXPECT_EQ(m["state"], 0);

    // Without return_data only the new id comes back.
    auto bare = kind().add("u1", kUiFields, {{"name", "t3"}, {"platform", "jd"}, {"item_urls", {"u"}}}, false);
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->data.size(), 1u);
    EXPECT_EQ(Get(bare->data["id"])["name"], "t3");
}

// The required keys and their texts, for add and for set on an existing task; nothing is written on failure.
TEST_P(ItemTaskTest, ChecksAndSelectedKeys) {
    Json full = {
        {"name", "n"}, {"platform", "taobao"}, {"item_urls", {"https://a"}}, {"remark", "r"}, {"open_type", 1}};
    struct Case {
        const char* what;
        Fields fields;
        Json data;
        const char* error;  // nullptr: success
        bool writes;
    };
    const Case cases[] = {
        {"only remark selected", {"remark"}, full, "任务名称不能为空", false},
        {"name empty",
         kUiFields,
         {{"name", ""}, {"platform", "taobao"}, {"item_urls", {"a"}}},
         "任务名称不能为空",
         false},
        {"platform missing", kUiFields, {{"name", "n"}, {"item_urls", {"a"}}}, "电商平台不能为空", false},
        {"links missing", kUiFields, {{"name", "n"}, {"platform", "taobao"}}, "商品链接不能为空", false},
        {"links an empty list",
         kUiFields,
         {{"name", "n"}, {"platform", "taobao"}, {"item_urls", Json::array()}},
         "商品链接不能为空",
         false},
        {"links a blank text",
         kUiFields,
         {{"name", "n"}, {"platform", "taobao"}, {"item_urls", "  "}},
         "商品链接不能为空",
         false},
        {"no writable key", {"bogus", "id"}, full, nullptr, false},
        {"only empty links",
         kUiFields,
         {{"name", "n"}, {"platform", "taobao"}, {"item_urls", {"", ""}}, {"open_type", 0}},
         nullptr,
         true},
    };
    Json existing = AddTask("orig", {"https://keep"});
    const std::string id = existing["id"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t tasks = Count("select count(*) from " + kind().task_table);
        auto added = kind().add("u1", c.fields, c.data, true);
        if (c.error) {
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().message, c.error);
        } else {
            ASSERT_TRUE(added) << added.error().message;
            EXPECT_EQ(added->data.is_null(), !c.writes);
            // A task without items: its item list is null.
            if (c.writes) {
                EXPECT_TRUE(added->data["item_url_maps"].is_null());
                ASSERT_TRUE(kind().del(added->data["id"]));
            }
        }
        EXPECT_EQ(Count("select count(*) from " + kind().task_table), tasks);

        auto set = kind().set(id, c.fields, c.data, true);
        if (c.error) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error().message, c.error);
        } else {
            ASSERT_TRUE(set) << set.error().message;
            EXPECT_EQ(set->data.is_null(), !c.writes);
        }
        if (c.writes) {
            EXPECT_TRUE(set->data["item_url_maps"].is_null());
            EXPECT_EQ(Count("select count(*) from " + kind().item_table + " where task_id=?", {id}), 0);
        } else {
            EXPECT_EQ(Urls(Get(id)), std::vector<std::string>{"https://keep"});
        }
    }
}

// Names are unique per task table across users, but one name may serve a SKU and a comment task.
TEST_P(ItemTaskTest, DuplicateNameRefused) {
    Json first = AddTask("same", {"https://a"}, "u1");
    auto again =
        kind().add("u2", kUiFields, {{"name", "same"}, {"platform", "jd"}, {"item_urls", {"https://b"}}}, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "任务名称不能重复");
    EXPECT_EQ(Count("select count(*) from " + kind().task_table), 1);
    EXPECT_EQ(Count("select count(*) from " + kind().item_table), 1);

    const Kind other = kind().name == "sku" ? CommentKind() : SkuKind();
    EXPECT_TRUE(
        other.add("u1", kUiFields, {{"name", "same"}, {"platform", "jd"}, {"item_urls", {"https://b"}}}, false));

    // A set that renames onto a taken name changes nothing: its items and results stay.
    Json second = AddTask("second", {"https://s"});
    const std::string sid = second["id"];
    AddResult(ItemIds(second)[0], sid);
    auto renamed = kind().set(
        sid, kUiFields, {{"name", "same"}, {"platform", "jd"}, {"item_urls", {"https://z"}}, {"open_type", 1}}, true);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, "任务名称不能重复");
    Json now = Get(sid);
    EXPECT_EQ(now["name"], "second");
    EXPECT_EQ(ItemIds(now), ItemIds(second));
    EXPECT_EQ(now["item_url_maps"][0]["state"], 1);
}

// Set writes the selected columns, discards the results and re-creates the items, keeping the run state.
TEST_P(ItemTaskTest, SetRecreatesItemsAndClearsResults) {
    Json before = AddTask("t", {"https://a", "https://b"});
    const std::string id = before["id"];
    Json other = AddTask("other", {"https://o"});
    auto old_ids = ItemIds(before);
    AddResult(old_ids[0], id);
    AddResult(old_ids[0], id);
    AddResult(ItemIds(other)[0], other["id"]);
    ASSERT_TRUE(kind().run_state(old_ids[1], 3, "done"));
    Json done = Get(id);
    EXPECT_EQ(done["item_url_maps"][0]["state"], 1);  // two results, still one entry
    EXPECT_EQ(done["item_url_maps"].size(), 2u);

    auto r = kind().set(id, {"name", "platform", "item_urls", "remark"},
                        {{"name", "t2"}, {"platform", "jd"}, {"item_urls", "https://a https://c"}}, true);
    ASSERT_TRUE(r) << r.error().message;
    Json after = r->data;
    EXPECT_EQ(after["name"], "t2");
    EXPECT_EQ(after["platform_name"], "京东");
    EXPECT_TRUE(after["remark"].is_null());  // selected but absent: NULL
    EXPECT_EQ(after["run_state"], 3);
    EXPECT_EQ(after["errmsg"], "done");
    EXPECT_EQ(after["finished_at"], done["finished_at"]);
    EXPECT_EQ(after["updated_at"], before["updated_at"]);
    EXPECT_EQ(Urls(after), (std::vector<std::string>{"https://a", "https://c"}));
    for (const std::string& nid : ItemIds(after))
        for (const std::string& oid : old_ids) EXPECT_NE(nid, oid);
    for (const Json& m : after["item_url_maps"]) EXPECT_EQ(m["state"], 0);
    EXPECT_EQ(Count("select count(*) from " + kind().result_table + " where task_id=?", {id}), 0);
    EXPECT_EQ(Count("select count(*) from " + kind().item_table + " where task_id=?", {id}), 2);
    // A report for an item that the set replaced changes nothing.
    ASSERT_TRUE(kind().run_state(old_ids[0], 1, "late"));
    EXPECT_EQ(Get(id)["errmsg"], "done");
    // Another task's results are untouched.
    EXPECT_EQ(Get(other["id"])["item_url_maps"][0]["state"], 1);

    // Without return_data only the id comes back.
    auto bare =
        kind().set(id, kUiFields, {{"name", "t2"}, {"platform", "jd"}, {"item_urls", {"x"}}, {"open_type", 1}}, false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->data, (Json{{"id", id}}));
    EXPECT_EQ(Get(id)["open_type"], 1);
}

// The set is one transaction: a failure while re-creating the items leaves the task, its items and its
// results as they were; so does a NOT NULL failure of the column update.
TEST_P(ItemTaskTest, SetIsAtomic) {
    Json before = AddTask("t", {"https://a", "https://b"});
    const std::string id = before["id"];
    AddResult(ItemIds(before)[0], id);
    Exec("create trigger refuse_boom before insert on " + kind().item_table +
         " when new.item_url = 'boom' begin select raise(abort, 'boom refused'); end");

    auto failed =
        kind().set(id, kUiFields,
                   {{"name", "renamed"}, {"platform", "jd"}, {"item_urls", {"ok", "boom"}}, {"open_type", 0}}, true);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("boom refused"), std::string::npos);

    auto no_open_type =
        kind().set(id, kUiFields, {{"name", "renamed"}, {"platform", "jd"}, {"item_urls", {"ok"}}}, true);
    ASSERT_FALSE(no_open_type);
    EXPECT_NE(no_open_type.error().message.find("NOT NULL constraint failed"), std::string::npos);

    Json now = Get(id);
    EXPECT_EQ(now["name"], "t");
    EXPECT_EQ(now["platform"], "taobao");
    EXPECT_EQ(ItemIds(now), ItemIds(before));
    EXPECT_EQ(now["item_url_maps"][0]["state"], 1);
    EXPECT_EQ(Count("select count(*) from " + kind().result_table + " where task_id=?", {id}), 1);
}

// A set on an id without a task row changes nothing and says so.
TEST_P(ItemTaskTest, SetOnMissingTaskFails) {
    for (bool return_data : {true, false}) {
        auto r = kind().set("0123456789abcdef0123456789abcdef", kUiFields,
                            {{"name", "n"}, {"platform", "jd"}, {"item_urls", {"https://a"}}}, return_data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "任务不存在");
    }
    EXPECT_EQ(Count("select count(*) from " + kind().item_table), 0);
    EXPECT_EQ(Count("select count(*) from " + kind().task_table), 0);
}

TEST_P(ItemTaskTest, GetAndDelete) {
    auto missing = kind().get("nope");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->data.is_null());
    EXPECT_TRUE(missing->extra.is_null());

    Json a = AddTask("a", {"https://a1", "https://a2"});
    Json b = AddTask("b", {"https://b1"});
    AddResult(ItemIds(a)[0], a["id"]);
    AddResult(ItemIds(b)[0], b["id"]);
    // A task of another user is read all the same: get acts on any id.
    Json c = AddTask("c", {"https://c1"}, "someone-else");
    EXPECT_EQ(Get(c["id"])["cuserid"], "someone-else");

    auto del = kind().del(a["id"]);
    ASSERT_TRUE(del) << del.error().message;
    EXPECT_TRUE(del->data.is_null());
    EXPECT_TRUE(Get(a["id"]).is_null());
    EXPECT_EQ(Count("select count(*) from " + kind().item_table + " where task_id=?", {a["id"].get<std::string>()}), 0);
    EXPECT_EQ(Count("select count(*) from " + kind().result_table + " where task_id=?", {a["id"].get<std::string>()}),
              0);
    EXPECT_EQ(Get(b["id"])["item_url_maps"][0]["state"], 1);
    EXPECT_TRUE(kind().del("nope"));
}

// Run states reach the task that owns the reported item, with their times.
TEST_P(ItemTaskTest, RunStateUpdateByItem) {
    Json t = AddTask("t", {"https://a", "https://b"});
    Json other = AddTask("other", {"https://o"});
    const std::string id = t["id"];
    auto items = ItemIds(t);
    const std::string sql =
        "select run_state, errmsg, start_at is not null started, finished_at is not null "
        "finished from " +
        kind().task_table + " where id=?";
    auto state = [&](const std::string& task_id) { return Rows(sql, {task_id})[0]; };

    ASSERT_TRUE(kind().run_state(items[0], 1, ""));
    EXPECT_EQ(state(id), (Json{{"run_state", 1}, {"errmsg", ""}, {"started", 1}, {"finished", 0}}));
    ASSERT_TRUE(kind().run_state(items[0], 2, "失败了"));
    EXPECT_EQ(state(id), (Json{{"run_state", 2}, {"errmsg", "失败了"}, {"started", 1}, {"finished", 1}}));
    // The start of the next item clears the finish time of the one before.
    ASSERT_TRUE(kind().run_state(items[1], 1, ""));
    EXPECT_EQ(state(id)["finished"], 0);
    ASSERT_TRUE(kind().run_state(items[1], 3, "ok"));
    EXPECT_EQ(state(id), (Json{{"run_state", 3}, {"errmsg", "ok"}, {"started", 1}, {"finished", 1}}));
    // Other states change only the state and the message.
    ASSERT_TRUE(kind().run_state(items[1], 0, "again"));
    EXPECT_EQ(state(id), (Json{{"run_state", 0}, {"errmsg", "again"}, {"started", 1}, {"finished", 1}}));
    ASSERT_TRUE(kind().run_state(items[1], 7, ""));
    Json got = Get(id);
    EXPECT_EQ(got["run_state"], 7);
    EXPECT_EQ(got["run_state_name"], "等待执行");
    EXPECT_EQ(got["updated_at"], t["updated_at"]);
    // The start time is the local time of the update, as SQLite writes it.
    EXPECT_EQ(
        Rows("select start_at like '____-__-__ __:__:__' ok from " + kind().task_table + " where id=?", {id})[0]["ok"],
        1);

    // An unknown item changes nothing and is no error; the other task was never touched.
    EXPECT_TRUE(kind().run_state("unknown", 1, "x"));
    EXPECT_EQ(state(other["id"]), (Json{{"run_state", 0}, {"errmsg", ""}, {"started", 0}, {"finished", 0}}));
    // An item of the other kind does not reach this kind's tasks.
    const Kind twin = kind().name == "sku" ? CommentKind() : SkuKind();
    ASSERT_TRUE(twin.run_state(items[0], 1, "twin"));
    EXPECT_EQ(state(id)["errmsg"], "");
}

// Items come back in the order they were stored, also when their row ids are renumbered and the file is
// compacted.
TEST_P(ItemTaskTest, ItemOrderSurvivesVacuum) {
    std::vector<std::string> links;
    for (int i = 0; i < 8; ++i) links.push_back("https://p/" + std::to_string(i));
    Json t = AddTask("t", links);
    AddTask("filler", {"https://f"});
    EXPECT_EQ(Urls(t), links);
    // Reverse the implicit row ids, as a rebuild of the table may renumber them, then compact.
    Exec("update " + kind().item_table + " set rowid = 1000 - rowid");
    ASSERT_TRUE(dbutil::LocalDbVacuum());
    EXPECT_EQ(Urls(Get(t["id"])), links);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ItemTaskTest, ::testing::Values(SkuKind(), CommentKind()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
