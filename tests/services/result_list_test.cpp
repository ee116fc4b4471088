// The four result lists, each a declaration on the report-table mechanism: their filters, row keys and
// columns. The mechanism itself (tags, paging, counts) is tested with the goods task list.

#include <gtest/gtest.h>

#include <set>

#include "result_test_support.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"

namespace {

using results_test::ResultsTest;
using util::Json;

using ListFn = services::ServiceReply (*)(const std::string&, const std::string&, const Json&);

// Fixture for the four result lists: it calls a list service as a chosen user and turns its reply
// into rows, column field names or key sets that the tests compare with expected values.
class ResultListTest : public ResultsTest {
  protected:
    // Calls the list as the given user under the api name "the.api" and fails the expectation on
    // an error reply. On error it returns an empty ServiceResult, so callers see no rows and fail
    // on their own comparisons instead of crashing.
    services::ServiceResult List(ListFn list, const Json& request, const std::string& user = "u1") {
        auto r = list(user, "the.api", request);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r) return {};
        // Every other helper walks data as an array of row objects, so the text must be parsed
        // here, before the copy is returned.
        r->data = r->Data();  // the rows come as JSON text; read them as the page does
        return *r;
    }
    // The values of one key in the rows of a first page with this filter.
    std::vector<std::string> Listed(ListFn list, const Json& filter, const char* key = "title",
                                    const std::string& user = "u1") {
        // The filter is wrapped under the "filter" key with no tag or offset, so only the first
        // page of a fresh report is read. Each value of the key must convert to a string.
        std::vector<std::string> out;
        for (const Json& r : List(list, {{"filter", filter}}, user).data) out.push_back(r[key]);
        return out;
    }
    // Keeps the columns' order, so tests can check both which columns a list has and where each
    // stands.
    static std::vector<std::string> Fields(const Json& columns) {
        std::vector<std::string> out;
        for (const Json& c : columns) out.push_back(c["field"]);
        return out;
    }
    // A set, so row key checks ignore the order in which the row's keys come.
    static std::set<std::string> Keys(const Json& row) {
        std::set<std::string> out;
        for (auto it = row.begin(); it != row.end(); ++it) out.insert(it.key());
        return out;
    }
    // Builds the expected key set of a row from a comma list. "rptid" is always added because the
    // report mechanism puts it in every row, whatever the list selects.
    static std::set<std::string> KeysOf(std::string select_names) {
        std::set<std::string> out = {"rptid"};
        size_t pos = 0;
        // "<=" lets the piece after the last comma be read. For "id,title": the first pass finds
        // the comma at 2 and inserts "id", then pos is 3; the second pass finds none, takes size 8
        // as the end, inserts "title", and pos becomes 9, which ends the loop.
        while (pos <= select_names.size()) {
            size_t comma = select_names.find(',', pos);
            if (comma == std::string::npos) comma = select_names.size();
            out.insert(select_names.substr(pos, comma - pos));
            pos = comma + 1;
        }
        return out;
    }
    // ASSERT_TRUE in a void helper ends only this helper on failure. The calling test goes on and
    // fails later on its row checks.
    void Store(const std::string& task, const Json& rows) {
        ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, rows, false, "", ""));
    }
    // Takes the first row, so the title is expected to exist and to be unique among the table's
    // rows.
    std::string IdOf(const char* table, const std::string& title) {
        return Rows(std::string("select id from ") + table + " where title=?", {title})[0]["id"];
    }
    // Creates a review or a SKU task with one item. It returns the pair that callers bind as (task
    // id, item id).
    std::pair<std::string, std::string> AddItem(bool comment, const std::string& name, const std::string& url,
                                                const std::string& owner) {
        if (comment) return AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, url, owner);
        return AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, url, owner);
    }
    // Reports success as whether the patch-add call returned a value; the reply itself is dropped.
    static bool StoreItem(bool comment, const std::string& item, const Json& datas) {
        if (comment) return services::LocalCommentTaskResultPatchAdd(item, datas).has_value();
        return services::LocalSkuTaskResultPatchAdd(item, datas).has_value();
    }
    // Sets fixed creation times by title, so that the oldest-first order and the created date
    // filters give known results.
    void SetCreated(const char* table, const std::string& title, const std::string& at) {
        Exec(std::string("update ") + table + " set created_at=? where title=?", {at, title});
    }
};

// Three tasks for u1, one of which is deleted after its row is stored, and one task for u2. The
// case table then checks that each filter key narrows only u1's rows of tasks that still exist.
TEST_F(ResultListTest, GoodsResultsFilterTheUsersRowsOfExistingTasks) {
    std::string kw = AddGoodsTask("keyword task", "taobao", 0, "red shoes");
    std::string shop = AddGoodsTask("shop task", "tmall", 1, "blue hats");
    // The fifth argument makes u2 the owner of this task.
    std::string theirs = AddGoodsTask("their task", "jd", 0, "red shoes", "u2");
    Store(kw, Json::array({{{"title", "k1"}, {"item_id", "100"}, {"shop_id", "S1"}, {"page", 1}},
                           {{"title", "k2"}, {"item_id", "200"}, {"shop_id", "S2"}, {"page", 2}}}));
    Store(shop, Json::array({{{"title", "s1"}, {"item_id", "100"}, {"page", 1}}}));
    // The rows stored while u2 is signed in belong to u2, so u1's list must never show them.
    results_test::SignIn("u2");
    Store(theirs, Json::array({{{"title", "theirs"}, {"item_id", "100"}}}));
    results_test::SignIn("u1");
    // Deleting the task after storing its row leaves an orphaned row, which the empty filter must
    // not list.
    std::string gone = AddGoodsTask("gone task");
    Store(gone, Json::array({{{"title", "orphan"}}}));
    Exec("delete from goods_task where id=?", {gone});
    SetCreated("task_result_goods", "k1", "2024-05-01 08:00:00");
    // k2 at 23:59:59 and s1 at midnight of the next day test the edges: created_end "2024-05-02"
    // covers the whole day up to s1 but not s1 itself.
    SetCreated("task_result_goods", "k2", "2024-05-02 23:59:59");
    SetCreated("task_result_goods", "s1", "2024-05-03 00:00:00");
    // The task's keywords change after its rows were stored: the rows keep the ones they were stored with.
    Exec("update goods_task set keywords='green' where id=?", {kw});
    std::string k1 = IdOf("task_result_goods", "k1");

    using V = std::vector<std::string>;
    // One filter and the titles it must give, in list order.
    struct Case {
        Json filter;
        V titles;
    } cases[] = {
        {Json::object(), {"k1", "k2", "s1"}},  // oldest first; other users' and orphaned rows never
        {{{"task_type", 0}}, {"k1", "k2"}},
        {{{"task_type", "1"}}, {"s1"}},
        {{{"task_type", 2}}, {"k1", "k2", "s1"}},
        {{{"task_type", ""}}, {"k1", "k2", "s1"}},
        {{{"task_type", "00"}}, {"k1", "k2", "s1"}},
        {{{"item_id", "100"}}, {"k1", "s1"}},
        {{{"item_id", "10"}}, {}},
        {{{"shop_id", "S2"}}, {"k2"}},
        {{{"id", k1}}, {"k1"}},
        {{{"keywords", "d sh"}}, {"k1", "k2"}},
        {{{"keywords", "green"}}, {}},
        {{{"keywords", "r%s"}}, {"k1", "k2"}},  // like wildcards act as such
        {{{"task_name", "SHOP"}}, {"s1"}},
        {{{"task_id", shop}}, {"s1"}},
        {{{"task_id", theirs}}, {}},
        {{{"search_url", "q=blue"}}, {"s1"}},
        {{{"created_begin", "2024-05-02"}}, {"k2", "s1"}},
        {{{"created_end", "2024-05-02"}}, {"k1", "k2"}},
        {{{"created_begin", "2024-05-02"}, {"created_end", "2024-05-02"}}, {"k2"}},
        {{{"platforms", {"tmall", "jd"}}}, {"s1"}},
        {{{"platforms", "taobao tmall"}}, {"k1", "k2", "s1"}},
        {{{"task_type", 0}, {"item_id", "100"}}, {"k1"}},
        {{{"states", {"1"}}}, {"k1", "k2", "s1"}},  // no such column: the key is not read
    };
    // The dumped filter in the failure message shows which case broke.
    for (const Case& c : cases)
        EXPECT_EQ(Listed(services::LocalApiCommonQueryListTaskResultGoods, c.filter), c.titles) << c.filter.dump();
    // The same empty filter as u2 gives only u2's row, so the user limit applies in both
    // directions.
    EXPECT_EQ(Listed(services::LocalApiCommonQueryListTaskResultGoods, Json::object(), "title", "u2"), V{"theirs"});
}

// A goods row is marked as having SKU rows (sku_state 1) when the report is built. The mark stays
// fixed for pages read with the same tag until a reset rebuilds the report.
TEST_F(ResultListTest, GoodsResultsMarkRowsWithSkuRowsWhenTheReportIsBuilt) {
    std::string task = AddGoodsTask("marks", "douyin", 1, "kw");
    Store(task, Json::array({{{"title", "with"}}, {{"title", "without"}}, {{"title", "later"}}}));
    SetCreated("task_result_goods", "with", "2024-01-01 00:00:00");
    SetCreated("task_result_goods", "without", "2024-01-02 00:00:00");
    SetCreated("task_result_goods", "later", "2024-01-03 00:00:00");
    // Only "with" gets SKU rows at first; two rows still give a single mark of 1, not a count.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(IdOf("task_result_goods", "with"),
                                                          Json::array({{{"sku_id", "1"}}, {{"sku_id", "2"}}})));
    auto list = services::LocalApiCommonQueryListTaskResultGoods;

    using V = std::vector<std::string>;
    // sku_states takes numbers or numeric strings. 1 keeps marked rows, 0 keeps unmarked ones,
    // both keep all, and an unknown value such as "2" leaves the rows unfiltered.
    EXPECT_EQ(Listed(list, {{"sku_states", {1}}}), V{"with"});
    EXPECT_EQ(Listed(list, {{"sku_states", {"0"}}}), (V{"without", "later"}));
    EXPECT_EQ(Listed(list, {{"sku_states", {0, 1}}}), (V{"with", "without", "later"}));
    EXPECT_EQ(Listed(list, {{"sku_states", {"2"}}}), (V{"with", "without", "later"}));

    auto first = List(list, {{"filter", Json::object()}});
    ASSERT_EQ(first.data.size(), 3u);
    const Json& row = first.data[0];
    EXPECT_EQ(Keys(row), KeysOf("id,task_id,platform,platform_name,sku_id,sku_cate1,sku_cate2,shop_id,item_id,title,"
                                "pic_path,auction_url,price,price_with_rate,real_sales,procity,nick,shop_title,"
                                "shop_url,page,task_name,keywords,sku_state,sku_state_name,created_at,open_type"));
    // Marked rows carry a state name; unmarked rows below have state 0 and a null name.
    EXPECT_EQ(row["sku_state"], 1);
    EXPECT_EQ(row["sku_state_name"], "已采集");
    EXPECT_EQ(row["platform_name"], "抖音");
    EXPECT_EQ(row["task_name"], "marks");
    EXPECT_EQ(row["open_type"], 0);
    EXPECT_EQ(row["created_at"], "2024-01-01 00:00:00");
    EXPECT_EQ(first.data[1]["sku_state"], 0);
    EXPECT_EQ(first.data[1]["sku_state_name"], nullptr);

    // SKU rows that arrive after the build show only after the next reset.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(IdOf("task_result_goods", "later"),
                                                          Json::array({{{"sku_id", "3"}}})));
    // The tag from the first reply names the built report, so later calls with it read that report
    // and do not build a new one.
    std::string tag = first.extra["rpttag"];
    // Offset 2 reads the third row of the built report: "later" still shows 0 even though it now
    // has a SKU row.
    auto page = List(list, {{"rpttag", tag}, {"offset", 2}});
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0]["sku_state"], 0);
    // With reset, the report is rebuilt and all three rows come back despite offset 2, so a reset
    // restarts from the first row. Here "later" carries its new mark.
    auto rebuilt = List(list, {{"rpttag", tag}, {"reset", true}, {"offset", 2}});
    ASSERT_EQ(rebuilt.data.size(), 3u);
    EXPECT_EQ(rebuilt.data[2]["sku_state_name"], "已采集");

    // A row whose platform names no platform row has no platform name.
    Exec("update task_result_goods set platform='nowhere'");
    // An empty request, without a filter, still lists rows. The platform name comes from a lookup
    // that gives null when no platform row matches.
    EXPECT_EQ(List(list, Json::object()).data[0]["platform_name"], nullptr);
}

// The goods SKU list filters SKU rows by their own fields and by fields of their goods row's task.
// Ownership follows the SKU row: u2's row under u1's goods row is seen only by u2.
TEST_F(ResultListTest, GoodsSkuResultsFilterTheUsersRowsOfExistingTasks) {
    std::string kw = AddGoodsTask("keyword task", "taobao", 0, "red shoes");
    std::string shop = AddGoodsTask("shop task", "tmall", 1, "blue hats");
    Store(kw, Json::array({{{"title", "g1"}, {"item_id", "100"}}, {{"title", "g2"}, {"item_id", "200"}}}));
    Store(shop, Json::array({{{"title", "g3"}, {"item_id", "300"}}}));
    std::string g1 = IdOf("task_result_goods", "g1");
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(
        g1, Json::array({{{"title", "a"}, {"item_id", "100"}}, {{"title", "b"}, {"item_id", "999"}}})));
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(IdOf("task_result_goods", "g2"),
                                                          Json::array({{{"title", "c"}, {"shop_id", "S9"}}})));
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(IdOf("task_result_goods", "g3"),
                                                          Json::array({{{"title", "d"}, {"platform", "jd"}}})));
    results_test::SignIn("u2");
    // g1 is u1's goods row, yet this SKU row is stored as u2's. The checks below show u1 never
    // sees it and u2 sees only it.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(g1, Json::array({{{"title", "theirs"}}})));
    results_test::SignIn("u1");
    SetCreated("task_result_goods_sku", "a", "2024-05-01 08:00:00");
    SetCreated("task_result_goods_sku", "b", "2024-05-01 09:00:00");
    SetCreated("task_result_goods_sku", "c", "2024-05-02 10:00:00");
    SetCreated("task_result_goods_sku", "d", "2024-05-03 10:00:00");
    // The keywords filter reads the task's present keywords.
    Exec("update goods_task set keywords='green boots' where id=?", {kw});

    using V = std::vector<std::string>;
    // One filter and the SKU titles it must give, oldest first.
    struct Case {
        Json filter;
        V titles;
    } cases[] = {
        {Json::object(), {"a", "b", "c", "d"}},
        {{{"task_type", 1}}, {"d"}},
        {{{"task_type", "0"}}, {"a", "b", "c"}},
        {{{"trg_id", g1}}, {"a", "b"}},
        {{{"trg_id", g1}, {"item_id", "100"}}, {"a"}},
        {{{"shop_id", "S9"}}, {"c"}},
        {{{"keywords", "boots"}}, {"a", "b", "c"}},
        {{{"keywords", "red"}}, {}},
        {{{"task_name", "keyword"}}, {"a", "b", "c"}},
        {{{"task_id", shop}}, {"d"}},
        {{{"search_url", "blue"}}, {"d"}},
        {{{"created_begin", "2024-05-02"}}, {"c", "d"}},
        {{{"created_end", "2024-05-01"}}, {"a", "b"}},
        {{{"platforms", {"jd"}}}, {"d"}},
    };
    // Each case runs on a fresh first page; the dump names the failing filter.
    for (const Case& c : cases)
        EXPECT_EQ(Listed(services::LocalApiCommonQueryListTaskResultGoodsSku, c.filter), c.titles) << c.filter.dump();
    EXPECT_EQ(Listed(services::LocalApiCommonQueryListTaskResultGoodsSku, Json::object(), "title", "u2"), V{"theirs"});

    auto first = List(services::LocalApiCommonQueryListTaskResultGoodsSku, Json::object());
    // The same key-set check as the goods list, here with trg_id linking each SKU row to its goods
    // row.
    EXPECT_EQ(Keys(first.data[0]), KeysOf("id,trg_id,task_id,platform,platform_name,shop_id,sku_id,sku_cate1,"
                                          "sku_cate2,price_with_rate,item_id,title,pic_path,auction_url,price,"
                                          "real_sales,procity,nick,shop_title,shop_url,task_name,created_at,"
                                          "coupon_info,active_info"));
    EXPECT_EQ(first.data[0]["task_name"], "keyword task");
    EXPECT_EQ(first.data[0]["trg_id"], g1);
}

// The SKU and review lists share one declaration shape, so one pass per kind runs the same cases
// against that kind's table, item table and list function.
TEST_F(ResultListTest, SkuAndReviewResultsListRowsOfExistingTasksAndItems) {
    struct Kind {
        ListFn list;
        bool comment;
        const char* table;
        const char* item_table;
    } kinds[] = {
        {services::LocalApiCommonQueryListSkuTaskResult, false, "sku_task_result", "sku_task_item"},
        {services::LocalApiCommonQueryListCommentTaskResult, true, "comment_task_result", "comment_task_item"},
    };
    for (const Kind& k : kinds) {
        // Tags failures with the table, so a broken case names the list it came from.
        SCOPED_TRACE(k.table);
        // The mixed-case link "Item.example/Shoes" shows that the item_url filter ignores ASCII
        // case.
        auto [shoes, shoes_item] =
            AddItem(k.comment, std::string("Shoes ") + k.table, "https://Item.example/Shoes?id=1", "u1");
        auto [hats, hats_item] =
            AddItem(k.comment, std::string("Hats ") + k.table, "https://item.example/hats?id=2", "u1");
        auto [gone, gone_item] = AddItem(k.comment, std::string("Gone ") + k.table, "https://item.example/gone", "u1");
        ASSERT_TRUE(StoreItem(
            k.comment, shoes_item,
            Json::array({{{"title", "a"}, {"platform", "taobao"}}, {{"title", "b"}, {"platform", "nowhere"}}})));
        // c's own auction_url contains "shoes", but the item_url case still excludes c, because
        // that filter reads the item's link.
        ASSERT_TRUE(StoreItem(k.comment, hats_item,
                              Json::array({{{"title", "c"}, {"platform", "jd"}, {"auction_url", "shoes"}}})));
        // d belongs to the item deleted below, so it must not be listed even though its task still
        // exists.
        ASSERT_TRUE(StoreItem(k.comment, gone_item, Json::array({{{"title", "d"}}})));
        results_test::SignIn("u2");
        // Stored as u2 under u1's item; only u2 must see it.
        ASSERT_TRUE(StoreItem(k.comment, hats_item, Json::array({{{"title", "theirs"}}})));
        results_test::SignIn("u1");
        // An item re-created by an edit leaves its earlier rows without item: they are no longer listed.
        Exec(std::string("delete from ") + k.item_table + " where id=?", {gone_item});
        SetCreated(k.table, "a", "2024-05-01 08:00:00");
        SetCreated(k.table, "b", "2024-05-02 08:00:00");
        SetCreated(k.table, "c", "2024-05-03 08:00:00");

        using V = std::vector<std::string>;
        // One filter and the titles it must give for this kind.
        struct Case {
            Json filter;
            V titles;
        } cases[] = {
            {Json::object(), {"a", "b", "c"}},
            {{{"task_name", "shoes"}}, {"a", "b"}},  // ASCII case ignored
            {{{"task_id", hats}}, {"c"}},
            {{{"item_url", "item.example/shoes"}}, {"a", "b"}},  // the item's link, not the row's auction_url
            {{{"item_url", "id=_"}}, {"a", "b", "c"}},
            {{{"created_begin", "2024-05-02"}}, {"b", "c"}},
            {{{"created_end", "2024-05-02"}}, {"a", "b"}},
            {{{"platforms", "jd taobao"}}, {"a", "c"}},
            {{{"task_type", 1}, {"keywords", "x"}}, {"a", "b", "c"}},  // not filter keys of these lists
        };
        // Task type and keywords are not filter keys of these lists, so the case that sets them
        // lists every row.
        for (const Case& c : cases) EXPECT_EQ(Listed(k.list, c.filter), c.titles) << c.filter.dump();
        EXPECT_EQ(Listed(k.list, {{"task_id", hats}}, "title", "u2"), V{"theirs"});

        // a's platform "taobao" has a platform row and gets a name; b's "nowhere" has none and
        // gets null.
        auto first = List(k.list, Json::object());
        EXPECT_EQ(first.data[0]["platform_name"], "淘宝");
        EXPECT_EQ(first.data[1]["platform_name"], nullptr);
        EXPECT_EQ(first.data[0]["task_name"], std::string("Shoes ") + k.table);
        // Empties this kind's result table once its pass is done.
        Exec(std::string("delete from ") + k.table);
    }
}

// Checks each list's column catalogue, down to full column objects for a few fields, and the row
// keys of the SKU and review lists.
TEST_F(ResultListTest, EachListHasItsRowKeysAndColumns) {
    // Finds a column by field name and gives a null Json when none has it, so a missing column
    // fails the equality checks and does not throw.
    auto column = [](const Json& columns, const std::string& field) {
        for (const Json& c : columns)
            if (c["field"] == field) return c;
        return Json();
    };
    using V = std::vector<std::string>;

    // The columns come in the reply's extra part, next to the report tag.
    Json goods = List(services::LocalApiCommonQueryListTaskResultGoods, Json::object()).extra["columns"];
    EXPECT_EQ(Fields(goods), (V{"item_id",    "platform_name",
                                "title",      "sku_cate1",
                                "sku_cate2",  "sku_id",
                                "pic_path",   "auction_url",
                                "price",      "price_with_rate",
                                "real_sales", "procity",
                                "nick",       "shop_id",
                                "shop_title", "shop_url",
                                "page",       "task_name",
                                "keywords",   "sku_state_name",
                                "created_at", "id"}));
    // A link cell that also shows an image carries both zqLink and zqImg.
    EXPECT_EQ(column(goods, "pic_path"), (Json{{"label", "商品图片"},
                                               {"field", "pic_path"},
                                               {"name", "pic_path"},
                                               {"align", "left"},
                                               {"zqLink", true},
                                               {"zqImg", true}}));
    EXPECT_EQ(column(goods, "page"),
              (Json{{"label", "页码"}, {"field", "page"}, {"name", "page"}, {"align", "right"}}));
    EXPECT_EQ(column(goods, "id")["label"], "任务结果ID");
    EXPECT_EQ(column(goods, "sku_state_name")["label"], "SKU状态");
    EXPECT_EQ(column(goods, "shop_url")["zqLink"], true);

    // outfields choose and reorder catalogue columns only.
    auto chosen = List(services::LocalApiCommonQueryListTaskResultGoods,
                       {{"outfields", {"keywords", "coupon_info", "id", "keywords"}}});
    EXPECT_EQ(Fields(chosen.extra["columns"]), (V{"keywords", "id", "keywords"}));

    // Compared with goods, the goods SKU list adds coupon and activity columns, drops page,
    // keywords and SKU state, and ends with trg_id.
    Json goods_sku = List(services::LocalApiCommonQueryListTaskResultGoodsSku, Json::object()).extra["columns"];
    EXPECT_EQ(Fields(goods_sku),
              (V{"item_id",     "platform_name", "title", "sku_cate1",       "sku_cate2",  "sku_id",
                 "pic_path",    "auction_url",   "price", "price_with_rate", "real_sales", "procity",
                 "coupon_info", "active_info",   "nick",  "shop_id",         "shop_title", "shop_url",
                 "task_name",   "created_at",    "id",    "trg_id"}));
    EXPECT_EQ(column(goods_sku, "id")["label"], "SKU结果ID");
    EXPECT_EQ(column(goods_sku, "trg_id")["label"], "任务结果ID");
    EXPECT_EQ(column(goods_sku, "coupon_info")["label"], "优惠信息");

    // The SKU list matches the goods SKU columns without trg_id.
    Json sku = List(services::LocalApiCommonQueryListSkuTaskResult, Json::object()).extra["columns"];
    EXPECT_EQ(Fields(sku), (V{"item_id",     "platform_name", "title", "sku_cate1",       "sku_cate2",  "sku_id",
                              "pic_path",    "auction_url",   "price", "price_with_rate", "real_sales", "procity",
                              "coupon_info", "active_info",   "nick",  "shop_id",         "shop_title", "shop_url",
                              "task_name",   "created_at",    "id"}));
    EXPECT_EQ(column(sku, "title")["label"], "标题");
    EXPECT_EQ(column(sku, "id")["label"], "SKU结果ID");
    EXPECT_EQ(column(sku, "price_with_rate")["align"], "right");

    // The review columns put the review fields first, then the item fields shared with the SKU
    // list; "title" here is labelled as the goods title.
    Json comment = List(services::LocalApiCommonQueryListCommentTaskResult, Json::object()).extra["columns"];
    EXPECT_EQ(
        Fields(comment),
        (V{"item_id",         "platform_name", "sku_title",      "user_name",         "release_date", "like_count",
           "content",         "image_urls",    "append_content", "append_image_urls", "reply",        "title",
           "sku_cate1",       "sku_cate2",     "sku_id",         "pic_path",          "auction_url",  "price",
           "price_with_rate", "real_sales",    "procity",        "coupon_info",       "active_info",  "nick",
           "shop_id",         "shop_title",    "shop_url",       "task_name",         "created_at",   "id"}));
    EXPECT_EQ(column(comment, "title")["label"], "商品标题");
    EXPECT_EQ(column(comment, "id")["label"], "评价结果ID");
    EXPECT_EQ(column(comment, "like_count")["label"], "有用数");
    // Image list cells carry cellType "images" and a fixed 50 by 50 thumbnail size.
    EXPECT_EQ(column(comment, "append_image_urls"), (Json{{"label", "追加评价图片"},
                                                          {"field", "append_image_urls"},
                                                          {"name", "append_image_urls"},
                                                          {"align", "left"},
                                                          {"cellType", "images"},
                                                          {"imgWidth", 50},
                                                          {"imgHeight", 50}}));
    EXPECT_EQ(column(comment, "image_urls")["cellType"], "images");

    // Row keys of the SKU and review lists.
    auto [sku_task, sku_item] = AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>("k", "https://i.example/1");
    auto [comment_task, comment_item] =
        AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>("k", "https://i.example/2");
    // An empty object is enough to store a row, so every selected key is present in the row even
    // when no value was given.
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(sku_item, Json::array({Json::object()})));
    ASSERT_TRUE(services::LocalCommentTaskResultPatchAdd(
        comment_item, Json::array({{{"image_urls", {"https://i/1.jpg", "https://i/2.jpg"}}, {"like_count", "3"}}})));
    // Keys common to the SKU and review rows. Each list adds its own id and item link key, and the
    // review list adds its review fields.
    std::string shared =
        "task_id,platform,platform_name,shop_id,sku_id,sku_cate1,sku_cate2,price_with_rate,item_id,title,pic_path,"
        "auction_url,price,real_sales,procity,nick,shop_title,shop_url,task_name,created_at,coupon_info,active_info";
    auto sku_rows = List(services::LocalApiCommonQueryListSkuTaskResult, Json::object()).data;
    ASSERT_EQ(sku_rows.size(), 1u);
    EXPECT_EQ(Keys(sku_rows[0]), KeysOf("id,sti_id," + shared));
    // sti_id holds the id of the SKU task item the row was stored under.
    EXPECT_EQ(sku_rows[0]["sti_id"], sku_item);
    auto comment_rows = List(services::LocalApiCommonQueryListCommentTaskResult, Json::object()).data;
    ASSERT_EQ(comment_rows.size(), 1u);
    EXPECT_EQ(Keys(comment_rows[0]), KeysOf("id,cti_id,user_name,release_date,sku_title,like_count,content,"
                                            "append_content,image_urls,append_image_urls,reply," +
                                            shared));
    // The array comes back as one comma-joined string, and the string "3" comes back as the number
    // 3.
    EXPECT_EQ(comment_rows[0]["image_urls"], "https://i/1.jpg,https://i/2.jpg");
    EXPECT_EQ(comment_rows[0]["like_count"], 3);
}

}  // namespace
