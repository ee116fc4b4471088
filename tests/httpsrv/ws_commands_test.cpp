// Collector commands that reach the task and result services, on a real database file.

#include <gtest/gtest.h>

#include "common/dbutil/local_db.h"
#include "httpsrv/server_support.h"
#include "services/comment_task.h"
#include "services/goods_task.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"

namespace {

using httpsrv_test::ConnectCollector;
using httpsrv_test::kWait;
using httpsrv_test::RunningServer;
using httpsrv_test::WaitUntil;
using util::Json;

class WsCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ConnectCollector(ws_, server_->port()); }
    void TearDown() override { httpsrv_test::Disconnect(ws_); }

    Json Reply() {
        auto m = ws_.Receive(kWait);
        EXPECT_TRUE(m) << (m ? "" : m.error().message);
        return m ? Json::parse(*m, nullptr, false) : Json();
    }
    void Send(const std::string& prefix, const Json& payload) { ASSERT_TRUE(ws_.SendText(prefix + payload.dump())); }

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
    static Json GoodsTask(const std::string& id) {
        auto db = dbutil::OpenLocalDB();
        auto data = services::LocalGoodsTaskGetData(**db, id);
        return data ? *data : Json();
    }

    testutil::TempLocalDB db_;
    fakes::WsClient ws_;
    static RunningServer* server_;
};
RunningServer* WsCommands::server_ = nullptr;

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
        auto added = comments ? services::LocalApiAddCommentTask("u1", "comment_task.add", {}, data, true)
                              : services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
        ASSERT_TRUE(added) << added.error().message;
        std::string task_id = added->data["id"];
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
    httpsrv_test::ExpectQuiet(ws_);
}

TEST_F(WsCommands, PayloadsThatAreNoObjectGetAnErrorReply) {
    std::string id = AddGoodsTask("坏数据");
    for (std::string payload : {"{not json", "", "[1,2]", "\"text\"", "5", "{\"task_id\":"}) {
        ASSERT_TRUE(ws_.SendText("goods_task.run_state.update:" + payload));
        Json reply = Reply();
        EXPECT_EQ(reply["cmd"], "error") << payload;
        EXPECT_FALSE(reply["value"].get<std::string>().empty()) << payload;
        EXPECT_EQ(reply.size(), 2u);
    }
    // null counts as an object without keys: an unknown (empty) task id is no error.
    ASSERT_TRUE(ws_.SendText("goods_task.run_state.update:null"));
    httpsrv_test::ExpectQuiet(ws_);
    EXPECT_EQ(GoodsTask(id)["run_state"], 0);
}

}  // namespace
