// The fake browser collector against the real collector server and database: page requests go out
// through the slot as the program's dispatch sends them, rows come back into the tables.

#include <gtest/gtest.h>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/fake_collector_process.h"
#include "httpsrv/server_support.h"
#include "httpsrv/ws_local.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"

namespace {

using httpsrv_test::FakeCollectorProcess;
using httpsrv_test::RunningServer;
using util::Json;

// Each test gets a temporary local database and a running server of its own. The fake collector
// process connects to that server, requests are written to it through the slot, and results are
// read back from the tables.
class FakeCollector : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shop-link hand-over is replaced by a no-op for the test; TearDown restores it by
        // passing an empty function.
        services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
        // A non-empty session and a userId of u1 are set under AuthDataLock. The tasks below are
        // added for u1, and the first test expects the fake's apiinfo line to report the session
        // as set.
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "6a1c0d5e9b8f4e2d";
        services::AuthData = Json{{"userId", "u1"}};
    }
    void TearDown() override {
        services::SetShopLinkHandOverForTesting({});
        // Clears the session so the next test does not inherit it.
        services::SetZqSession("");
    }

    // Starts the fake and waits until it is the connected collector.
    void StartFake(FakeCollectorProcess& fake, std::vector<std::string> args) {
        // The port option goes first, ahead of the test's own options, so the fake connects to
        // this test's server and not to another.
        args.insert(args.begin(), {"--port", std::to_string(server_.port())});
        ASSERT_TRUE(fake.Start(args));
        // On failure, everything the fake printed so far is attached to the assertion.
        ASSERT_TRUE(fake.WaitForLine("apiinfo ")) << fake.output();
    }
    // Sends a page request as the dispatch worker does.
    static void Dispatch(const Json& task, int type, int page) {
        // The request is written straight into the slot as one text frame (type 1). extraType
        // selects the kind of request: 0 for a goods search; 2, 3 and 4 as used below for a goods
        // item's SKUs, an SKU task link and a comment task link.
        Json request = {{"cmd", "LocalExecSearchTask"},
                        {"platform", "taobao"},
                        {"value", task},
                        {"selectors", {{"list", ".item"}}},
                        {"selectors1", Json::object()},
                        {"extraType", type},
                        {"page", page},
                        {"page_url", ""},
                        {"created_at", "2024-05-01T10:00:00+08:00"}};
        ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(1, request.dump()));
    }
    static Json Query(const std::string& sql, const std::string& id) {
        // Each query opens the local database afresh and binds id as its single parameter. A
        // failed query is reported and yields an empty array, so the callers' size checks fail
        // instead of reading rows that do not exist.
        auto db = dbutil::OpenLocalDB();
        auto conn = (*db)->Acquire();
        auto rows = dbutil::QueryJson(*conn, sql, {id});
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
        return rows ? *rows : Json::array();
    }
    static std::string AddGoodsTask(int max_page) {
        Json data = {{"type", 0},        {"name", "端到端"},     {"platform", "taobao"},
                     {"keywords", "茶"}, {"max_page", max_page}, {"search_url", "https://s.taobao.com/search?q=tea"}};
        // The new task's id comes back in data["id"]; if adding failed the error is reported and
        // an empty id is returned.
        auto r = services::LocalApiAddGoodsTask("u1", "goods_task.add", {}, data, true);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->data["id"].get<std::string>() : std::string();
    }

    testutil::TempLocalDB db_;
    RunningServer server_;
};

TEST_F(FakeCollector, DrivesAGoodsTaskOfSeveralPagesIntoTheDatabase) {
    // --exit-after matches the number of requests dispatched, here one, so fake.Wait() returns
    // once the fake has finished that request.
    std::string id = AddGoodsTask(3);
    FakeCollectorProcess fake;
    StartFake(fake, {"--exit-after", "1"});
    EXPECT_NE(fake.output().find("apiinfo apiUrlBase=" + services::RemoteBaseUrl() + " zqsession=set zskey=valid"),
              std::string::npos)
        << fake.output();

    auto db = dbutil::OpenLocalDB();
    // Dispatching page 0 of a task with max_page 3 is expected to produce a done line with pages=3
    // and one N/3 progress notice per page.
    Dispatch(*services::LocalGoodsTaskGetData(**db, id), 0, 0);
    ASSERT_EQ(fake.Wait(), 0) << fake.output();
    EXPECT_NE(fake.output().find("done type=0 id=" + id + " result=finished pages=3"), std::string::npos)
        << fake.output();
    for (int page = 1; page <= 3; ++page) {
        std::string notify = "任务[端到端]正在执行，已完成" + std::to_string(page) + "/3页";
        EXPECT_NE(fake.output().find(notify), std::string::npos) << notify;
    }
    // The fake reported 1 while it worked, then 0; its last messages may still be on their way.
    EXPECT_TRUE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 0; }));

    Json rows = Query(
        "select page, item_id, title, price, price_with_rate, platform, keywords from task_result_goods "
        "where task_id=? order by page, item_id",
        id);
    // Three pages of three items give 9 rows. Ordering by page and item_id puts 1001001 (page 1's
    // first item) first and 1003003 last.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (Json{{"page", 1},
                             {"item_id", "1001001"},
                             {"title", "测试商品 第1页 第1件"},
                             {"price", 101.5},
                             {"price_with_rate", 101.5},
                             {"platform", "taobao"},
                             {"keywords", "茶"}}));
    EXPECT_EQ(rows[8]["item_id"], "1003003");
    // The task's run_state may still change after the fake has exited, so it is polled until it
    // reaches 3 before finished_pages is read.
    ASSERT_TRUE(
        httpsrv_test::WaitUntil([&] { return (*services::LocalGoodsTaskGetData(**db, id))["run_state"] == 3; }));
    EXPECT_EQ((*services::LocalGoodsTaskGetData(**db, id))["finished_pages"], 3);
}

TEST_F(FakeCollector, AnswersSkuAndReviewRequests) {
    // A one-page goods task yields an item row, trg_id, for the type 2 request to attach SKUs to.
    // The SKU and comment tasks each get one link; its per-link ids sti and cti key the later
    // requests and their result rows.
    std::string goods_task = AddGoodsTask(1);
    Json links = Json::array({"https://item.taobao.com/item.htm?id=4242"});
    auto sku = services::LocalApiAddSkuTask("u1", "sku_task.add", {},
                                            {{"name", "S"}, {"platform", "taobao"}, {"item_urls", links}}, true);
    auto comment = services::LocalApiAddCommentTask(
        "u1", "comment_task.add", {}, {{"name", "C"}, {"platform", "taobao"}, {"item_urls", links}}, true);
    ASSERT_TRUE(sku && comment);
    std::string sti = sku->data["item_url_maps"][0]["id"];
    std::string cti = comment->data["item_url_maps"][0]["id"];

    FakeCollectorProcess fake;
    // Four requests are dispatched, hence --exit-after 4. --sku-rows 4 makes both SKU answers four
    // rows long, as the counts below check.
    StartFake(fake, {"--exit-after", "4", "--sku-rows", "4"});
    auto db = dbutil::OpenLocalDB();
    Dispatch(*services::LocalGoodsTaskGetData(**db, goods_task), 0, 1);
    // The goods rows must be in the table before trg_id can be read, so the test waits for the
    // fake's done line for the type 0 request first.
    ASSERT_TRUE(fake.WaitForLine("done type=0")) << fake.output();
    std::string trg_id =
        Query("select id from task_result_goods where task_id=? order by item_id", goods_task)[0]["id"];
    Dispatch({{"id", trg_id},
              {"task_id", goods_task},
              {"item_id", "1001001"},
              {"search_url", "https://item.taobao.com/item.htm?id=1001001&_qlfirst_=1"}},
             2, 0);
    Dispatch({{"id", sti}, {"search_url", "https://item.taobao.com/item.htm?id=4242&_qlfirst_=1"}}, 3, 0);
    Dispatch({{"id", cti},
              {"qltype", "comment"},
              {"search_url", "https://item.taobao.com/item.htm?id=4242&_qltype_=comment"}},
             4, 0);
    ASSERT_EQ(fake.Wait(), 0) << fake.output();
    const std::string out = fake.output();
    EXPECT_NE(out.find("done type=2 id=" + trg_id + " result=notified"), std::string::npos) << out;
    EXPECT_NE(out.find("done type=3 id=" + sti + " result=notified"), std::string::npos) << out;
    EXPECT_NE(out.find("done type=4 id=" + cti + " result=notified"), std::string::npos) << out;
    EXPECT_NE(out.find("商品[1001001]SKU采集完毕"), std::string::npos);
    EXPECT_NE(out.find("[4242]SKU采集完毕"), std::string::npos);
    EXPECT_NE(out.find("[https://item.taobao.com/item.htm?id=4242]开始采集下条评价"), std::string::npos);

    // Each SKU request produced four rows: one set keyed by trg_id in the goods SKU table, one
    // keyed by sti in the SKU task table.
    EXPECT_EQ(Query("select sku_id from task_result_goods_sku where trg_id=?", trg_id).size(), 4u);
    Json sku_rows =
        Query("select item_id, sku_id, shop_title from sku_task_result where sti_id=? order by sku_id", sti);
    ASSERT_EQ(sku_rows.size(), 4u);
    EXPECT_EQ(sku_rows[0], (Json{{"item_id", "4242"}, {"sku_id", "4242-1"}, {"shop_title", "测试SKU店铺"}}));
    Json reviews =
        Query("select user_name, content, image_urls from comment_task_result where cti_id=? order by user_name", cti);
    // No --comment-rows option is passed, and three reviews are expected.
    ASSERT_EQ(reviews.size(), 3u);
    EXPECT_EQ(
        reviews[0],
        (Json{{"user_name", "买家1"}, {"content", "第1条评价"}, {"image_urls", "https://img.example.com/c1.jpg"}}));
    EXPECT_TRUE(httpsrv_test::WaitUntil(
        [&] { return (*services::LocalSkuTaskGetData(**db, sku->data["id"]))["run_state"] == 3; }));
    EXPECT_TRUE(httpsrv_test::WaitUntil(
        [&] { return (*services::LocalCommentTaskGetData(**db, comment->data["id"]))["run_state"] == 3; }));
}

TEST_F(FakeCollector, ABadPayloadFailsTheTask) {
    std::string id = AddGoodsTask(2);
    FakeCollectorProcess fake;
    // With --bad-payload the task is expected to end with run_state 2, a non-empty errmsg and no
    // result rows at all.
    StartFake(fake, {"--exit-after", "1", "--bad-payload"});
    auto db = dbutil::OpenLocalDB();
    Dispatch(*services::LocalGoodsTaskGetData(**db, id), 0, 1);
    ASSERT_EQ(fake.Wait(), 0) << fake.output();
    EXPECT_NE(fake.output().find("done type=0 id=" + id + " result=error: "), std::string::npos) << fake.output();
    ASSERT_TRUE(
        httpsrv_test::WaitUntil([&] { return (*services::LocalGoodsTaskGetData(**db, id))["run_state"] == 2; }));
    EXPECT_FALSE((*services::LocalGoodsTaskGetData(**db, id))["errmsg"].get<std::string>().empty());
    EXPECT_TRUE(Query("select id from task_result_goods where task_id=?", id).empty());
}

TEST_F(FakeCollector, ADisconnectMidwayKeepsWhatWasDelivered) {
    // The task has five pages, but --disconnect-after 2 drops the connection after two batches.
    // The six rows of those batches, three per page, are expected to stay in the table.
    std::string id = AddGoodsTask(5);
    FakeCollectorProcess fake;
    StartFake(fake, {"--disconnect-after", "2"});
    auto db = dbutil::OpenLocalDB();
    Dispatch(*services::LocalGoodsTaskGetData(**db, id), 0, 1);
    ASSERT_EQ(fake.Wait(), 0) << fake.output();
    EXPECT_NE(fake.output().find("disconnected after 2 batches"), std::string::npos) << fake.output();
    ASSERT_TRUE(httpsrv_test::WaitUntil(
        [&] { return Query("select id from task_result_goods where task_id=?", id).size() == 6u; }));
    // After the disconnect the server empties the slot, so the next write fails with the
    // empty-slot message.
    ASSERT_TRUE(httpsrv_test::WaitUntil(httpsrv_test::SlotEmpty));
    auto st = httpbase::WsLocalConnWriteMessage(1, "ping");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");
}

// "--help" prints the usage with every option and ends at once with 0; an option it does not know still
// ends with 2 and prints no usage on standard output.
TEST(FakeCollectorOptions, HelpPrintsTheUsageAndUnknownOptionsFail) {
    // Each option, with its argument name, must appear somewhere in the help text.
    const std::vector<std::string> kOptions = {
        "--port N",         "--host IP",      "--origin ORIGIN",     "--goods-rows N",         "--sku-rows N",
        "--comment-rows N", "--no-close-tab", "--bad-payload",       "--stall-after N",        "--disconnect-after N",
        "--exit-after N",   "--busy N",       "--exit-on-stdin-eof", "--connect-wait SECONDS", "--help"};
    struct Case {
        std::string arg;
        int exit_code;
        bool usage;
    };
    for (const Case& c : {Case{"--help", 0, true}, Case{"--no-such-option", 2, false}}) {
        SCOPED_TRACE(c.arg);
        FakeCollectorProcess fake;
        ASSERT_TRUE(fake.Start({c.arg}));
        ASSERT_EQ(fake.Wait(), c.exit_code) << fake.output();
        // starts_with ties the usage to the very start of the captured output.
        // FakeCollectorProcess captures standard output only; standard error is not redirected.
        EXPECT_EQ(fake.output().starts_with("usage: fake_collector "), c.usage) << fake.output();
        if (!c.usage) continue;
        for (const auto& option : kOptions) EXPECT_NE(fake.output().find(option), std::string::npos) << option;
    }
}

}  // namespace
