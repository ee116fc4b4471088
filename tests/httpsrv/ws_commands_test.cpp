// Collector commands that reach the task and result services, on a real database file.

#include <gtest/gtest.h>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/server_support.h"
#include "httpsrv/ws_local.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "services/task_queue.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"

namespace {

using httpsrv_test::ConnectCollector;
using httpsrv_test::kWait;
using httpsrv_test::RunningServer;
using httpsrv_test::WaitUntil;
using util::Json;

// Each test gets a fresh temporary database file and a newly connected, signed-in collector, while
// one server serves the whole suite.
class WsCommands : public ::testing::Test {
  protected:
    // Heap-allocated so the same server outlives every test of the suite; its constructor may try
    // up to 20 free ports before one is taken.
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // A lambda that ignores its four arguments stands in for the shop-link hand-over; TearDown
        // puts an empty function back.
        services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
        // Signing in comes before connecting, and ConnectCollector's ping/pong makes ws_ the
        // current connection before the test body sends anything.
        SignIn("u1");
        ConnectCollector(ws_, server_->port());
    }
    void TearDown() override {
        // Waits until the read loop has emptied the slot, so the next test's collector does not
        // meet this connection's loop. Only then are the user and the hand-over reset.
        httpsrv_test::Disconnect(ws_);
        SignIn("");
        services::SetShopLinkHandOverForTesting({});
    }

    // A signed-in user without a remote call: the session and its cached auth data.
    static void SignIn(const std::string& user) {
        // Both values change under AuthDataLock, so a command read on the server sees either both
        // old or both new. An empty user clears both, giving an empty session and null auth data,
        // and FailedBatches relies on that for its not-signed-in error.
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = user.empty() ? "" : "session-of-" + user;
        services::AuthData = user.empty() ? Json() : Json{{"userId", user}};
    }
    // A failed query is recorded as a test failure and gives -1, which no expected count equals.
    static int64_t Count(const std::string& sql, const std::string& id) {
        auto db = dbutil::OpenLocalDB();
        auto conn = (*db)->Acquire();
        auto n = dbutil::QueryInt(*conn, sql, {id});
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return n ? *n : -1;
    }
    static int64_t GoodsRows(const std::string& task_id) {
        return Count("select count(*) from task_result_goods where task_id=?", task_id);
    }
    // The item ids are page*100+i, so Rows(2, 1) gives "101" and "102". NoticesAndCloseTab expects
    // the last of these in its notice.
    static Json Rows(int n, int page) {
        Json rows = Json::array();
        for (int i = 1; i <= n; ++i)
            rows.push_back(
                {{"item_id", std::to_string(page * 100 + i)}, {"title", "商品"}, {"price", 9.5}, {"page", page}});
        return rows;
    }

    // Parsing with exceptions off turns non-JSON into a discarded value instead of throwing, and a
    // timeout gives null. Either way the comparison that follows fails instead of aborting the
    // test.
    Json Reply() {
        auto m = ws_.Receive(kWait);
        EXPECT_TRUE(m) << (m ? "" : m.error().message);
        return m ? Json::parse(*m, nullptr, false) : Json();
    }
    // The wire format is the command name and a colon, followed by the compact JSON payload.
    void Send(const std::string& prefix, const Json& payload) { ASSERT_TRUE(ws_.SendText(prefix + payload.dump())); }

    // Adds the task through the local API as user u1, not over the socket. Gives the new id, or an
    // empty string after recording the failure.
    static std::string AddGoodsTask(const std::string& name, int max_page = 3) {
        Json data = {{"type", 0},
                     {"name", name},
                     {"platform", "taobao"},
                     {"keywords", "茶"},
                     {"search_url", "https://s.taobao.com/search?q=tea"},
                     {"max_page", max_page}};
        auto r = services::LocalApiAddGoodsTask("u1", "goods_task.add", {}, data, false);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->data["id"].get<std::string>() : std::string();
    }
    // A missing task gives null Json, and indexing null gives null, so run_state checks just fail.
    static Json GoodsTask(const std::string& id) {
        auto db = dbutil::OpenLocalDB();
        auto data = services::LocalGoodsTaskGetData(**db, id);
        return data ? *data : Json();
    }

    // db_ is declared before ws_, so the database file exists before the connection and is removed
    // only after it.
    testutil::TempLocalDB db_;
    fakes::WsClient ws_;
    static RunningServer* server_;
};
RunningServer* WsCommands::server_ = nullptr;

// Run-state updates get no reply, so the stored state is polled with WaitUntil. The string "2" is
// stored like the number 2.
TEST_F(WsCommands, RunStatesAreStoredWithoutAnswer) {
    std::string id = AddGoodsTask("运行状态");
    Send("goods_task.run_state.update:", {{"task_id", id}, {"run_state", 1}, {"errmsg", ""}});
    ASSERT_TRUE(WaitUntil([&] { return GoodsTask(id)["run_state"] == 1; }));
    Send("goods_task.run_state.update:", {{"task_id", id}, {"run_state", "2"}, {"errmsg", "页面打不开"}});
    ASSERT_TRUE(WaitUntil([&] { return GoodsTask(id)["run_state"] == 2; }));
    EXPECT_EQ(GoodsTask(id)["errmsg"], "页面打不开");

    // SKU and comment items report for their task.
    for (bool comments : {false, true}) {
        Json data = {{"name", comments ? "评价任务" : "SKU任务"},
                     {"platform", "taobao"},
                     {"item_urls", Json::array({"https://item.taobao.com/item.htm?id=7"})}};
        // The last argument is true for both adds, as for every item task in these tests.
        auto added = comments ? services::LocalApiAddCommentTask("u1", "comment_task.add", {}, data, true)
                              : services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
        ASSERT_TRUE(added) << added.error().message;
        std::string task_id = added->data["id"];
        // An item's id comes from item_url_maps and is sent as sti_id or cti_id. The check reads
        // the task's data, so the item's state reaches it there.
        std::string item_id = added->data["item_url_maps"][0]["id"];
        Send(comments ? "comment_task.run_state.update:" : "sku_task.run_state.update:",
             {{comments ? "cti_id" : "sti_id", item_id}, {"run_state", 3}, {"errmsg", ""}});
        ASSERT_TRUE(WaitUntil([&] {
            auto db = dbutil::OpenLocalDB();
            auto task = comments ? services::LocalCommentTaskGetData(**db, task_id)
                                 : services::LocalSkuTaskGetData(**db, task_id);
            return task && (*task)["run_state"] == 3;
        })) << (comments ? "comment" : "sku");
    }
    // None of these updates was answered.
    httpsrv_test::ExpectQuiet(ws_);
}

// A goods task's or an item's request stays out at the collector until the collector reports its final
// run state, a goods row's until its SKU batch is stored: until then no second request for it is queued.
TEST_F(WsCommands, AFinalRunStateEndsTheRequestOut) {
    // type is the request's extra_type: 0 for a goods task, 3 for an SKU item, 4 for a comment
    // item, and 2 for a goods row below. Ending an SKU item takes run state 2; ending the others
    // takes 3.
    struct Target {
        int64_t type;
        const char* prefix;
        const char* key;
        const char* id;
        int final_state;
    };
    const Target targets[] = {
        {0, "goods_task.run_state.update:", "task_id", "goods-1", 3},
        {3, "sku_task.run_state.update:", "sti_id", "sku-item-1", 2},
        {4, "comment_task.run_state.update:", "cti_id", "review-item-1", 3},
    };
    auto request = [](const Target& t) {
        services::PageRequest r;
        r.extra_type = t.type;
        // Every request uses page 2.
        r.page = 2;  // a goods task's continue: its first page would be a re-run's
        r.value = {{"id", t.id}};
        return r;
    };
    // Queues a request for every target again; gives how many were queued.
    auto queue_again = [&] {
        // Enqueue reports success even when a request that is still out is not queued, so the
        // queue size is the real count. Draining with ExecTaskDropped leaves the queue empty for
        // the next check.
        for (const Target& t : targets) EXPECT_TRUE(services::ExecTaskEnqueue(request(t)));
        size_t queued = services::ExecTaskQueue.Size();
        while (auto r = services::ExecTaskDequeue()) services::ExecTaskDropped(*r);
        return queued;
    };
    // Waits until the collector's commands sent so far have been applied: a bad batch sent after them
    // is answered after them.
    auto applied = [&] {
        // A bare "{" can't parse. Run-state updates get no reply, so the next message is this
        // error.
        ASSERT_TRUE(ws_.SendText("sku_task_result.patch_add:{"));
        EXPECT_EQ(Reply()["cmd"], "error");
    };

    // After this each target has been sent on the current connection and counts as out.
    for (const Target& t : targets) {
        httpsrv_test::SendRequestOut(ws_, request(t));
    }
    // All three are still out, so none is queued again.
    EXPECT_EQ(queue_again(), 0u);
    for (const Target& t : targets) Send(t.prefix, {{t.key, t.id}, {"run_state", 1}, {"errmsg", ""}});
    applied();
    // Run state 1 is not final: all three stay out.
    EXPECT_EQ(queue_again(), 0u);
    for (const Target& t : targets) Send(t.prefix, {{t.key, t.id}, {"run_state", t.final_state}, {"errmsg", ""}});
    applied();
    // After the final states all three can be queued again.
    EXPECT_EQ(queue_again(), 3u);

    // The SKUs of a goods row come in one batch, which ends the row's request, also when it is refused
    // (here: there is no such goods row).
    services::PageRequest row;
    row.extra_type = 2;
    row.value = {{"id", "goods-row-1"}};
    httpsrv_test::SendRequestOut(ws_, row);
    // Queueing the row again succeeds but adds nothing while it is out.
    ASSERT_TRUE(services::ExecTaskEnqueue(row));
    EXPECT_EQ(services::ExecTaskQueue.Size(), 0u);
    // The batch is refused because no goods row has this id, yet the refusal still ends the row's
    // request.
    Send("task_result_goods_sku.patch_add:", {{"trg_id", "goods-row-1"}, {"datas", Rows(1, 1)}, {"item_id", "9"}});
    EXPECT_EQ(Reply()["cmd"], "error");
    ASSERT_TRUE(services::ExecTaskEnqueue(row));
    EXPECT_EQ(services::ExecTaskQueue.Size(), 1u);
    // Empties the process-wide queue so that later tests start with nothing queued.
    while (services::ExecTaskRemove(0)) {
    }
}

TEST_F(WsCommands, PayloadsThatAreNoObjectGetAnErrorReply) {
    std::string id = AddGoodsTask("坏数据");
    // Malformed, empty, array, string, number and truncated payloads are each refused.
    for (std::string payload : {"{not json", "", "[1,2]", "\"text\"", "5", "{\"task_id\":"}) {
        ASSERT_TRUE(ws_.SendText("goods_task.run_state.update:" + payload));
        Json reply = Reply();
        EXPECT_EQ(reply["cmd"], "error") << payload;
        EXPECT_FALSE(reply["value"].get<std::string>().empty()) << payload;
        // The reply holds exactly cmd and value.
        EXPECT_EQ(reply.size(), 2u);
    }
    // null counts as an object without keys: an unknown (empty) task id is no error.
    ASSERT_TRUE(ws_.SendText("goods_task.run_state.update:null"));
    httpsrv_test::ExpectQuiet(ws_);
    // The task's own run state is untouched, still 0 as when it was added.
    EXPECT_EQ(GoodsTask(id)["run_state"], 0);
}

TEST_F(WsCommands, GoodsPagesAnswerPagedownUntilFinished) {
    // The name contains "<", "&" and ">" so the escaping of the notice can be checked.
    std::string id = AddGoodsTask("茶<&>叶", 10);
    Json selectors = {{"list", ".item"}, {"price", "span<b>"}, {"n", 1.5}};
    // Each batch carries tabId 7 and selectors, and the reply echoes both.
    auto batch = [&](int page, int max_page, int rows) {
        Send("task_result_goods.patch_add:", {{"tabId", 7},
                                              {"task_id", id},
                                              {"task_name", "茶<&>叶"},
                                              {"page", page},
                                              {"max_page", max_page},
                                              {"datas", Rows(rows, page)},
                                              {"cookie", "c=1"},
                                              {"userAgent", "UA"},
                                              {"selectors", selectors}});
    };
    // Page 1 of 10 with 2 rows.
    batch(1, 10, 2);
    auto raw = ws_.Receive(kWait);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find('<'), std::string::npos);  // "<", ">" and "&" travel escaped
    Json reply = Json::parse(*raw);
    // The notice counts page/max_page, here 1/10. selectors1 was not sent and comes back as null.
    EXPECT_EQ(reply, (Json{{"cmd", "pagedown"},
                           {"notify", "任务[茶<&>叶]正在执行，已完成1/10页"},
                           {"taskId", id},
                           {"tabId", 7},
                           {"selectors", selectors},
                           {"selectors1", nullptr}}));
    // The rows are already stored when the reply arrives.
    EXPECT_EQ(GoodsRows(id), 2);

    batch(2, 10, 3);
    EXPECT_EQ(Reply()["cmd"], "pagedown");
    // 2 + 3 = 5 rows.
    EXPECT_EQ(GoodsRows(id), 5);

    // page equal to max_page gives "finished", and that reply carries no selectors.
    batch(10, 10, 1);
    EXPECT_EQ(
        Reply(),
        (Json{{"cmd", "finished"}, {"notify", "任务[茶<&>叶]正在执行，已完成10/10页"}, {"taskId", id}, {"tabId", 7}}));
    // 5 + 1 = 6 rows.
    EXPECT_EQ(GoodsRows(id), 6);

    // Page 0 starts a run afresh: the earlier rows are cleared with it.
    batch(0, 10, 2);
    EXPECT_EQ(Reply()["cmd"], "pagedown");
    EXPECT_EQ(GoodsRows(id), 2);
}

TEST_F(WsCommands, FailedBatchesGetTheErrorAndStoreNothing) {
    std::string id = AddGoodsTask("失败");
    // The datas array is cut short, so parsing fails and the error names the parse.
    ASSERT_TRUE(ws_.SendText("task_result_goods.patch_add:{\"task_id\":\"" + id + "\",\"page\":1,\"datas\":[{}"));
    Json reply = Reply();
    EXPECT_EQ(reply["cmd"], "error");
    EXPECT_NE(reply["value"].get<std::string>().find("parse"), std::string::npos) << reply;

    // Signed out from here on, so well-formed batches fail as well.
    SignIn("");
    Send("task_result_goods.patch_add:", {{"task_id", id}, {"page", 1}, {"max_page", 2}, {"datas", Rows(2, 1)}});
    EXPECT_EQ(Reply(), (Json{{"cmd", "error"}, {"value", "没有登录用户信息"}}));
    // closeTab is set, yet only the error comes back.
    Send("sku_task_result.patch_add:", {{"sti_id", "x"}, {"datas", Rows(1, 1)}, {"closeTab", true}});
    EXPECT_EQ(Reply(), (Json{{"cmd", "error"}, {"value", "没有登录用户信息"}}));
    httpsrv_test::ExpectQuiet(ws_);  // no notice and no closeTab after a failure
    // Neither the unparsable batch nor the signed-out ones stored a row.
    EXPECT_EQ(GoodsRows(id), 0);
}

TEST_F(WsCommands, DeeplyNestedBatchesAreRefusedAndServingGoesOn) {
    std::string id = AddGoodsTask("深层", 3);
    // n opening brackets followed by n closing ones: nested(2) is "[[]]".
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string head = "{\"task_id\":\"" + id + "\",\"task_name\":\"深层\",\"page\":1,\"max_page\":3,";
    const std::string row = "{\"item_id\":\"1\"}";
    struct Row {
        const char* what;
        std::string payload;
    };
    // The deep part sits in selectors, in selectors1, inside a row's field, or is a row itself,
    // each at 1e5 or 1e6 levels.
    const Row rows[] = {
        {"selectors 1e5", head + "\"datas\":[" + row + "],\"selectors\":" + nested(100000) + "}"},
        {"selectors 1e6", head + "\"datas\":[" + row + "],\"selectors1\":" + nested(1000000) + "}"},
        {"row 1e5", head + "\"datas\":[{\"item_id\":\"1\",\"sku\":" + nested(100000) + "}]}"},
        {"row 1e6", head + "\"datas\":[" + nested(1000000) + "]}"},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(ws_.SendText("task_result_goods.patch_add:" + r.payload)) << r.what;
        Json reply = Reply();
        EXPECT_EQ(reply["cmd"], "error") << r.what;
        // Searches the whole dump, since the message may sit in any field of the reply.
        EXPECT_NE(reply.dump().find("nested too deeply"), std::string::npos) << r.what << ": " << reply.dump();
    }
    EXPECT_EQ(GoodsRows(id), 0);

    // Selectors nested as deeply as allowed still travel back, and the next batch is stored.
    Json selectors = Json::array();
    // Json::array() has depth 1, and each of the kJsonMaxDepth-2 passes adds a level, so selectors
    // has depth kJsonMaxDepth-1. Inside the payload object the whole payload is exactly at the
    // limit. With a limit of 4, two passes give [[[]]] and the payload has depth 4.
    for (size_t i = 2; i < util::kJsonMaxDepth; ++i) selectors = Json::array({selectors});
    Send("task_result_goods.patch_add:",
         {{"task_id", id}, {"page", 1}, {"max_page", 3}, {"datas", Rows(2, 1)}, {"selectors", selectors}});
    Json reply = Reply();
    EXPECT_EQ(reply["cmd"], "pagedown") << reply.dump().substr(0, 200);
    EXPECT_EQ(reply["selectors"], selectors);
    EXPECT_EQ(GoodsRows(id), 2);
}

TEST_F(WsCommands, NoticesAndCloseTab) {
    // A goods row to collect SKUs for.
    std::string task_id = AddGoodsTask("SKU来源");
    // Page 1 of max_page 1 finishes at once and leaves one goods row.
    Send("task_result_goods.patch_add:", {{"task_id", task_id}, {"page", 1}, {"max_page", 1}, {"datas", Rows(1, 1)}});
    ASSERT_EQ(Reply()["cmd"], "finished");
    auto db = dbutil::OpenLocalDB();
    auto conn = (*db)->Acquire();
    auto rows = dbutil::QueryJson(*conn, "select id from task_result_goods where task_id=?", {task_id});
    ASSERT_TRUE(rows);
    std::string trg_id = (*rows)[0]["id"];

    struct Row {
        Json close_tab;  // null: absent
        bool closes;
    };
    // true, "1" and 1 close the tab; an absent closeTab, false and "no" do not.
    const Row rows_table[] = {{true, true}, {"1", true}, {1, true}, {nullptr, false}, {false, false}, {"no", false}};
    for (const Row& r : rows_table) {
        Json payload = {{"trg_id", trg_id}, {"datas", Rows(2, 1)}, {"item_id", "588"}, {"tabId", 42}};
        if (!r.close_tab.is_null()) payload["closeTab"] = r.close_tab;
        Send("task_result_goods_sku.patch_add:", payload);
        // The notice names the batch's item_id, 588.
        EXPECT_EQ(Reply(), (Json{{"cmd", "notify"}, {"value", "商品[588]SKU采集完毕"}})) << r.close_tab;
        if (r.closes) {
            // The closeTab reply carries the batch's tabId, 42.
            EXPECT_EQ(Reply(), (Json{{"cmd", "closeTab"}, {"value", 42}})) << r.close_tab;
        }
    }
    httpsrv_test::ExpectQuiet(ws_);
    // 6 batches of 2 rows make 12: each batch adds rows.
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where trg_id=?", trg_id), 12);

    // SKU and comment items.
    Json data = {{"name", "条目"},
                 {"platform", "taobao"},
                 {"item_urls", Json::array({"https://item.taobao.com/item.htm?id=9&_qltype_=comment"})}};
    auto sku = services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
    auto comment = services::LocalApiAddCommentTask("u1", "comment_task.add", {}, data, true);
    ASSERT_TRUE(sku && comment);
    std::string sti = sku->data["item_url_maps"][0]["id"];
    std::string cti = comment->data["item_url_maps"][0]["id"];
    // The link repeats _qltype_=comment and carries x=1.
    const std::string link = "https://item.taobao.com/item.htm?id=9&_qltype_=comment&x=1&_qltype_=comment";

    // With no rows, the notice names item_url as sent and adds the api and sti_id.
    Send("sku_task_result.patch_add:", {{"sti_id", sti}, {"datas", Json::array()}, {"item_url", link}, {"tabId", 3}});
    EXPECT_EQ(Reply(), (Json{{"cmd", "notify"},
                             {"value", "[" + link + "]SKU采集完毕"},
                             {"api", "sku_task_result.patch_add"},
                             {"sti_id", sti}}));
    Send("sku_task_result.patch_add:",
         {{"sti_id", sti}, {"datas", Rows(2, 1)}, {"item_url", link}, {"closeTab", true}, {"tabId", 3}});
    // With rows present, the notice names the last row's item_id instead of the link.
    EXPECT_EQ(Reply()["value"], "[102]SKU采集完毕");  // the item id of the last row
    EXPECT_EQ(Reply(), (Json{{"cmd", "closeTab"}, {"value", 3}}));

    Send("comment_task_result.patch_add:", {{"cti_id", cti}, {"datas", Rows(1, 1)}, {"item_url", link}});
    // The comment notice drops both _qltype_=comment parameters and keeps x=1.
    EXPECT_EQ(Reply(), (Json{{"cmd", "notify"},
                             {"value", "[https://item.taobao.com/item.htm?id=9&x=1]开始采集下条评价"},
                             {"api", "comment_task_result.patch_add"},
                             {"cti_id", cti}}));
    httpsrv_test::ExpectQuiet(ws_);
    // Only the batch with rows added any: 2.
    EXPECT_EQ(Count("select count(*) from sku_task_result where sti_id=?", sti), 2);
    EXPECT_EQ(Count("select count(*) from comment_task_result where cti_id=?", cti), 1);
}

TEST_F(WsCommands, ADisconnectWhileABatchIsStoredLosesNoRow) {
    std::string id = AddGoodsTask("断开");
    // 500 rows, so the drop happens while the batch may still be storing.
    Send("task_result_goods.patch_add:", {{"task_id", id}, {"page", 1}, {"max_page", 5}, {"datas", Rows(500, 1)}});
    ws_.Drop();  // the reply then has nowhere to go
    // Every row is stored although the reply has nowhere to go.
    ASSERT_TRUE(WaitUntil([&] { return GoodsRows(id) == 500; }));
    ASSERT_TRUE(WaitUntil(httpsrv_test::SlotEmpty));
    // The server goes on serving the next collector. The batch's task may still be ending: its failed
    // reply is followed by an error reply, which goes to whichever collector is current by then.
    ASSERT_TRUE(ws_.Connect("127.0.0.1", server_->port(), "/wslocal"));
    ASSERT_TRUE(ws_.SendText("ping"));
    auto m = ws_.Receive(kWait);
    ASSERT_TRUE(m) << m.error().message;
    if (*m != "pong") {
        // The error text is the one WsLocalConnWriteMessage gives when no collector is connected.
        EXPECT_EQ(Json::parse(*m), (Json{{"cmd", "error"}, {"value", "浏览器插件服务还未启动或未连接"}}));
        m = ws_.Receive(kWait);
        ASSERT_TRUE(m) << m.error().message;
    }
    EXPECT_EQ(*m, "pong");
}

}  // namespace
