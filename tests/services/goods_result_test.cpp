/*
 * Tests how collected goods pages and their SKU rows are stored for a task, and the queries and
 * deletions over SKU rows. LocalTaskResultGoodsPatchAdd stores one batch for a task. With its
 * clear flag set, it first removes the task's earlier run, SKU rows included. After each batch the
 * task's finished_pages equals its distinct stored pages, and a failure midway undoes the whole
 * batch, clearing included. After the commit, the batch's id-to-shop-link map goes to handed_.
 * LocalTaskResultGoodsSkuPatchAdd attaches SKU rows to one stored goods row, and both store calls
 * refuse to work when no user is signed in.
 */
#include "services/goods_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "result_test_support.h"
#include "services/goods_task.h"

namespace {

using results_test::ResultsTest;
using util::Json;

// Adds helpers that read back a task's goods rows and finished_pages, store one goods row, and
// make inserts fail on demand.
class GoodsResultTest : public ResultsTest {
  protected:
    Json GoodsRows(const std::string& task_id) {
        // Ordering by page and then title fixes the row order, so tests can index the rows.
        return Rows("select * from task_result_goods where task_id=? order by page, title", {task_id});
    }
    int64_t FinishedPages(const std::string& task_id) {
        // Count returns the query's single value, here the stored page counter rather than a count
        // of rows.
        return Count("select finished_pages from goods_task where id=?", {task_id});
    }
    // Stores one page-1 row as a continuing batch, so the task's existing rows stay, and returns
    // the id it was given; extra keys are merged over the title and page.
    std::string AddGoodsRow(const std::string& task_id, const std::string& title, const Json& extra = Json::object()) {
        Json row = {{"title", title}, {"page", 1}};
        row.update(extra);
        EXPECT_TRUE(services::LocalTaskResultGoodsPatchAdd(task_id, Json::array({row}), false, "", ""));
        // The id is found again by title, so a title passed here must be unique in the whole
        // table.
        return Rows("select id from task_result_goods where title=?", {title})[0]["id"];
    }
    // Makes every insert of a row with this title fail, as a full disk or a broken row would.
    void FailInsertsTitled(const std::string& table, const std::string& title) {
        // The trigger name depends only on the table, which allows one such trigger per table per
        // test. The title is pasted into the SQL as it is, so it must hold no quote. The raise
        // text comes back as the failed call's error message.
        Exec("create trigger fail_" + table + " before insert on " + table + " when new.title='" + title +
             "' begin select raise(abort, 'insert refused'); end");
    }
};

TEST_F(GoodsResultTest, PagesOfARunAreStoredAndTheFirstPageClearsTheEarlierRun) {
    // AddGoodsTask takes name, platform, task type and keywords; every stored row must copy the
    // last three from the task.
    std::string task = AddGoodsTask("run", "tmall", 1, "red shoes");
    std::string other = AddGoodsTask("other");
    // A second task with its own row shows that clearing one task's run leaves other tasks' rows
    // alone.
    ASSERT_TRUE(
        services::LocalTaskResultGoodsPatchAdd(other, Json::array({{{"title", "o"}, {"page", 1}}}), true, "", ""));

    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(
        task, Json::array({{{"title", "a"}, {"page", 1}}, {{"title", "b"}, {"page", 1}}}), true, "", ""));
    // Page 2 comes as a continuing batch, so page 1's rows stay: four rows over two distinct
    // pages.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(
        task, Json::array({{{"title", "c"}, {"page", 2}}, {{"title", "d"}, {"page", 2}}}), false, "", ""));
    Json rows = GoodsRows(task);
    ASSERT_EQ(rows.size(), 4u);
    for (const Json& r : rows) {
        EXPECT_EQ(r["platform"], "tmall");
        EXPECT_EQ(r["keywords"], "red shoes");
        EXPECT_EQ(r["task_type"], 1);
        // Rows carry the user who is current when the batch arrives, u1 until a test signs in
        // someone else.
        EXPECT_EQ(r["cuserid"], "u1");
        EXPECT_TRUE(util::IsUUID32(r["id"]));
    }
    // finished_pages counts distinct pages, not rows: 2 for pages 1 and 2.
    EXPECT_EQ(FinishedPages(task), 2);

    // A SKU row of the run goes with it when the next run starts.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(rows[0]["id"], Json::array({{{"sku_id", "s1"}}})));
    // The new first page removes the run's four rows and the SKU row on one of them; its single
    // row on page 0 still counts as one finished page.
    ASSERT_TRUE(
        services::LocalTaskResultGoodsPatchAdd(task, Json::array({{{"title", "e"}, {"page", 0}}}), true, "", ""));
    rows = GoodsRows(task);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "e");
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where task_id=?", {task}), 0);
    EXPECT_EQ(FinishedPages(task), 1);

    // An empty first page leaves the task without rows; the other task keeps its own.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, Json::array(), true, "", ""));
    // An empty first page still clears, and the count drops to 0.
    EXPECT_EQ(GoodsRows(task).size(), 0u);
    EXPECT_EQ(FinishedPages(task), 0);
    EXPECT_EQ(GoodsRows(other).size(), 1u);

    // A page delivered twice is stored twice.
    Json page = Json::array({{{"title", "x"}, {"page", 3}}});
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, page, false, "", ""));
    // The same rows go in again with new ids rather than replacing the first copies; page 3 is
    // still one distinct page.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, page, false, "", ""));
    EXPECT_EQ(GoodsRows(task).size(), 2u);
    EXPECT_EQ(FinishedPages(task), 1);
}

TEST_F(GoodsResultTest, CollectedRowsAreReadLeniently) {
    std::string task = AddGoodsTask("lenient", "jd", 0, "kw");
    // Nine elements of different shapes. Some are objects: a full one, one with a zero rate, one
    // with an unreadable rate, one with a rate only, and one with an array title and a non-numeric
    // page. One object comes as JSON text. A number, plain text and null also each give a row.
    Json datas = Json::array({
        {{"title", "full"},
         {"item_id", 1001},
         {"price", "12.5"},
         {"price_with_rate", 9.9},
         {"sprice", 13},
         {"real_sales", 1200},
         {"page", "3"},
         {"platform", "taobao"},
         {"shop_title", "S"},
         {"shop_name", "ignored"},
         {"shop_logo", "logo"},
         {"chat_url", "chat"},
         {"sku_cate1", "red"},
         {"sku_cate2", "XL"},
         {"unknown", "x"}},
        R"({"title":"from text","price":8,"page":2.0})",
        {{"title", "zero rate"}, {"price", 7}, {"price_with_rate", 0}},
        {{"title", "bad rate"}, {"price", 6}, {"price_with_rate", "n/a"}},
        {{"title", "rate only"}, {"price_with_rate", 9.9}},
        {{"title", {1, 2}}, {"nick", nullptr}, {"page", "x"}},
        42,
        "no json here",
        nullptr,
    });
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, datas, true, "", ""));
    Json rows = Rows("select * from task_result_goods where task_id=?", {task});
    // Every element gives one row, even those that are not objects.
    ASSERT_EQ(rows.size(), 9u);
    std::map<std::string, Json> by_title;
    int empty_rows = 0;
    for (const Json& r : rows) {
        EXPECT_EQ(r["platform"], "jd");  // from the task, never from the row
        EXPECT_EQ(r["keywords"], "kw");
        if (r["title"] == "")
            ++empty_rows;
        else
            by_title[r["title"]] = r;
    }
    // Odd elements and an unreadable title still give rows, with empty texts and zero numbers.
    EXPECT_EQ(empty_rows, 4);

    const Json& full = by_title["full"];
    // A numeric item id and numeric sales are stored as text, while a text price and page are
    // stored as numbers.
    EXPECT_EQ(full["item_id"], "1001");
    EXPECT_DOUBLE_EQ(full["price"].get<double>(), 12.5);
    EXPECT_DOUBLE_EQ(full["price_with_rate"].get<double>(), 9.9);
    EXPECT_DOUBLE_EQ(full["sprice"].get<double>(), 13);
    EXPECT_EQ(full["real_sales"], "1200");
    // The page text "3" becomes 3. The row's own platform "taobao" is dropped for the task's, and
    // shop_name never reaches shop_title here because shop_title is present.
    EXPECT_EQ(full["page"], 3);
    EXPECT_EQ(full["shop_title"], "S");
    EXPECT_EQ(full["shop_logo"], "logo");
    EXPECT_EQ(full["chat_url"], "chat");
    EXPECT_EQ(full["sku_cate1"], "red");
    EXPECT_EQ(full["sku_cate2"], "XL");
    EXPECT_EQ(full["errmsg"], "");
    EXPECT_EQ(full["brand"], "");

    EXPECT_EQ(by_title["from text"]["page"], 2);
    // With no price_with_rate, the price 8 is used.
    EXPECT_DOUBLE_EQ(by_title["from text"]["price_with_rate"].get<double>(), 8);
    // A zero rate and an unreadable rate fall back to the price as well.
    EXPECT_DOUBLE_EQ(by_title["zero rate"]["price_with_rate"].get<double>(), 7);
    EXPECT_DOUBLE_EQ(by_title["bad rate"]["price_with_rate"].get<double>(), 6);
    // A rate without a price keeps the rate and stores the price as 0.
    EXPECT_DOUBLE_EQ(by_title["rate only"]["price_with_rate"].get<double>(), 9.9);
    EXPECT_DOUBLE_EQ(by_title["rate only"]["price"].get<double>(), 0);
    EXPECT_EQ(FinishedPages(task), 3);  // pages 3, 2 and 0 (every row without a page)
}

// A long run of small pages, with pages sent again, pages without a number, first pages that start a
// new run, result clears and run-state reports between them, and another task storing the same page
// numbers: after every step each task's finished_pages is the number of distinct pages among its rows,
// except that a result clear leaves the count as it was; the rows are exactly the ones sent.
TEST_F(GoodsResultTest, FinishedPagesStayTheDistinctStoredPagesOverThousandsOfPages) {
    // Mirrors one task's expected state: stored rows per page number, the finished_pages the
    // database should show, and the page the current run is collecting.
    struct Model {
        std::string id;
        std::map<int64_t, int64_t> rows_per_page;
        int64_t finished = 0;
        int64_t next_page = 1;
        // The distinct page count, which a batch or a run-state report writes to finished_pages.
        int64_t Distinct() const { return static_cast<int64_t>(rows_per_page.size()); }
    };
    Model tasks[2];
    tasks[0].id = AddGoodsTask("long run");
    tasks[1].id = AddGoodsTask("neighbour");
    // A fixed seed makes every run take the same steps, so a failing step number always points to
    // the same state.
    std::mt19937 rng(20261213);
    // pick(n) gives an int from 0 to n-1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int64_t title = 0;

    // Sends one batch and updates the model the same way. A first page wipes the model's rows and
    // restarts paging at 1 before the new rows are counted.
    auto batch = [&](Model& m, bool clear_first) {
        if (clear_first) {
            m.rows_per_page.clear();
            m.next_page = 1;
        }
        Json datas = Json::array();
        // One batch in ten is empty; the rest carry 1 to 3 rows.
        int rows = pick(10) == 0 ? 0 : 1 + pick(3);  // an empty batch stores nothing but still counts
        for (int r = 0; r < rows; ++r) {
            int64_t page;
            int kind = pick(10);
            // kind 0-5 uses the current page, 6-7 repeats a page from 1 to next_page, 8 jumps 1 to
            // 3 pages ahead, and 9 gives no page.
            if (kind < 6)
                page = m.next_page;  // the page being collected
            else if (kind < 8)
                page = 1 + pick(static_cast<int>(m.next_page));  // an earlier page again
            else if (kind < 9)
                page = m.next_page + 1 + pick(3);  // a page ahead
            else
                page = 0;  // no page number: stored as page 0
            std::string name = "t";
            name += std::to_string(title++);  // appended: g++ 12 misreads "t" + text as overlapping copies
            Json row = {{"title", name}};
            // A page-0 row sends page 0 explicitly half the time and omits the key otherwise, so
            // both forms must land on page 0.
            if (page != 0 || pick(2)) row["page"] = page;
            datas.push_back(row);
            ++m.rows_per_page[page];
        }
        // Four batches in five move the run to the next page, so a page usually gets several
        // batches.
        if (pick(5) != 0) ++m.next_page;
        auto st = services::LocalTaskResultGoodsPatchAdd(m.id, datas, clear_first, "", "");
        ASSERT_TRUE(st) << st.error().message;
        // After every batch, even an empty one, the stored count must equal the model's distinct
        // pages.
        m.finished = m.Distinct();
    };

    constexpr int kSteps = 8000;
    int64_t most_pages = 0;
    for (int step = 0; step < kSteps; ++step) {
        // Task 0 gets about seven steps in eight, so its run grows long while the neighbour reuses
        // the same page numbers.
        Model& m = tasks[pick(8) == 0 ? 1 : 0];
        // Out of 2000: 0 starts a new run, 1 clears the results, 2 to 39 report a run state, and
        // the rest are ordinary batches. Steps 5500 and 7000 force a new run and a clear, so each
        // happens at least once.
        int what = pick(2000);
        if (what < 1 || step == 5500) {
            batch(m, true);
        } else if (what < 2 || step == 7000) {
            ASSERT_TRUE(services::LocalTaskResultClear(m.id));
            // A clear empties the rows but keeps finished_pages, so Distinct can fall below
            // finished until the next batch or report.
            m.rows_per_page.clear();  // finished_pages stays as it was
        } else if (what < 40) {
            // A run-state report recounts finished_pages from the stored rows, so the model takes
            // its distinct page count.
            ASSERT_TRUE(services::LocalGoodsTaskRunStateUpdate(m.id, 1 + pick(3), ""));
            m.finished = m.Distinct();
        } else {
            batch(m, false);
        }
        // An ASSERT failing inside batch only returns from the lambda; this stops the test before
        // another step runs on a broken state.
        if (HasFatalFailure()) return;
        most_pages = std::max(most_pages, tasks[0].Distinct());
        // finished_pages is checked after every step; the rows themselves only every 250 steps and
        // after the last one.
        for (const Model& t : tasks) ASSERT_EQ(FinishedPages(t.id), t.finished) << "step " << step;
        if (step % 250 == 0 || step == kSteps - 1) {
            for (const Model& t : tasks) {
                std::map<int64_t, int64_t> stored;
                for (const Json& r :
                     Rows("select page, count(*) n from task_result_goods where task_id=? group by page", {t.id}))
                    stored[r["page"].get<int64_t>()] = r["n"].get<int64_t>();
                // Equal per-page counts mean the stored rows are exactly those sent since the
                // task's last new run or clear.
                ASSERT_EQ(stored, t.rows_per_page) << "step " << step;
            }
        }
    }
    EXPECT_GT(most_pages, 2000);  // a run reached well past its first pages
}

TEST_F(GoodsResultTest, EachStoredBatchHandsItsShopLinksOverAfterTheCommit) {
    std::string task = AddGoodsTask("links");
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(
        task,
        Json::array({{{"title", "r"}, {"shop_url", "https://click.example/x"}},
                     {{"title", "plain"}, {"shop_url", "https://shop1.example/"}},
                     {{"title", "none"}}}),
        true, "ck", "ua"));
    // handed_ records one map per committed batch, from each stored row's id to its shop_url.
    auto batches = handed_.Batches();
    ASSERT_EQ(batches.size(), 1u);
    std::map<std::string, std::string> expected;
    for (const Json& r : Rows("select id, shop_url from task_result_goods where task_id=?", {task}))
        expected[r["id"]] = r["shop_url"];
    EXPECT_EQ(batches[0], expected);
    // All three rows are in the map, including the one sent without a shop_url.
    EXPECT_EQ(expected.size(), 3u);

    // An empty first page hands over an empty map.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, Json::array(), true, "", ""));
    // The empty first page still commits and hands over a map, so there are now two.
    batches = handed_.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(batches[1].empty());
}

TEST_F(GoodsResultTest, ABatchThatFailsMidwayStoresNothingAndKeepsTheEarlierRun) {
    std::string task = AddGoodsTask("midway");
    ASSERT_TRUE(
        services::LocalTaskResultGoodsPatchAdd(task, Json::array({{{"title", "kept"}, {"page", 1}}}), true, "", ""));
    // The third row of the next batch fails, after the clear and two inserts have gone in.
    FailInsertsTitled("task_result_goods", "boom");
    Json datas = Json::array();
    for (const char* t : {"n1", "n2", "boom", "n4", "n5"}) datas.push_back({{"title", t}, {"page", 1}});

    auto st = services::LocalTaskResultGoodsPatchAdd(task, datas, true, "", "");
    ASSERT_FALSE(st);
    // The error text is the trigger's raise message, passed through.
    EXPECT_EQ(st.error().message, "insert refused");
    Json rows = GoodsRows(task);
    ASSERT_EQ(rows.size(), 1u);  // the clearing went back too
    EXPECT_EQ(rows[0]["title"], "kept");
    EXPECT_EQ(handed_.Batches().size(), 1u);  // only the first, successful batch
}

TEST_F(GoodsResultTest, EarlierRowsWithoutPlatformAreFilledByTheNextBatchOfAnyTask) {
    std::string task = AddGoodsTask("fill", "tmall", 1, "kw1");
    // A fresh id with no goods_task row behind it.
    std::string missing_task = util::NewUUID();
    // Rows of a task that does not exist are stored as they come and stay without platform.
    ASSERT_TRUE(
        services::LocalTaskResultGoodsPatchAdd(missing_task, Json::array({{{"title", "orphan"}}}), true, "", ""));
    // A row of the task with an empty platform, written directly so that no batch fills it on the
    // way in.
    Exec(
        "insert into task_result_goods (id, platform, title, item_id, sku_id, nick, pic_path, task_id) "
        "values ('old', '', 'old', '', '', '', '', ?)",
        {task});
    std::string other = AddGoodsTask("other", "jd", 0, "kw2");
    // Storing a batch for a different task also fills rows with an empty platform, each from its
    // own task rather than from the batch's task.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(other, Json::array({{{"title", "new"}}}), false, "", ""));

    Json old = Rows("select platform, keywords, task_type from task_result_goods where id='old'")[0];
    // The old row gets tmall, kw1 and 1 from its own task, not jd, kw2 and 0 from the batch's
    // task.
    EXPECT_EQ(old, (Json{{"platform", "tmall"}, {"keywords", "kw1"}, {"task_type", 1}}));
    Json orphan = Rows("select platform, keywords, task_type from task_result_goods where title='orphan'")[0];
    // The orphan's task does not exist, so there is nothing to fill it from, and it keeps empty
    // texts and task type 0.
    EXPECT_EQ(orphan, (Json{{"platform", ""}, {"keywords", ""}, {"task_type", 0}}));
}

TEST_F(GoodsResultTest, BatchesNeedASignedInUserAndBelongToTheUserCurrentOnArrival) {
    std::string task = AddGoodsTask("owned");
    std::string trg = AddGoodsRow(task, "g");
    // Signing in with an empty id leaves no user, and every store call then fails, even the empty
    // first page that would otherwise clear.
    results_test::SignIn("");
    Json one = Json::array({{{"title", "t"}}});
    for (auto st : {services::LocalTaskResultGoodsPatchAdd(task, one, true, "", ""),
                    services::LocalTaskResultGoodsPatchAdd(task, Json::array(), true, "", ""),
                    services::LocalTaskResultGoodsSkuPatchAdd(trg, one)}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "没有登录用户信息");
    }
    EXPECT_EQ(GoodsRows(task).size(), 1u);  // not even cleared

    results_test::SignIn("u2");
    // The user current when a batch arrives owns its rows, whoever made the task or the goods row.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, one, false, "", ""));
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(trg, one));
    // Only this batch's row is u2's; the goods row from AddGoodsRow stays u1's.
    EXPECT_EQ(Count("select count(*) from task_result_goods where cuserid='u2'"), 1);
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where cuserid='u2'"), 1);
}

TEST_F(GoodsResultTest, SkuRowsTakeWhatTheyLackFromTheirGoodsRow) {
    std::string task = AddGoodsTask("sku", "tmall", 1);
    // The parent goods row carries shop fields that its SKU rows may take over.
    std::string trg = AddGoodsRow(task, "parent",
                                  {{"shop_id", "P-ID"},
                                   {"shop_url", "P-URL"},
                                   {"shop_title", "P-TITLE"},
                                   {"shop_logo", "P-LOGO"},
                                   {"chat_url", "P-CHAT"}});
    // Three SKU rows: one with all its own shop fields, one with only a shop name and its own
    // discounted price, and one whose shop title is empty.
    Json datas = Json::array({
        {{"sku_id", "own"},
         {"platform", "jd"},
         {"shop_id", "S"},
         {"shop_url", "U"},
         {"shop_title", "T"},
         {"shop_name", "N"},
         {"shop_logo", "L"},
         {"chat_url", "C"},
         {"price", 5},
         {"coupon_info", "c"},
         {"active_info", "a"},
         {"real_sales", 3}},
        {{"sku_id", "name"}, {"shop_name", "N"}, {"price", 5}, {"price_with_rate", 4}},
        {{"sku_id", "inherit"}, {"shop_title", ""}},
    });
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(trg, datas));
    std::map<std::string, Json> rows;
    for (const Json& r : Rows("select * from task_result_goods_sku")) rows[r["sku_id"]] = r;
    ASSERT_EQ(rows.size(), 3u);
    for (auto& [sku, r] : rows) {
        // The links to the goods row and the task's id and type come from the parent, never from
        // the collected row.
        EXPECT_EQ(r["trg_id"], trg);
        EXPECT_EQ(r["task_id"], task);
        EXPECT_EQ(r["task_type"], 1);
        EXPECT_EQ(r["shop_logo"], "P-LOGO") << sku;  // never from the collected row
        EXPECT_EQ(r["chat_url"], "P-CHAT") << sku;
        EXPECT_EQ(r["cuserid"], "u1");
    }
    // A SKU row's own platform and shop fields win over the parent's.
    EXPECT_EQ(rows["own"]["platform"], "jd");
    EXPECT_EQ(rows["own"]["shop_id"], "S");
    EXPECT_EQ(rows["own"]["shop_url"], "U");
    EXPECT_EQ(rows["own"]["shop_title"], "T");
    // With no price_with_rate, the price is used, as for goods rows.
    EXPECT_DOUBLE_EQ(rows["own"]["price_with_rate"].get<double>(), 5);
    EXPECT_EQ(rows["own"]["coupon_info"], "c");
    EXPECT_EQ(rows["own"]["active_info"], "a");
    // Sales are stored as text, 3 becoming "3".
    EXPECT_EQ(rows["own"]["real_sales"], "3");
    // With no shop title, the shop name stands in before the parent's title is tried.
    EXPECT_EQ(rows["name"]["shop_title"], "N");
    EXPECT_DOUBLE_EQ(rows["name"]["price_with_rate"].get<double>(), 4);
    // An empty shop title counts as missing, so the parent's title is used. The platform, shop id
    // and shop link also come from the goods row, which took tmall from its task.
    EXPECT_EQ(rows["inherit"]["platform"], "tmall");
    EXPECT_EQ(rows["inherit"]["shop_id"], "P-ID");
    EXPECT_EQ(rows["inherit"]["shop_url"], "P-URL");
    EXPECT_EQ(rows["inherit"]["shop_title"], "P-TITLE");
}

TEST_F(GoodsResultTest, ASkuBatchForAMissingGoodsRowIsRefused) {
    // An empty batch is refused too when the goods row does not exist.
    for (const Json& datas : {Json::array({{{"sku_id", "s"}}}), Json::array()}) {
        auto st = services::LocalTaskResultGoodsSkuPatchAdd("no-such-row", datas);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, services::kGoodsRowMissing);
    }
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku"), 0);
}

TEST_F(GoodsResultTest, ASkuBatchThatFailsMidwayStoresNothing) {
    std::string trg = AddGoodsRow(AddGoodsTask("sku fail"), "g");
    // The trigger matches the title column of the SKU table, so the third SKU row fails after two
    // inserts.
    FailInsertsTitled("task_result_goods_sku", "boom");
    auto st = services::LocalTaskResultGoodsSkuPatchAdd(
        trg, Json::array({{{"title", "ok"}}, {{"title", "ok2"}}, {{"title", "boom"}}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "insert refused");
    // The two rows inserted before the failure are rolled back with it.
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku"), 0);
}

TEST_F(GoodsResultTest, SkuStateTellsWhichGoodsRowsHaveSkuRows) {
    std::string task = AddGoodsTask("state");
    std::string a = AddGoodsRow(task, "a");
    std::string b = AddGoodsRow(task, "b");
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(a, Json::array({{{"sku_id", "1"}}, {{"sku_id", "2"}}})));

    // The answer is an object keyed by goods row id. A repeated id gives one key, an unknown id
    // gives false, and only rows with at least one SKU row give true.
    auto answer = services::LocalApiTaskResultGoodsSkuStatePatchGet("u1", "x", {a, b, "c", a});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{a, true}, {b, false}, {"c", false}}));

    // No ids give an empty object, not null.
    auto empty = services::LocalApiTaskResultGoodsSkuStatePatchGet("", "", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Json::object());

    // More ids than one statement takes.
    std::vector<std::string> many(1200, "nope");
    // 1200 ids have to be split across statements. The one real id sits at index 1100, and the
    // 1199 copies of "nope" fold into one false key.
    many[1100] = a;
    auto big = services::LocalApiTaskResultGoodsSkuStatePatchGet("u1", "x", many);
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, (Json{{a, true}, {"nope", false}}));
}

TEST_F(GoodsResultTest, DeletingSkusTakesOnlyTheChosenRowsSkusAndAllOrNothing) {
    std::string task = AddGoodsTask("del sku");
    std::string a = AddGoodsRow(task, "a");
    std::string b = AddGoodsRow(task, "b");
    std::string c = AddGoodsRow(task, "c");
    for (const std::string& row : {a, b, c})
        ASSERT_TRUE(
            services::LocalTaskResultGoodsSkuPatchAdd(row, Json::array({{{"sku_id", "1"}}, {{"sku_id", "2"}}})));
    auto skus_of = [&](const std::string& row) {
        return Count("select count(*) from task_result_goods_sku where trg_id=?", {row});
    };

    // A missing id is no error; the goods rows themselves stay.
    auto deleted = services::LocalApiTaskResultGoodsDelSku("u1", "task_result_goods.del_sku", {a, "missing", c});
    // Deleting for a and c plus an unknown id succeeds, with null data and null extra.
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(deleted->data.is_null());
    EXPECT_TRUE(deleted->extra.is_null());
    // Only the listed goods rows lose their SKU rows; b keeps its two.
    EXPECT_EQ(skus_of(a), 0);
    EXPECT_EQ(skus_of(b), 2);
    EXPECT_EQ(skus_of(c), 0);
    // The goods rows themselves remain.
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=?", {task}), 3);
    auto states = services::LocalApiTaskResultGoodsSkuStatePatchGet("u1", "x", {a, b, c});
    // The state query agrees: only b still has SKU rows.
    EXPECT_EQ(*states, (Json{{a, false}, {b, true}, {c, false}}));

    // Nothing to delete, and more ids than one statement takes, the last one real.
    ASSERT_TRUE(services::LocalApiTaskResultGoodsDelSku("u1", "", {}));
    // 1200 ids with the only real one last, so it falls in the final chunk, and its SKU rows still
    // go.
    std::vector<std::string> many(1200, "nope");
    many.back() = b;
    ASSERT_TRUE(services::LocalApiTaskResultGoodsDelSku("u1", "", many));
    EXPECT_EQ(skus_of(b), 0);

    // A failure on the way deletes nothing: the chunks go in one transaction.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(a, Json::array({{{"sku_id", "3"}}})));
    // a and b each get one SKU row again before the refusal.
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(b, Json::array({{{"sku_id", "4"}}})));
    // The trigger refuses only deletions of b's SKU rows.
    Exec("create trigger keep_b before delete on task_result_goods_sku when old.trg_id='" + b +
         "' begin select raise(abort, 'delete refused'); end");
    // a is first and b last among 600 ids. Both counts staying at 1 shows that a's deletion was
    // undone along with b's refusal.
    std::vector<std::string> both(600, "nope");
    both.front() = a;
    both.back() = b;
    auto refused = services::LocalApiTaskResultGoodsDelSku("u1", "", both);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "delete refused");
    EXPECT_EQ(skus_of(a), 1);
    EXPECT_EQ(skus_of(b), 1);
}

}  // namespace
