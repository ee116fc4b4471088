/*
 * Tests the goods task API. It covers adding, setting, reading and deleting tasks, the names and
 * SKU state the read answer derives, run-state reports, the finished-pages helpers, and clearing a
 * task's results. Each call returns either a value or an error whose message the tests compare as
 * written. On success, data holds the task object, just the id, or null when nothing was done. The
 * GoodsDbTest base gives Int, Rows, Exec and Conn for direct SQL, and GoodsRow and SkuRow to place
 * result rows.
 */
#include "services/goods_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goods_test_support.h"
#include "util/uuid.h"

namespace {

using namespace services;
using util::Json;

// A complete, valid data object of a keyword search task.
Json TaskData(const std::string& name) {
    // A keyword search task (type 0) that passes every check. fetch_sku as a bool and fetch_all as
    // text show how values are converted on storing.
    return {{"type", 0},         {"name", name},      {"platform", "taobao"},
            {"sort_rule", 0},    {"keywords", "tea"}, {"search_url", "https://s.example/q=tea"},
            {"max_page", 3},     {"remark", "r"},     {"open_type", 1},
            {"fetch_sku", true}, {"fetch_all", "1"},  {"start_price", 1.5},
            {"filters", "a,b"}};
}

class GoodsTaskTest : public goods_test::GoodsDbTest {
  protected:
    // Adds as user u1 without return data, so the answer holds only the id. On failure it records
    // the error and returns an empty id.
    std::string Add(const Json& data, const std::vector<std::string>& fields = {}) {
        auto r = LocalApiAddGoodsTask("u1", "goods_task.add", fields, data, false);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        if (!r || !r->data.is_object()) return "";
        return r->data["id"];
    }
    // Reads with an empty user and an empty second argument, which still finds any task; an
    // unknown id gives null data.
    Json Get(const std::string& id) {
        auto r = LocalApiGetGoodsTask("", "", id);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? r->data : Json();
    }
};

TEST_F(GoodsTaskTest, AddChecksInOrder) {
    struct Case {
        std::vector<std::string> fields;
        Json data;
        const char* error;
    };
    Json full = TaskData("t");
    // with and without copy the valid data and change or remove one key, so a case fails on one
    // check only.
    auto with = [&](const char* key, Json value) {
        Json d = full;
        d[key] = std::move(value);
        return d;
    };
    auto without = [&](const char* key) {
        Json d = full;
        d.erase(key);
        return d;
    };
    // The texts the user reads, as written, so that a changed constant cannot hide a changed message.
    const std::vector<Case> cases = {
        {{}, with("name", ""), "任务名称不能为空"},
        {{}, with("platform", ""), "电商平台不能为空"},
        {{}, with("search_url", ""), "搜索链接不能为空"},
        {{}, without("search_url"), "搜索链接不能为空"},
        {{"remark"}, full, "搜索链接不能为空"},  // the search link is not among the chosen keys
        {{}, with("max_page", 0), "最大页码不能小于0"},
        {{}, with("max_page", "-2"), "最大页码不能小于0"},
        {{}, without("max_page"), "最大页码不能小于0"},
        {{}, Json{{"name", ""}, {"platform", ""}}, "任务名称不能为空"},
        {{"platform", "search_url"}, with("platform", ""), "电商平台不能为空"},
    };
    // The cases fix the order: name, platform, search link, max page. An empty name or platform
    // fails. A missing max page, a max page of 0 or negative text fails. A missing search link
    // fails, though a later test shows that a missing name and platform pass. With only remark
    // chosen, the other keys count as missing, so the search link is what fails.
    for (const Case& c : cases) {
        auto r = LocalApiAddGoodsTask("u1", "goods_task.add", c.fields, c.data, true);
        ASSERT_FALSE(r.has_value()) << c.data.dump();
        EXPECT_EQ(r.error().message, c.error) << c.data.dump();
    }
    // No failed add leaves a row.
    EXPECT_EQ(Int("select count(*) from goods_task"), 0);
}

TEST_F(GoodsTaskTest, AddWithNoWritableKeyDoesNothing) {
    // Neither id nor cuserid can be written, so nothing is left to store, and the call succeeds
    // without doing anything.
    auto r = LocalApiAddGoodsTask("u1", "goods_task.add", {"id", "cuserid"}, TaskData("t"), true);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->data.is_null());
    EXPECT_TRUE(r->extra.is_null());
    EXPECT_EQ(Int("select count(*) from goods_task"), 0);
}

TEST_F(GoodsTaskTest, AddStoresConvertedValuesAndAnswersTheDataObject) {
    auto r = LocalApiAddGoodsTask("u1", "goods_task.add", {}, TaskData("tea"), true);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Json& t = r->data;
    // With return data on, the answer is the stored task read back with its derived names.
    EXPECT_TRUE(util::IsUUID32(t["id"]));
    EXPECT_TRUE(r->extra.is_null());
    EXPECT_EQ(t["name"], "tea");
    EXPECT_EQ(t["cuserid"], "u1");
    EXPECT_EQ(t["platform_name"], "淘宝");
    EXPECT_EQ(t["sort_rule_name"], "综合排序");
    EXPECT_EQ(t["state_name"], "未启用");
    EXPECT_EQ(t["run_state"], 0);
    EXPECT_EQ(t["run_state_name"], "等待执行");
    // The bool true and the text "1" are both stored as 1.
    EXPECT_EQ(t["fetch_sku"], 1);
    EXPECT_EQ(t["fetch_all"], 1);
    EXPECT_EQ(t["fetch_page_sku"], 0);
    EXPECT_EQ(t["max_page"], 3);
    EXPECT_EQ(t["finished_pages"], 0);
    EXPECT_EQ(t["open_type"], 1);
    EXPECT_EQ(t["start_price"], 1.5);
    // Keys the data lacks take defaults: zero prices, empty texts and null times.
    EXPECT_EQ(t["end_price"], 0.0);
    EXPECT_EQ(t["shop_id"], "");
    EXPECT_EQ(t["services"], "");
    EXPECT_EQ(t["errmsg"], "");
    EXPECT_TRUE(t["start_at"].is_null());
    EXPECT_TRUE(t["finished_at"].is_null());
    EXPECT_EQ(t["fetch_sku_state_name"], "还未采集");
    // Times read from datetime columns carry milliseconds.
    EXPECT_EQ(t["created_at"].get<std::string>().size(), 23u);
    // 19 characters of date and time plus ".000", since the stored time has whole seconds.
    EXPECT_EQ(t["created_at"].get<std::string>().substr(19), ".000");
    EXPECT_EQ(t["updated_at"].get<std::string>().size(), 23u);
    const std::vector<std::string> keys = {"id",
                                           "platform",
                                           "name",
                                           "keywords",
                                           "fetch_all",
                                           "fetch_page_sku",
                                           "search_url",
                                           "sort_rule",
                                           "type",
                                           "start_at",
                                           "state",
                                           "run_state",
                                           "max_page",
                                           "finished_pages",
                                           "finished_at",
                                           "remark",
                                           "errmsg",
                                           "cuserid",
                                           "created_at",
                                           "updated_at",
                                           "platform_name",
                                           "sort_rule_name",
                                           "state_name",
                                           "run_state_name",
                                           "shop_id",
                                           "fetch_sku",
                                           "open_type",
                                           "start_price",
                                           "end_price",
                                           "filters",
                                           "services",
                                           "fetch_sku_state_name"};
    // The size check and the contains loop together pin the exact set of 32 keys.
    EXPECT_EQ(t.size(), keys.size());
    for (const std::string& k : keys) EXPECT_TRUE(t.contains(k)) << k;

    // The stored update stamp is the program's own time form, with the local offset.
    EXPECT_EQ(
        Int("select count(*) from goods_task where updated_at glob "
            "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]*[+-][0-9][0-9]:[0-9][0-9]'"),
        1);
}

TEST_F(GoodsTaskTest, AddWithoutReturnDataAnswersTheId) {
    // With return data off, data holds the id alone.
    auto r = LocalApiAddGoodsTask("u1", "goods_task.add", {}, TaskData("tea"), false);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->data.size(), 1u);
    EXPECT_EQ(Int("select count(*) from goods_task where id=?", {r->data["id"].get<std::string>()}), 1);
}

TEST_F(GoodsTaskTest, AddMissingNameAndPlatformStoresEmptyTextsOnce) {
    // No name or platform key at all: the add passes and stores both as empty texts.
    Json data = {{"search_url", "https://s.example/x"}, {"max_page", 1}};
    std::string id = Add(data);
    auto row = Rows("select name,platform,max_page from goods_task where id=?", {id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (Json{{"name", ""}, {"platform", ""}, {"max_page", 1}}));

    // A second task with the same empty name is refused, even for another user.
    auto second = LocalApiAddGoodsTask("u2", "goods_task.add", {}, data, false);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, kTaskNameTaken);

    // A number name is stored as its text, and the unique name holds across users.
    Json numbered = TaskData("");
    // A number name goes through the same conversion as text.
    numbered["name"] = 5;
    std::string five = Add(numbered);
    EXPECT_EQ(Get(five)["name"], "5");
    // u2's task named "5" collides with u1's.
    auto taken = LocalApiAddGoodsTask("u2", "goods_task.add", {}, TaskData("5"), false);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, kTaskNameTaken);
}

TEST_F(GoodsTaskTest, SortRuleNameDependsOnTaskType) {
    Json shop = TaskData("shop");
    shop["type"] = 1;
    // For the same sort_rule 0, a shop task (type 1) gets a different sort rule name than a
    // keyword task.
    EXPECT_EQ(Get(Add(shop))["sort_rule_name"], "人气排序");
    EXPECT_EQ(Get(Add(TaskData("kw")))["sort_rule_name"], "综合排序");
    Json lost = TaskData("lost");
    lost["platform"] = "nowhere";
    Json t = Get(Add(lost));
    // An unknown platform gives null for the sort rule name too, so that name depends on the
    // platform as well as the type.
    EXPECT_TRUE(t["platform_name"].is_null());
    EXPECT_TRUE(t["sort_rule_name"].is_null());
}

TEST_F(GoodsTaskTest, SetWritesOnlyTheChosenKeys) {
    std::string id = Add(TaskData("tea"));
    // An old update stamp makes the change visible, and type 0 is the base for the later type
    // check.
    Exec("update goods_task set updated_at='2000-01-01 00:00:00', type=0 where id=?", {id});
    Json before = Get(id);

    // With only remark chosen, the empty name and the type in the data are neither checked nor
    // written.
    auto r = LocalApiSetGoodsTask("", "", id, {"remark"}, {{"remark", "new"}, {"name", ""}, {"type", 1}}, false);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Without return data the answer is just the id.
    EXPECT_EQ(r->data, (Json{{"id", id}}));
    Json after = Get(id);
    EXPECT_EQ(after["remark"], "new");
    EXPECT_NE(after["updated_at"], before["updated_at"]);
    EXPECT_EQ(after["updated_at"].get<std::string>().substr(19), ".000");  // SQL local time, no fraction
    for (const char* k : {"name", "keywords", "search_url", "max_page", "type", "created_at"})
        EXPECT_EQ(after[k], before[k]) << k;

    // Values are written as they came; type never changes.
    Json data = TaskData("green tea");
    // Choosing no keys writes every key of the data, though type stays 0.
    data["type"] = 1;
    data["max_page"] = 7;
    data["fetch_sku"] = false;
    data.update(Json{{"fetch_page_sku", true}, {"shop_id", "s1"}, {"end_price", 9}, {"services", "x"}});
    auto full = LocalApiSetGoodsTask("", "", id, {}, data, true);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->data["name"], "green tea");
    EXPECT_EQ(full->data["max_page"], 7);
    // false is stored as 0, and with fetch_sku off the answer has no SKU state name.
    EXPECT_EQ(full->data["fetch_sku"], 0);
    EXPECT_EQ(full->data["type"], 0);
    EXPECT_EQ(full->data["fetch_page_sku"], 1);
    // The integer 9 comes back as 9.0 from the price column.
    EXPECT_EQ(full->data["end_price"], 9.0);
    EXPECT_FALSE(full->data.contains("fetch_sku_state_name"));
}

TEST_F(GoodsTaskTest, SetChecksOnlyChosenKeys) {
    std::string id = Add(TaskData("tea"));
    struct Case {
        std::vector<std::string> fields;
        Json data;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"name"}, Json::object(), "任务名称不能为空"},
        {{"name"}, {{"name", nullptr}}, "任务名称不能为空"},
        {{"platform", "remark"}, {{"remark", "x"}}, "电商平台不能为空"},
        {{"search_url"}, {{"search_url", ""}}, "搜索链接不能为空"},
        {{"max_page"}, {{"max_page", "0"}}, "最大页码不能小于0"},
        {{"name", "max_page"}, {{"name", ""}, {"max_page", 0}}, "任务名称不能为空"},
    };
    // Unlike add, set checks a chosen name even when it is missing or null. The order is the same,
    // name before max page.
    for (const Case& c : cases) {
        auto r = LocalApiSetGoodsTask("", "", id, c.fields, c.data, false);
        ASSERT_FALSE(r.has_value()) << c.data.dump();
        EXPECT_EQ(r.error().message, c.error) << c.data.dump();
    }
    // After every refused set the name is unchanged.
    EXPECT_EQ(Get(id)["name"], "tea");

    // A missing NOT NULL key fails in the database and changes nothing.
    Json data = TaskData("renamed");
    // With no keys chosen every column is written, so keywords goes in without a value and the
    // database's NOT NULL constraint refuses the whole update.
    data.erase("keywords");
    auto r = LocalApiSetGoodsTask("", "", id, {}, data, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("NOT NULL"), std::string::npos) << r.error().message;
    EXPECT_EQ(Get(id)["name"], "tea");

    // Another task's name.
    Add(TaskData("coffee"));
    // A rename to another task's name gives the name-taken error, not a database message.
    auto dup = LocalApiSetGoodsTask("", "", id, {"name"}, {{"name", "coffee"}}, false);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, kTaskNameTaken);

    // No key chosen, or no such task: nothing happens and nothing fails.
    auto none = LocalApiSetGoodsTask("", "", id, {"id"}, {{"id", "x"}}, true);
    // Choosing only id writes nothing. A set on an unknown id also succeeds, and both answer null
    // data.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->data.is_null());
    auto unknown = LocalApiSetGoodsTask("", "", util::NewUUID(), {"remark"}, {{"remark", "x"}}, true);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->data.is_null());
}

TEST_F(GoodsTaskTest, GetAndDeleteActOnAnyId) {
    // Get of an unknown id succeeds with null data.
    EXPECT_TRUE(Get(util::NewUUID()).is_null());

    std::string mine = Add(TaskData("mine"));
    auto theirs = LocalApiAddGoodsTask("u2", "goods_task.add", {}, TaskData("theirs"), false);
    ASSERT_TRUE(theirs.has_value());
    std::string their_id = theirs->data["id"];
    // Each task gets one goods row on page 1 holding one SKU row.
    SkuRow(GoodsRow(mine, 1), mine);
    SkuRow(GoodsRow(their_id, 1), their_id);

    // u1 deletes u2's task, so deletion is not limited to the caller's tasks.
    auto del = LocalApiDelGoodsTask("u1", "goods_task.del", their_id);
    ASSERT_TRUE(del.has_value());
    EXPECT_TRUE(del->data.is_null());
    // The task, its goods row and its SKU row are gone; u1's task keeps its own rows.
    EXPECT_EQ(Int("select count(*) from goods_task"), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {mine}), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods_sku where task_id=?", {mine}), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods"), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods_sku"), 1);
    // Deleting an unknown id is no error.
    EXPECT_TRUE(LocalApiDelGoodsTask("", "", util::NewUUID()).has_value());
}

TEST_F(GoodsTaskTest, DeleteRollsBackOnAnyFailure) {
    std::string id = Add(TaskData("tea"));
    SkuRow(GoodsRow(id, 1), id);
    // Every deletion from the SKU table is refused, so the task delete fails partway.
    Exec("create trigger refuse before delete on task_result_goods_sku begin select raise(abort,'refused'); end");
    auto r = LocalApiDelGoodsTask("", "", id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "refused");
    // The task and its goods row survive: whatever was deleted before the refusal is undone.
    EXPECT_EQ(Int("select count(*) from goods_task"), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods"), 1);
}

TEST_F(GoodsTaskTest, SkuCollectionStateName) {
    std::string id = Add(TaskData("tea"));
    // Three goods rows: two on page 1 and one on page 2.
    std::vector<std::string> rows = {GoodsRow(id, 1), GoodsRow(id, 1), GoodsRow(id, 2)};
    auto state = [&] { return Get(id)["fetch_sku_state_name"]; };

    EXPECT_EQ(state(), "还未采集");  // no finished pages yet: no count is made
    SkuRow(rows[0], id);
    EXPECT_EQ(state(), "还未采集");
    // The report recounts finished pages to 2, and the name then shows that one of three goods
    // rows has SKU rows.
    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 1, ""));
    EXPECT_EQ(state(), "已采集部分");
    SkuRow(rows[0], id);  // a second SKU of the same row
    SkuRow(rows[1], id);
    // Counting goes by goods rows: a second SKU of row 0 adds nothing, and two of three is still
    // partial.
    EXPECT_EQ(state(), "已采集部分");
    SkuRow(rows[2], id);
    // With every goods row holding a SKU row, the name moves to the full one.
    EXPECT_EQ(state(), "已采集全部");

    std::string bare = Add(TaskData("bare"));
    GoodsRow(bare, 1);
    // Finished pages but no SKU rows keep the starting name.
    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(bare, 3, ""));
    EXPECT_EQ(Get(bare)["fetch_sku_state_name"], "还未采集");

    // With fetch_sku off the answer has no SKU state name at all.
    Exec("update goods_task set fetch_sku=0 where id=?", {id});
    EXPECT_FALSE(Get(id).contains("fetch_sku_state_name"));
}

TEST_F(GoodsTaskTest, RunStateTimesMessageAndPages) {
    std::string id = Add(TaskData("tea"));
    // Old stamps show which times each report changes.
    Exec("update goods_task set start_at='2000-01-01 00:00:00', finished_at='2000-01-02 00:00:00' where id=?", {id});
    GoodsRow(id, 1);
    GoodsRow(id, 1);
    GoodsRow(id, 2);
    // A row of another task must not count toward this task's pages.
    GoodsRow(util::NewUUID(), 3);  // another task's page
    // goods_task holds only this test's task, so the first row is that task.
    auto times = [&] { return Rows("select start_at,finished_at,errmsg,finished_pages,run_state from goods_task")[0]; };

    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 1, "started"));
    Json t = times();
    // State 1 sets start_at anew and clears finished_at. The message is stored, and pages are
    // recounted to 2 (pages 1 and 2).
    EXPECT_NE(t["start_at"], "2000-01-01 00:00:00.000");
    EXPECT_TRUE(t["finished_at"].is_null());
    EXPECT_EQ(t["errmsg"], "started");
    EXPECT_EQ(t["finished_pages"], 2);
    EXPECT_EQ(t["run_state"], 1);

    Exec("update goods_task set start_at='2000-01-01 00:00:00' where id=?", {id});
    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 3, ""));
    t = times();
    // State 3 keeps start_at and sets finished_at; the empty message replaces "started".
    EXPECT_EQ(t["start_at"], "2000-01-01 00:00:00.000");
    EXPECT_FALSE(t["finished_at"].is_null());
    EXPECT_EQ(t["errmsg"], "");
    EXPECT_EQ(t["run_state"], 3);

    Exec("update goods_task set finished_at='2000-01-02 00:00:00' where id=?", {id});
    GoodsRow(id, 5);
    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 0, "x"));
    t = times();
    // State 0 touches neither time but still recounts: page 5 makes 3 distinct pages.
    EXPECT_EQ(t["start_at"], "2000-01-01 00:00:00.000");
    EXPECT_EQ(t["finished_at"], "2000-01-02 00:00:00.000");
    EXPECT_EQ(t["finished_pages"], 3);
    EXPECT_EQ(t["run_state"], 0);

    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 2, "failed"));
    // State 2 sets finished_at as well.
    EXPECT_NE(times()["finished_at"], "2000-01-02 00:00:00.000");

    // A report on an unknown id is no error.
    EXPECT_TRUE(LocalGoodsTaskRunStateUpdate(util::NewUUID(), 1, "").has_value());
}

TEST_F(GoodsTaskTest, FinishedPagesHelpers) {
    std::string id = Add(TaskData("tea"));
    GoodsRow(id, 1);
    GoodsRow(id, 1);
    GoodsRow(id, 2);
    auto conn = Conn();
    // Counts distinct pages, 2 for pages 1, 1 and 2; an unknown task counts 0, not an error.
    EXPECT_EQ(CountGoodsTaskPages(conn, id).value_or(-1), 2);
    EXPECT_EQ(CountGoodsTaskPages(conn, util::NewUUID()).value_or(-1), 0);
    // Refresh writes that count into the task row.
    ASSERT_TRUE(RefreshGoodsTaskFinishedPages(conn, id));
    EXPECT_EQ(Int("select finished_pages from goods_task where id=?", {id}), 2);
}

TEST_F(GoodsTaskTest, ResultClearEmptiesResultsOnly) {
    std::string id = Add(TaskData("tea"));
    std::string other = Add(TaskData("other"));
    SkuRow(GoodsRow(id, 1), id);
    SkuRow(GoodsRow(other, 1), other);
    // State 3 recounts finished_pages to 1 before the clear.
    ASSERT_TRUE(LocalGoodsTaskRunStateUpdate(id, 3, ""));

    ASSERT_TRUE(LocalTaskResultClear(id));
    // Only this task's goods and SKU rows go; the other task keeps one of each.
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {id}), 0);
    EXPECT_EQ(Int("select count(*) from task_result_goods_sku where task_id=?", {id}), 0);
    EXPECT_EQ(Int("select count(*) from task_result_goods"), 1);
    EXPECT_EQ(Int("select count(*) from task_result_goods_sku"), 1);
    EXPECT_EQ(Int("select finished_pages from goods_task where id=?", {id}), 1);  // the task row stays
    // The run state stays too.
    EXPECT_EQ(Int("select run_state from goods_task where id=?", {id}), 3);
}

// The clear deletes from the goods, the goods-SKU and the SKU result table in this order, each in chunks
// of its own; a failing deletion ends it with its error, and what was deleted before stays deleted.
TEST_F(GoodsTaskTest, ResultClearStopsAtTheFirstError) {
    struct Case {
        const char* refused;                    // the table whose deletes fail
        int64_t goods, goods_sku, sku_results;  // the task's rows left in the three tables
    };
    // A refused table keeps its own rows and every later table's, while the tables before it are
    // already empty.
    const Case cases[] = {
        {"task_result_goods", 1, 1, 1},
        {"task_result_goods_sku", 0, 1, 1},
        {"sku_task_result", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // Each case needs its own task name, since names are unique.
        std::string id = Add(TaskData(std::string("tea ") + c.refused));
        SkuRow(GoodsRow(id, 1), id);
        // A SKU result row for the task, written directly.
        Exec(
            "insert into sku_task_result(id,sti_id,platform,pic_path,title,item_id,sku_id,nick,task_id) "
            "values(?,'s','taobao','p','t','i','s','n',?)",
            {util::NewUUID(), id});
        Exec(std::string("create trigger refuse before delete on ") + c.refused +
             " begin select raise(abort,'refused'); end");
        auto st = LocalTaskResultClear(id);
        // Dropped in every case, because the next case creates a trigger of the same name.
        Exec("drop trigger refuse");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message, "refused");
        EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {id}), c.goods);
        EXPECT_EQ(Int("select count(*) from task_result_goods_sku where task_id=?", {id}), c.goods_sku);
        EXPECT_EQ(Int("select count(*) from sku_task_result where task_id=?", {id}), c.sku_results);
    }
}

}  // namespace
