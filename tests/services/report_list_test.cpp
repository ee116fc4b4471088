/*
 * Tests the report lists: a request without a tag, or with reset, builds a snapshot table named
 * "_rt_" plus a 32-character tag and registers it in rpttable with its row count, and a request
 * with that tag reads rows from the snapshot by rptid. Most tests go through the goods task list
 * API, and ReportMechanismTest drives RunReportList with a list declared in place. The checks
 * cover paging bounds, columns picked from a catalogue, filters bound as values, owner scoping,
 * tag validation, lookup names, rollback of a failed rebuild and the clearing of staging tables.
 * ReportWhere's SQL rendering is checked on its own.
 */
#include "services/report_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "goods_test_support.h"
#include "services/goods_task.h"
#include "util/uuid.h"

namespace {

using services::LocalApiCommonQueryListGoodsTask;
using util::Json;

// The API name is also stored as the report's name in its rpttable row, which the first test
// checks.
constexpr const char* kApi = "goods_task.list";

// Three tasks belong to u1, one to u2, on successive days, so a newest-first list reads gamma,
// beta, alpha. Only beta is made with the extra argument 1, and it is the only row a type 1 filter
// finds below.
class ReportListTest : public goods_test::GoodsDbTest {
  protected:
    void SetUp() override {
        a_ = Task("u1", "alpha", "2024-05-01 10:00:00");
        b_ = Task("u1", "beta", "2024-05-02 10:00:00", 1);
        c_ = Task("u1", "gamma", "2024-05-03 10:00:00");
        other_ = Task("u2", "other", "2024-05-04 10:00:00");
    }

    // An error fails the current test through EXPECT_TRUE and yields an empty result, so the
    // caller's own checks still run on empty data.
    services::ServiceResult List(const Json& request, const std::string& user = "u1") {
        auto r = LocalApiCommonQueryListGoodsTask(user, kApi, request);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        if (!r) return {};
        return Parsed(std::move(*r));
    }
    // The rows come as JSON text; the tests read them as the page does.
    static services::ServiceResult Parsed(services::ServiceResult r) {
        // The API leaves data null and puts the rows in data_json as text; Data() parses that
        // text, and the result is copied into data so the tests can index rows directly.
        EXPECT_TRUE(r.data.is_null());
        EXPECT_FALSE(r.data_json.empty());
        r.data = r.Data();
        return r;
    }

    static std::vector<std::string> Names(const Json& rows) {
        std::vector<std::string> out;
        for (const Json& r : rows) out.push_back(r["name"].get<std::string>());
        return out;
    }
    static std::vector<std::string> Ids(const Json& rows) {
        std::vector<std::string> out;
        for (const Json& r : rows) out.push_back(r["id"].get<std::string>());
        return out;
    }

    // The ids that Task returns, used by filter and owner checks.
    std::string a_, b_, c_, other_;
};

// Without a tag, reset false and offset 5 are both overridden: a new report is built, and the
// reply reports reset true and offset 0.
TEST_F(ReportListTest, FirstRequestMakesANewReportWhateverItAsks) {
    auto r = List({{"reset", false}, {"offset", 5}});
    const Json& extra = r.extra;
    std::string tag = extra["rpttag"];
    EXPECT_TRUE(util::IsUUID32(tag));
    EXPECT_EQ(extra["reset"], true);
    EXPECT_EQ(extra["offset"], 0);
    EXPECT_EQ(extra["rptcount"], 3);
    EXPECT_EQ(extra["limit"], 20);
    EXPECT_EQ(Names(r.data), (std::vector<std::string>{"gamma", "beta", "alpha"}));
    // rptid numbers the snapshot rows from 1 in list order, so gamma, the newest, is 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.data[i]["rptid"], i + 1);

    // The row object: rptid and the 23 report columns, with the computed names.
    EXPECT_EQ(r.data[0].size(), 24u);
    EXPECT_EQ(r.data[0]["platform_name"], "淘宝");
    EXPECT_EQ(r.data[0]["sort_rule_name"], "综合排序");
    EXPECT_EQ(r.data[0]["state_name"], "未启用");
    EXPECT_EQ(r.data[0]["run_state_name"], "等待执行");
    EXPECT_EQ(r.data[0]["created_at"], "2024-05-03 10:00:00");  // the stored text, not reformatted
    EXPECT_EQ(r.data[0]["fetch_sku"], 0);

    // The registration row ties the tag to the API name, the owner and the count of rows at build
    // time.
    auto reg = Rows("select name,type,cuserid,rptcount from rpttable where id=?", {tag});
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0]["name"], kApi);
    EXPECT_EQ(reg[0]["cuserid"], "u1");
    EXPECT_EQ(reg[0]["rptcount"], 3);
    // Pages look rows up by rptid, and the build gives each report table an index on that column.
    EXPECT_EQ(Int("select count(*) from sqlite_master where type='index' and name=?", {"_rt_" + tag + "_rptid"}), 1);
}

TEST_F(ReportListTest, PagesReadTheSnapshotUntilAReset) {
    auto first = List({{"reset", true}});
    std::string tag = first.extra["rpttag"];

    // A row added after the build is not seen by later pages, nor counted.
    std::string d = Task("u1", "delta", "2024-05-05 10:00:00");
    // Offset 1 starts after rptid 1, so the page holds rptid 2 and 3 (beta, alpha); delta, added
    // after the build, appears nowhere, and rptcount stays 3.
    auto page = List({{"rpttag", tag}, {"offset", 1}});
    EXPECT_EQ(page.extra["reset"], false);
    EXPECT_EQ(page.extra["offset"], 1);
    EXPECT_EQ(page.extra["rpttag"], tag);
    EXPECT_EQ(page.extra["rptcount"], 3);
    EXPECT_EQ(Names(page.data), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(page.data[0]["rptid"], 2);

    // An offset at or past the count gives an empty list and the same count.
    for (int offset : {3, 10}) {
        auto past = List({{"rpttag", tag}, {"offset", offset}});
        EXPECT_TRUE(past.data.is_array());
        EXPECT_TRUE(past.data.empty());
        EXPECT_EQ(past.extra["rptcount"], 3);
    }

    // A reset with an offset rebuilds in place and answers from rptid 1; the registration is replaced.
    auto rebuilt = List({{"rpttag", tag}, {"reset", true}, {"offset", 7}});
    EXPECT_EQ(rebuilt.extra["rpttag"], tag);
    EXPECT_EQ(rebuilt.extra["offset"], 0);
    EXPECT_EQ(rebuilt.extra["reset"], true);
    EXPECT_EQ(rebuilt.extra["rptcount"], 4);
    EXPECT_EQ(Names(rebuilt.data), (std::vector<std::string>{"delta", "gamma", "beta", "alpha"}));
    EXPECT_EQ(Int("select count(*) from rpttable"), 1);
    EXPECT_EQ(Int("select rptcount from rpttable where id=?", {tag}), 4);
}

// A request answers at most limit rows, those with rptid in (offset, offset+limit], the first request of
// a report and later pages alike; limit 0 stands for 20 and the limit is handed back as sent.
TEST_F(ReportListTest, LimitBoundsTheRows) {
    // Used to show that offset plus limit at the top of the int64 range still returns rows rather
    // than none.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The report, newest first: gamma (rptid 1), beta (2), alpha (3), delta (4), epsilon (5).
    Task("u1", "delta", "2024-04-30 10:00:00");
    Task("u1", "epsilon", "2024-04-29 10:00:00");
    struct Case {
        Json request;  // rpttag added for a later page
        bool page;
        int64_t echoed;
        std::vector<std::string> names;
        int64_t first_rptid;
    };
    // Worked cases: offset 3 with limit 20 covers rptid 4 to 23, and only 4 and 5 exist; offset -1
    // with limit 2 covers (-1, 1], which is gamma alone; a negative limit returns no rows but is
    // still echoed as sent.
    const std::vector<Case> cases = {
        {{{"limit", 2}}, false, 2, {"gamma", "beta"}, 1},
        {{{"limit", 2}, {"reset", true}, {"offset", 3}}, true, 2, {"gamma", "beta"}, 1},  // a reset reads from 1
        {{{"limit", 0}}, false, 20, {"gamma", "beta", "alpha", "delta", "epsilon"}, 1},
        {{{"limit", -1}}, false, -1, {}, 0},
        {{{"offset", 1}, {"limit", 2}}, true, 2, {"beta", "alpha"}, 2},
        {{{"offset", 3}, {"limit", 20}}, true, 20, {"delta", "epsilon"}, 4},
        {{{"offset", 4}, {"limit", 1}}, true, 1, {"epsilon"}, 5},
        {{{"offset", 5}, {"limit", 2}}, true, 2, {}, 0},
        {{{"offset", -1}, {"limit", 2}}, true, 2, {"gamma"}, 1},
        {{{"offset", 2}, {"limit", kMax}}, true, kMax, {"alpha", "delta", "epsilon"}, 3},
        {{{"offset", 2}, {"limit", -3}}, true, -3, {}, 0},
    };
    // One build with an empty request supplies the tag that every page case adds; the reset case
    // rebuilds under the same tag, and the data set does not change between builds.
    const std::string tag = List({}).extra["rpttag"];
    for (const Case& c : cases) {
        Json request = c.request;
        if (c.page) request["rpttag"] = tag;
        auto r = List(request);
        EXPECT_EQ(r.extra["limit"], c.echoed) << request.dump();
        EXPECT_EQ(r.extra["rptcount"], 5) << request.dump();
        EXPECT_TRUE(r.data.is_array()) << request.dump();
        EXPECT_EQ(Names(r.data), c.names) << request.dump();
        if (!c.names.empty()) {
            EXPECT_EQ(r.data[0]["rptid"], c.first_rptid) << request.dump();
        }
    }
}

TEST_F(ReportListTest, OutfieldsChooseCatalogueColumns) {
    // Unknown fields are dropped but repeats are kept, so "name" twice gives two identical column
    // entries.
    auto twice = List({{"outfields", Json::array({"name", "nope", "name"})}});
    ASSERT_EQ(twice.extra["columns"].size(), 2u);
    for (const Json& c : twice.extra["columns"])
        EXPECT_EQ(c, (Json{{"label", "任务名称"}, {"field", "name"}, {"name", "name"}, {"align", "left"}}));

    // A string of outfields is split on spaces, and each catalogue entry can add its own keys,
    // such as zqLink or dtype.
    auto text = List({{"outfields", "search_url fetch_sku"}});
    EXPECT_EQ(
        text.extra["columns"],
        Json::parse(R"([{"label":"搜索链接","field":"search_url","name":"search_url","align":"left","zqLink":true},
                              {"label":"采集SKU","field":"fetch_sku","name":"fetch_sku","align":"center","dtype":"bool"}])"));

    // "id" is not in the catalogue either, so no column is left and columns is null, yet the rows
    // are still returned.
    auto unknown = List({{"outfields", Json::array({"nope", "id"})}});
    EXPECT_TRUE(unknown.extra["columns"].is_null());
    EXPECT_EQ(unknown.data.size(), 3u);
}

TEST_F(ReportListTest, DefaultColumnsFollowTheTaskType) {
    auto keys = [](const Json& columns) {
        std::vector<std::string> out;
        for (const Json& c : columns) out.push_back(c["field"]);
        return out;
    };
    // The seventeen columns for type 0; type 1 gives the same list with shop_id inserted as the
    // third column.
    std::vector<std::string> keyword = {
        "name",           "platform_name",  "keywords",   "sort_rule_name", "fetch_sku", "fetch_all",
        "fetch_page_sku", "run_state_name", "max_page",   "finished_pages", "start_at",  "finished_at",
        "search_url",     "errmsg",         "created_at", "updated_at",     "remark"};
    EXPECT_EQ(keys(List({{"filter", {{"type", 0}}}}).extra["columns"]), keyword);
    std::vector<std::string> shop = keyword;
    shop.insert(shop.begin() + 2, "shop_id");
    // The filter is accepted as JSON text as well as an object, and type "1" as a string selects
    // beta just as the number 1 would.
    auto shop_list = List({{"filter", R"({"type":"1"})"}});  // a filter given as JSON text
    EXPECT_EQ(keys(shop_list.extra["columns"]), shop);
    EXPECT_EQ(Names(shop_list.data), (std::vector<std::string>{"beta"}));
}

TEST_F(ReportListTest, FilterValuesNeverBecomeSql) {
    // With these two tasks, six goods_task rows exist, and the final count shows that none was
    // dropped.
    std::string quoted = Task("u1", "say \"hi\" now", "2024-05-06 10:00:00");
    std::string named_id = Task("u1", "name", "2024-05-07 10:00:00");

    EXPECT_EQ(Ids(List({{"filter", {{"name", "\"hi\""}}}}).data), (std::vector<std::string>{quoted}));
    // Values equal to a column name match literally rather than comparing with the column.
    EXPECT_TRUE(List({{"filter", {{"id", "id"}}}}).data.empty());
    EXPECT_TRUE(List({{"filter", {{"shop_id", "shop_id"}}}}).data.empty());
    EXPECT_EQ(Ids(List({{"filter", {{"name", "name"}}}}).data), (std::vector<std::string>{named_id}));
    EXPECT_TRUE(List({{"filter", {{"platforms", Json::array({"platform"})}}}}).data.empty());
    // Quotes and statement breakers stay inside the value.
    EXPECT_TRUE(List({{"filter", {{"name", "x\" or 1=1 or \""}}}}).data.empty());
    EXPECT_TRUE(List({{"filter", {{"id", "x'); drop table goods_task; --"}}}}).data.empty());
    EXPECT_EQ(Int("select count(*) from goods_task"), 6);
}

TEST_F(ReportListTest, OnlyTheUsersOwnRows) {
    // Filtering by the id of u2's task does not reach past the owner condition.
    EXPECT_TRUE(List({{"filter", {{"id", other_}}}}).data.empty());
    EXPECT_EQ(Ids(List({}, "u2").data), (std::vector<std::string>{other_}));
    // A user with no tasks still gets an empty list rather than an error.
    EXPECT_TRUE(List({}, "nobody").data.empty());
}

// The tag's format is checked before anything is run: a registered uppercase tag, injected text,
// 31 and 33 characters, and NewUUID(false) are all refused, with or without reset. The counts of
// tables, registrations and tasks show that nothing changed.
TEST_F(ReportListTest, MalformedTagIsRefusedBeforeAnythingChanges) {
    List({});  // one registered report
    const std::string bad_tag = "ABCDEF0123456789ABCDEF0123456789";
    Exec("insert into rpttable(id,name,cuserid) values(?, 'x', 'u1')", {bad_tag});
    const int64_t tables_before = Int("select count(*) from sqlite_master");
    for (const std::string& tag : {bad_tag, std::string("x\"; drop table goods_task; --"), std::string(31, 'a'),
                                   std::string(33, 'a'), util::NewUUID(false)}) {
        for (bool reset : {false, true}) {
            auto r = LocalApiCommonQueryListGoodsTask("u1", kApi, {{"rpttag", tag}, {"reset", reset}});
            ASSERT_FALSE(r.has_value()) << tag;
            EXPECT_EQ(r.error().message, services::kBadReportTag);
        }
    }
    EXPECT_EQ(Int("select count(*) from rpttable"), 2);
    EXPECT_EQ(Int("select count(*) from rpttable where id=?", {bad_tag}), 1);
    EXPECT_EQ(Int("select count(*) from sqlite_master"), tables_before);
    EXPECT_EQ(Int("select count(*) from goods_task"), 4);
}

TEST_F(ReportListTest, PageOfAMissingReportFails) {
    // The tag is well formed but not registered, so the page query reaches SQLite and fails on the
    // missing table, and nothing is registered.
    std::string tag = util::NewUUID();
    auto r = LocalApiCommonQueryListGoodsTask("u1", kApi, {{"rpttag", tag}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("no such table"), std::string::npos) << r.error().message;
    EXPECT_EQ(Int("select count(*) from rpttable"), 0);
}

TEST_F(ReportListTest, GoodsTaskFilters) {
    // alpha: taobao, run state 2, fetch_sku, one SKU row; beta: shop task on jd, state 1; gamma: plain.
    Exec("update goods_task set run_state=2, fetch_sku=1, shop_id='S9' where id=?", {a_});
    Exec("update goods_task set platform='jd', state=1 where id=?", {b_});
    // Alpha gets a goods row with one SKU row, and gamma gets a goods row without SKU rows; beta
    // has no goods rows at all.
    std::string g = GoodsRow(a_, 1);
    SkuRow(g, a_);
    GoodsRow(c_, 1);  // goods row without SKU rows

    struct Case {
        Json filter;
        std::set<std::string> names;
    };
    // created_end 2024-05-02 still takes beta, created at 10:00 that day, so the end date covers
    // its whole day. fetch_sku_states "1" finds alpha, the only task with a SKU row, and "0" finds
    // the other two.
    const std::vector<Case> cases = {
        {{{"type", 1}}, {"beta"}},
        {{{"type", "0"}}, {"alpha", "gamma"}},
        {{{"type", 2}}, {"alpha", "beta", "gamma"}},
        {{{"type", "01"}}, {"alpha", "beta", "gamma"}},
        {{{"keywords", "kw al"}}, {"alpha"}},
        {{{"name", "%a"}}, {"alpha", "beta", "gamma"}},  // like wildcards stay wildcards
        {{{"name", "_lph"}}, {"alpha"}},
        {{{"search_url", "example/be"}}, {"beta"}},
        {{{"shop_id", "S9"}}, {"alpha"}},
        {{{"created_begin", "2024-05-02"}}, {"beta", "gamma"}},
        {{{"created_end", "2024-05-02"}}, {"alpha", "beta"}},
        {{{"platforms", "jd tmall"}}, {"beta"}},
        {{{"platforms", Json::array()}}, {"alpha", "beta", "gamma"}},
        {{{"states", Json::array({1})}}, {"beta"}},
        {{{"run_states", Json::array({0, "2"})}}, {"alpha", "beta", "gamma"}},
        {{{"run_states", "2"}}, {"alpha"}},
        {{{"fetch_skus", Json::array({true})}}, {"alpha"}},
        {{{"fetch_skus", Json::array({false})}}, {"beta", "gamma"}},
        {{{"fetch_skus", Json::array({true, false})}}, {"alpha", "beta", "gamma"}},
        {{{"fetch_skus", Json::array({true, "maybe"})}}, {"alpha", "beta", "gamma"}},
        {{{"fetch_sku_states", Json::array({"1"})}}, {"alpha"}},
        {{{"fetch_sku_states", Json::array({0})}}, {"beta", "gamma"}},
        {{{"fetch_sku_states", Json::array({"0", "1"})}}, {"alpha", "beta", "gamma"}},
        {{{"fetch_sku_states", Json::array({"2"})}}, {"alpha", "beta", "gamma"}},
        {{{"type", 0}, {"run_states", Json::array({0})}}, {"gamma"}},
    };
    for (const Case& c : cases) {
        auto names = Names(List({{"filter", c.filter}}).data);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names) << c.filter.dump();
    }
}

TEST_F(ReportListTest, MissingLookupsGiveNullNames) {
    // The lookups are by value, so a platform or sort rule without a match yields a null name
    // rather than dropping the row.
    Exec("update goods_task set platform='nowhere' where id=?", {a_});
    Exec("update goods_task set sort_rule=99 where id=?", {c_});
    auto rows = List({}).data;
    ASSERT_EQ(rows.size(), 3u);
    // Rows are newest first, so index 2 is alpha and index 0 is gamma.
    EXPECT_TRUE(rows[2]["platform_name"].is_null());   // alpha
    EXPECT_TRUE(rows[0]["sort_rule_name"].is_null());  // gamma
    EXPECT_EQ(rows[0]["platform_name"], "淘宝");
}

// The mechanism on a list of its own: the extra step runs on the new table before its index, and a
// failing build keeps the earlier report table.
class ReportMechanismTest : public ReportListTest {
  protected:
    // The list reads goods_task oldest first. Its condition puts an OR between two placeholders,
    // and its extra step sets marked on beta in the freshly built table, or fails at once when
    // fail_extra is set. Either way, each run adds one to extra_runs_.
    services::ReportList Declared(bool fail_extra) {
        return services::ReportList{
            .api = "probe.list",
            .select = "a.id,a.name,cast(0 as int) marked",
            .table = "goods_task",
            .joins = {},
            .order = "a.created_at",
            .conditions =
                [](const Json& filter, services::ReportWhere& where) {
                    if (auto v = services::FilterText(filter, "name"); !v.empty())
                        where.Add("a.name = ? or a.name = ?", {v, v + "!"});
                },
            .extra_step = [this, fail_extra](dbutil::Connection& conn, const std::string& table) -> util::Status {
                ++extra_runs_;
                if (fail_extra) return util::Fail("extra step failed");
                return conn.Exec("update " + table + " set marked=1 where name='beta'");
            },
            .catalogue = {{.key = "name", .label = "名称"}},
            .default_fields = {"name"},
        };
    }
    // Counts runs of the extra step, so the test can show that pages skip it.
    int extra_runs_ = 0;
};

TEST_F(ReportMechanismTest, ExtraStepAndRollback) {
    auto list = Declared(false);
    auto built = services::RunReportList(list, "u1", "probe.list", {});
    ASSERT_TRUE(built.has_value());
    const Json rows = built->Data();
    // The declared order, a.created_at, is ascending, unlike the goods task list.
    EXPECT_EQ(Names(rows), (std::vector<std::string>{"alpha", "beta", "gamma"}));  // oldest first
    EXPECT_EQ(rows[1]["marked"], 1);
    EXPECT_EQ(rows[0]["marked"], 0);
    EXPECT_EQ(built->extra["columns"],
              Json::parse(R"([{"label":"名称","field":"name","name":"name","align":"left"}])"));
    std::string tag = built->extra["rpttag"];
    EXPECT_EQ(Rows("select name from rpttable where id=?", {tag})[0]["name"], "probe.list");

    // A further page does not run the extra step again.
    ASSERT_TRUE(services::RunReportList(list, "u1", "probe.list", {{"rpttag", tag}, {"offset", 1}}));
    EXPECT_EQ(extra_runs_, 1);

    // The owner condition stays first and separate: an OR in a list's condition cannot widen it.
    auto narrowed = services::RunReportList(list, "u2", "probe.list", {{"filter", {{"name", "alpha"}}}});
    ASSERT_TRUE(narrowed.has_value());
    EXPECT_EQ(narrowed->Data(), Json::array());

    // A failing rebuild rolls back to the earlier report table.
    auto failing = Declared(true);
    auto r = services::RunReportList(failing, "u1", "probe.list", {{"rpttag", tag}, {"reset", true}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "extra step failed");
    // The rebuild under the same tag failed, and the earlier snapshot is still whole, with three
    // rows and beta's mark.
    EXPECT_EQ(Int("select count(*) from \"_rt_" + tag + "\""), 3);
    EXPECT_EQ(Int("select count(*) from \"_rt_" + tag + "\" where marked=1"), 1);
}

// A build's staged rows go with it, whether it was built or failed: no pooled connection keeps its staging
// table, nor the temporary space the table took.
TEST_F(ReportMechanismTest, TheStagedRowsGoWithTheBuild) {
    // A short busy timeout makes the case with the held writer fail quickly instead of waiting.
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(100);
    dbutil::SetLocalDBPathForTesting(db_.path(), limits);
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    struct Case {
        const char* what;
        bool fail_extra;
        bool hold_writer;
    };
    // Three endings of a build: success, failure because another transaction holds the writer, and
    // failure in the extra step.
    for (const Case& c : {Case{"built", false, false}, Case{"the writer held by another transaction", false, true},
                          Case{"the extra step failed", true, false}}) {
        SCOPED_TRACE(c.what);
        std::optional<dbutil::Transaction> held;
        if (c.hold_writer) {
            auto tx = (*db)->Begin();
            ASSERT_TRUE(tx);
            held.emplace(std::move(*tx));
        }
        auto r = services::RunReportList(Declared(c.fail_extra), "u1", "probe.list", {});
        // The holding transaction is ended only after the build has returned, so the build saw the
        // writer taken for its whole run.
        held.reset();
        EXPECT_EQ(r.has_value(), !c.fail_extra && !c.hold_writer);
        std::vector<dbutil::Connection> pooled;
        // Every idle connection is taken out of the pool at once, so each one is checked rather
        // than the same connection again and again.
        for (int i = (*db)->Stats().idle; i > 0; --i) {
            auto conn = (*db)->Acquire();
            ASSERT_TRUE(conn);
            pooled.push_back(std::move(*conn));
        }
        for (dbutil::Connection& conn : pooled) {
            // Neither a staging table nor free temporary pages may remain on any pooled
            // connection.
            EXPECT_EQ(*dbutil::QueryInt(conn, "select count(*) from temp.sqlite_master"), 0);
            EXPECT_EQ(*dbutil::QueryInt(conn, "pragma temp.freelist_count"), 0);
        }
    }
}

// A condition with several placeholders is wrapped in parentheses, AddIn expands its ? into one
// placeholder per value, and an empty set becomes (NULL). The values add up to 1 + 2 + 2 + 0 = 5.
TEST(ReportWhereTest, RendersConditionsWithPlaceholders) {
    services::ReportWhere where;
    where.Add("a.cuserid = ?", {"u"});
    where.Add("a.x = ? OR a.y = ?", {1, 2});
    where.AddIn("a.p in ?", {"a", "b"});
    where.AddIn("a.q in ?", {});
    auto sql = where.Sql("a.created_at desc");
    ASSERT_TRUE(sql.has_value());
    EXPECT_EQ(*sql,
              " WHERE a.cuserid = ? AND (a.x = ? OR a.y = ?) AND a.p in (?,?) AND a.q in (NULL) ORDER BY "
              "a.created_at desc");
    EXPECT_EQ(where.Values().size(), 5u);

    services::ReportWhere wrong;
    // Two placeholders with one value make Sql return no value instead of SQL.
    wrong.Add("a.x = ? and a.y = ?", {1});
    EXPECT_FALSE(wrong.Sql("a.id").has_value());
}

}  // namespace
