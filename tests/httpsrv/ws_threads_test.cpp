#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/server_support.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"

namespace {

using httpsrv_test::ConnectCollector;
using httpsrv_test::kWait;
using httpsrv_test::RunningServer;

class WsThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { httpsrv::SetCollectorWriteTimeoutForTesting(10000); }
    static int port() { return server_->port(); }
    static RunningServer* server_;
};
RunningServer* WsThreads::server_ = nullptr;

TEST_F(WsThreads, ConcurrentWritersDeliverWholeMessages) {
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 40; ++i)
            expected.insert(std::to_string(t) + "/" + std::to_string(i) + std::string(2000 + t * 500, 'a' + t));
        writers.emplace_back([t] {
            for (int i = 0; i < 40; ++i) {
                auto msg = std::to_string(t) + "/" + std::to_string(i) + std::string(2000 + t * 500, 'a' + t);
                EXPECT_TRUE(httpbase::WsLocalConnWriteMessage(1, msg));
            }
        });
    }
    // Commands answered on tasks of their own write at the same time.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ws.SendText("ping"));
    std::set<std::string> got;
    int pongs = 0;
    for (size_t n = 0; n < expected.size() + 20; ++n) {
        auto m = ws.Receive(kWait);
        ASSERT_TRUE(m) << m.error().message;
        if (*m == "pong")
            ++pongs;
        else
            got.insert(*m);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(pongs, 20);
    EXPECT_EQ(got, expected);
    httpsrv_test::Disconnect(ws);
}

// Writes 1 MiB messages until one fails (a peer that does not read fills every buffer on the way).
util::Status WriteUntilFailure() {
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 512; ++i) {
        auto st = httpbase::WsLocalConnWriteMessage(1, chunk);
        if (!st) return st;
    }
    return {};
}

TEST_F(WsThreads, AWriteToACollectorThatStoppedReadingGivesUp) {
    httpsrv::SetCollectorWriteTimeoutForTesting(300);
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    // The collector no longer reads anything.
    auto st = WriteUntilFailure();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("timed out"), std::string::npos) << st.error().message;
    // The connection was closed: its loop ends and the slot empties; later writers are not held up.
    EXPECT_TRUE(httpsrv_test::WaitUntil(httpsrv_test::SlotEmpty));
}

TEST_F(WsThreads, AWriteBlockedOnAConnectionIsReleasedWhenItsLoopEnds) {
    httpsrv::SetCollectorWriteTimeoutForTesting(600000);  // only the close can release the writer
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    std::atomic<bool> finished{false};
    util::Status result;
    std::thread writer([&] {
        result = WriteUntilFailure();
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the buffers fill
    // The collector goes away: its read loop ends and closes the connection under the writer.
    shutdown(ws.fd(), SHUT_WR);
    writer.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(httpsrv_test::WaitUntil(httpsrv_test::SlotEmpty));
}

TEST_F(WsThreads, ABurstOfBatchesIsStoredWhole) {
    testutil::TempLocalDB db;
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "burst";
        services::AuthData = util::Json{{"userId", "u1"}};
    }
    std::vector<std::string> tasks;
    for (int t = 0; t < 3; ++t) {
        util::Json data = {{"type", 0},
                           {"name", "并发" + std::to_string(t)},
                           {"platform", "taobao"},
                           {"keywords", "k"},
                           {"search_url", "https://s.taobao.com/search?q=k"},
                           {"max_page", 11}};
        auto r = services::LocalApiAddGoodsTask("u1", "goods_task.add", {}, data, false);
        ASSERT_TRUE(r) << r.error().message;
        tasks.push_back(r->data["id"]);
    }
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    // Pages 2 to 11 of each task, sent without waiting: they are stored at the same time.
    for (int page = 2; page <= 11; ++page) {
        for (const auto& id : tasks) {
            util::Json rows = util::Json::array();
            for (int i = 0; i < 10; ++i) rows.push_back({{"item_id", std::to_string(page * 100 + i)}, {"page", page}});
            util::Json payload = {
                {"task_id", id}, {"task_name", "并发"}, {"page", page}, {"max_page", 11}, {"datas", rows}};
            ASSERT_TRUE(ws.SendText("task_result_goods.patch_add:" + payload.dump()));
        }
    }
    int pagedown = 0, finished = 0;
    for (int n = 0; n < 30; ++n) {
        auto m = ws.Receive(30000);
        ASSERT_TRUE(m) << m.error().message;
        auto reply = util::Json::parse(*m);
        if (reply["cmd"] == "pagedown")
            ++pagedown;
        else if (reply["cmd"] == "finished")
            ++finished;
        else
            ADD_FAILURE() << *m;
    }
    EXPECT_EQ(pagedown, 27);
    EXPECT_EQ(finished, 3);
    auto handle = dbutil::OpenLocalDB();
    auto conn = (*handle)->Acquire();
    for (const auto& id : tasks) {
        EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {id}), 100);
        EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(distinct page) from task_result_goods where task_id=?", {id}),
                  10);
    }
    httpsrv_test::Disconnect(ws);
    services::SetShopLinkHandOverForTesting({});
    services::SetZqSession("");
}

}  // namespace
