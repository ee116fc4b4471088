/*
 * Tests the SKU and comment task list entry points with one parameterized suite, where each
 * ListKind bundles a list function, its api text and the tables it reads. The fixture writes task
 * and item rows straight into a temporary local database, then calls the list with a filter and
 * reads back whole rows or just their names. RowsAndColumns checks the row shape, the time
 * formatting, the column catalogue and the report registration. Filters checks each filter key one
 * at a time and combined, and that rows of another user or of the twin table never appear.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "services/comment_task.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"
#include "util/uuid.h"

namespace {

using services::ServiceReply;
using util::Json;

// twin_table is the other kind's task table; tests plant rows there that this kind's list must
// never return.
struct ListKind {
    std::string name, api, task_table, item_table, twin_table;
    std::function<ServiceReply(const std::string&, const std::string&, const Json&)> list;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const ListKind& k, std::ostream* os) {
    *os << k.name;
}

const ListKind kSku{"sku",           "sku_task.list", "sku_task",
                    "sku_task_item", "comment_task",  services::LocalApiCommonQueryListSkuTask};
const ListKind kComment{"comment",           "comment_task.list", "comment_task",
                        "comment_task_item", "sku_task",          services::LocalApiCommonQueryListCommentTask};

class ItemTaskListTest : public ::testing::TestWithParam<ListKind> {
  protected:
    const ListKind& kind() const { return GetParam(); }

    // Opens the local database on each call; an ASSERT inside a void helper returns only from the
    // helper, so the calling test keeps running after a failure.
    void Exec(const std::string& sql, const dbutil::Params& params = {}) {
        auto db = dbutil::OpenLocalDB();
        ASSERT_TRUE(db);
        auto st = (*db)->Exec(sql, params);
        ASSERT_TRUE(st) << sql << ": " << st.error().message;
    }

    // A task row written directly, with its owner, creation time and items chosen.
    std::string Task(const std::string& table, const std::string& user, const std::string& name,
                     const std::string& platform, int64_t run_state, const std::string& created_at,
                     const std::vector<std::string>& links = {}, const std::string& item_table = "") {
        // updated_at is created_at plus ".25+08:00", so the list must trim it: "2024-05-02
        // 09:08:07.25+08:00" is expected back as "2024-05-02 09:08:07"; errmsg and remark are
        // stored empty.
        std::string id = util::NewUUID();
        Exec("insert into " + table +
                 "(id,platform,name,run_state,cuserid,created_at,updated_at,errmsg,remark) values(?,?,?,?,?,?,?,'','')",
             {id, platform, name, run_state, user, created_at, created_at + ".25+08:00"});
        // Item rows are written only when links are given, and then item_table must name the
        // kind's item table.
        for (const std::string& link : links)
            Exec("insert into " + item_table + "(id,task_id,item_url) values(?,?,?)", {util::NewUUID(), id, link});
        return id;
    }
    // Uses the current kind's task and item tables; the longer overload lets a test write into the
    // twin table without items.
    std::string Task(const std::string& user, const std::string& name, const std::string& platform, int64_t run_state,
                     const std::string& created_at, const std::vector<std::string>& links = {}) {
        return Task(kind().task_table, user, name, platform, run_state, created_at, links, kind().item_table);
    }

    Json List(const Json& filter, const std::string& user = "u1") {
        // Every call sends limit 0, and the Filters expectations list every matching row.
        auto r = kind().list(user, kind().api, {{"filter", filter}, {"limit", 0}});
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        // On failure the error is recorded and an empty Json is returned.
        return r ? r->Data() : Json();
    }
    std::vector<std::string> Names(const Json& filter) {
        std::vector<std::string> out;
        for (const Json& row : List(filter)) out.push_back(row["name"]);
        return out;
    }

    // Each test gets its own temporary local database, held for the fixture's lifetime.
    testutil::TempLocalDB tmp_;
};

// The rows carry rptid and the twelve task columns, both times as local texts to the second; the default
// columns are the nine of the catalogue; the report is registered under the list's api.
TEST_P(ItemTaskListTest, RowsAndColumns) {
    // Rows come back newest first, so "newer" (created 05-03) is rows[0] with rptid 1 and "older"
    // is rows[1].
    Task("u1", "older", "nowhere", 2, "2024-05-02 09:08:07");
    Task("u1", "newer", "douyin", 1, "2024-05-03 10:00:00");
    auto r = kind().list("u1", kind().api, Json::object());
    ASSERT_TRUE(r) << r.error().message;
    const Json rows = r->Data();
    ASSERT_EQ(rows.size(), 2u);
    const Json& newest = rows[0];
    EXPECT_EQ(newest["rptid"], 1);
    EXPECT_EQ(newest["name"], "newer");
    EXPECT_EQ(newest["platform_name"], "抖音");
    EXPECT_EQ(newest["run_state_name"], "执行中");
    const Json& row = rows[1];
    std::vector<std::string> keys;
    // Collects the keys in the order the row object yields them, so the comparison checks both the
    // set of keys and their order.
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "errmsg", "finished_at", "id", "name", "open_type",
                                              "platform_name", "remark", "rptid", "run_state", "run_state_name",
                                              "start_at", "updated_at"}));
    EXPECT_TRUE(row["platform_name"].is_null());  // no platform row has the id
    EXPECT_EQ(row["run_state"], 2);
    EXPECT_EQ(row["run_state_name"], "执行失败");
    EXPECT_TRUE(row["start_at"].is_null());
    EXPECT_EQ(row["created_at"], "2024-05-02 09:08:07");
    EXPECT_EQ(row["updated_at"], "2024-05-02 09:08:07");  // the stored fraction and offset are cut off

    // The reply's extra carries paging, the column catalogue and rpttag; this call sent no limit,
    // and the expected limit is 20.
    const Json& extra = r->extra;
    EXPECT_EQ(extra["reset"], true);
    EXPECT_EQ(extra["rptcount"], 2);
    EXPECT_EQ(extra["limit"], 20);
    std::vector<std::string> fields, labels;
    for (const Json& c : extra["columns"]) {
        fields.push_back(c["field"]);
        labels.push_back(c["label"]);
        EXPECT_EQ(c["name"], c["field"]);
        EXPECT_EQ(c["align"], "left");
        EXPECT_EQ(c.size(), 4u);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "platform_name", "run_state_name", "start_at", "finished_at",
                                                "errmsg", "created_at", "updated_at", "remark"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"任务名称", "电商平台", "执行状态", "执行时间", "完成时间", "错误信息",
                                                "创建时间", "修改时间", "备注信息"}));

    // rpttag is the id of the rpttable row that registers the report for the calling user.
    auto db = dbutil::OpenLocalDB();
    auto conn = (*db)->Acquire();
    auto reg = dbutil::QueryJson(*conn, "select name, cuserid from rpttable where id=?", {extra["rpttag"]});
    ASSERT_TRUE(reg);
    EXPECT_EQ(*reg, (Json{{{"name", kind().api}, {"cuserid", "u1"}}}));
}

// Each filter key; another user's tasks and the other kind's tasks never appear.
TEST_P(ItemTaskListTest, Filters) {
    // Both of alpha's links contain "shop/x", so the item_url case checks that a task matching
    // several items is listed once.
    std::string alpha =
        Task("u1", "alpha", "taobao", 0, "2024-05-01 10:00:00", {"https://shop/x/1", "https://shop/x/2"});
    Task("u1", "beta", "jd", 3, "2024-05-03 10:00:00", {"https://other/1"});
    Task("u1", "gamma", "tmall", 7, "2024-05-05 10:00:00");
    std::string theirs =
        Task("u2", "alpha2", "taobao", 0, "2024-05-02 10:00:00", {"https://shop/x/9", "https://other/2"});
    // The twin row belongs to u1 with taobao, state 0 and a date inside several ranges, so it
    // would match many cases if it leaked in.
    Task(kind().twin_table, "u1", "twin", "taobao", 0, "2024-05-04 10:00:00");

    using Texts = std::vector<std::string>;
    struct Case {
        const char* what;
        Json filter;
        Texts want;
    };
    // Dates bound whole days inclusively: created_end "2024-05-03" still keeps beta, created at
    // 10:00 that day, and 05-02 to 05-04 leaves only beta.
    const Case cases[] = {
        {"no filter", Json::object(), {"gamma", "beta", "alpha"}},
        {"filter not an object", Json::array({1}), {"gamma", "beta", "alpha"}},
        {"name part", {{"name", "lph"}}, {"alpha"}},
        {"own id", {{"id", alpha}}, {"alpha"}},
        {"another user's id", {{"id", theirs}}, {}},
        {"link through the items, listed once", {{"item_url", "shop/x"}}, {"alpha"}},
        {"link of another user's item", {{"item_url", "other/2"}}, {}},
        {"empty link", {{"item_url", ""}}, {"gamma", "beta", "alpha"}},
        {"created from", {{"created_begin", "2024-05-03"}}, {"gamma", "beta"}},
        {"created up to", {{"created_end", "2024-05-03"}}, {"beta", "alpha"}},
        {"created between", {{"created_begin", "2024-05-02"}, {"created_end", "2024-05-04"}}, {"beta"}},
        {"platforms", {{"platforms", {"jd", "tmall"}}}, {"gamma", "beta"}},
        {"platforms as one text", {{"platforms", "taobao jd"}}, {"beta", "alpha"}},
        {"waiting", {{"run_states", {0}}}, {"alpha"}},
        {"states as numbers and texts", {{"run_states", {3, "7"}}}, {"gamma", "beta"}},
        {"states as one text", {{"run_states", "0 3"}}, {"beta", "alpha"}},
        {"an unknown state", {{"run_states", {9}}}, {}},
        {"all together",
         {{"name", "a"},
          {"item_url", "shop"},
          {"platforms", {"taobao"}},
          {"run_states", {0}},
          {"created_end", "2024-05-01"}},
         {"alpha"}},
    };
    // SCOPED_TRACE tags any failure inside the loop with the case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Names(c.filter), c.want);
    }
    // A state outside 0 to 3 is named as waiting.
    Json gamma = List({{"run_states", {7}}});
    ASSERT_EQ(gamma.size(), 1u);
    EXPECT_EQ(gamma[0]["run_state_name"], "等待执行");
    // The other user sees only their own task.
    Json other = List(Json::object(), "u2");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["name"], "alpha2");
}

// Names each instance after its kind, as in Kinds/ItemTaskListTest.Filters/sku.
INSTANTIATE_TEST_SUITE_P(Kinds, ItemTaskListTest, ::testing::Values(kSku, kComment),
                         [](const ::testing::TestParamInfo<ListKind>& info) { return info.param.name; });

}  // namespace
