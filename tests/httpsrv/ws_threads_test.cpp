#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/server_support.h"
#include "httpsrv/ws_local.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "services/task_queue.h"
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
    void TearDown() override {
        // The commands read from the test's connections run on after their last reply: they are over
        // before the next test, or the process's end, takes away what they use.
        httpsrv::WaitCollectorSessionsIdle();
        httpsrv::SetCollectorWriteTimeoutForTesting(10000);
    }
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

// The largest value of a "min default max" line of /proc/sys (0 when unreadable).
size_t ProcMax(const char* path) {
    std::ifstream in(path);
    size_t low = 0, mid = 0, high = 0;
    in >> low >> mid >> high;
    return high;
}

TEST_F(WsThreads, AWriteBlockedOnAConnectionIsReleasedWhenItsLoopEnds) {
    httpsrv::SetCollectorWriteTimeoutForTesting(600000);  // only the close can release the writer
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    // The collector reads nothing more, into a small receive buffer. A message larger than all that
    // the two ends can buffer then never goes out whole: its write stays under way until the close.
    int rcvbuf = 64 * 1024;
    ASSERT_EQ(setsockopt(ws.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    socklen_t len = sizeof rcvbuf;
    ASSERT_EQ(getsockopt(ws.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    size_t wmem = ProcMax("/proc/sys/net/ipv4/tcp_wmem");
    ASSERT_GT(wmem, 0u);
    const std::string message(2 * (wmem + static_cast<size_t>(rcvbuf)) + (1 << 20), 'z');

    std::promise<util::Status> result;
    auto written = result.get_future();
    std::thread writer([&] { result.set_value(httpbase::WsLocalConnWriteMessage(1, message)); });
    // Released only once the write is under way: its first bytes have reached the collector's socket.
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] {
        int queued = 0;
        return ioctl(ws.fd(), FIONREAD, &queued) == 0 && queued > 0;
    }));
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The collector goes away: its read loop ends and closes the connection under the writer.
    shutdown(ws.fd(), SHUT_WR);
    bool released = written.wait_for(std::chrono::milliseconds(kWait)) == std::future_status::ready;
    EXPECT_TRUE(released) << "closing the connection did not release the writer";
    if (!released) ws.Drop();  // a reset ends the write, so that the writer can be joined
    auto st = written.get();
    writer.join();
    ASSERT_FALSE(st);
    // The write's own error, not a later writer's "not connected" nor the time limit.
    EXPECT_NE(st.error().message, httpbase::kWsNotConnected);
    EXPECT_EQ(st.error().message.find("timed out"), std::string::npos) << st.error().message;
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

// A signed-in user "u1" with n keyword tasks of max_page pages, for tests that store through the server.
class SignedIn {
  public:
    SignedIn() {
        services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "ordered";
        services::AuthData = util::Json{{"userId", "u1"}};
    }
    ~SignedIn() {
        services::SetShopLinkHandOverForTesting({});
        services::SetZqSession("");
    }
    static std::vector<std::string> AddTasks(int n, int max_page) {
        std::vector<std::string> ids;
        for (int t = 0; t < n; ++t) {
            util::Json data = {{"type", 0},
                               {"name", "顺序" + std::to_string(t)},
                               {"platform", "taobao"},
                               {"keywords", "k"},
                               {"search_url", "https://s.taobao.com/search?q=k"},
                               {"max_page", max_page}};
            auto r = services::LocalApiAddGoodsTask("u1", "goods_task.add", {}, data, false);
            EXPECT_TRUE(r) << r.error().message;
            if (r) ids.push_back(r->data["id"]);
        }
        return ids;
    }

  private:
    testutil::TempLocalDB db_;
};

// The titles of a SKU item's stored rows, in order.
std::vector<std::string> SkuItemTitles(const std::string& item) {
    auto handle = dbutil::OpenLocalDB();
    auto conn = (*handle)->Acquire();
    auto rows = dbutil::QueryJson(*conn, "select title from sku_task_result where sti_id=? order by title", {item});
    std::vector<std::string> out;
    for (const auto& r : rows ? *rows : util::Json::array()) out.push_back(r["title"]);
    return out;
}

std::string GoodsPage(const std::string& task_id, int page, int max_page) {
    util::Json rows = util::Json::array();
    for (int i = 1; i <= 3; ++i) rows.push_back({{"item_id", std::to_string(page * 100 + i)}, {"page", page}});
    util::Json payload = {{"task_id", task_id},   {"task_name", "顺序"}, {"page", page},
                          {"max_page", max_page}, {"tabId", page},       {"datas", rows}};
    return "task_result_goods.patch_add:" + payload.dump();
}

std::string RunState(const std::string& task_id, int state, const std::string& errmsg = "") {
    util::Json payload = {{"task_id", task_id}, {"run_state", state}, {"errmsg", errmsg}};
    return "goods_task.run_state.update:" + payload.dump();
}

// The replies to the batches, in the order they came.
std::vector<util::Json> ReceiveReplies(fakes::WsClient& ws, size_t n) {
    std::vector<util::Json> replies;
    while (replies.size() < n) {
        auto m = ws.Receive(30000);
        EXPECT_TRUE(m) << m.error().message;
        if (!m) break;
        replies.push_back(util::Json::parse(*m));
    }
    return replies;
}

// The collector sends a task's run state 1, its pages and its last run state without waiting in
// between when it has several tabs or requests under way: each connection's commands land in the order
// they were sent.
TEST_F(WsThreads, RunStatesSentBackToBackEndAtTheLastOne) {
    SignedIn user;
    auto tasks = SignedIn::AddTasks(40, 1);
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    for (size_t t = 0; t < tasks.size(); ++t) {
        ASSERT_TRUE(ws.SendText(RunState(tasks[t], 1)));
        // Every other task fails: its error report must not be erased by the "1" before it.
        ASSERT_TRUE(ws.SendText(t % 2 ? RunState(tasks[t], 2, "页面打不开") : RunState(tasks[t], 3)));
    }
    // A batch after them all: its reply comes once every command before it has been applied.
    ASSERT_TRUE(ws.SendText(GoodsPage(tasks[0], 1, 1)));
    auto replies = ReceiveReplies(ws, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["cmd"], "finished");

    auto handle = dbutil::OpenLocalDB();
    auto conn = (*handle)->Acquire();
    for (size_t t = 0; t < tasks.size(); ++t) {
        auto row = dbutil::QueryJson(
            *conn, "select run_state,errmsg,finished_at is not null done from goods_task where id=?", {tasks[t]});
        ASSERT_TRUE(row && row->size() == 1);
        util::Json expected = {{"run_state", t % 2 ? 2 : 3}, {"errmsg", t % 2 ? "页面打不开" : ""}, {"done", 1}};
        EXPECT_EQ((*row)[0], expected) << "task " << t;
    }
    httpsrv_test::Disconnect(ws);
}

TEST_F(WsThreads, PagesSentBackToBackAreAllKeptAndAnsweredInOrder) {
    SignedIn user;
    auto tasks = SignedIn::AddTasks(40, 3);
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    // Page 1 clears the task's earlier rows: were it applied after page 2, page 2's rows would go.
    for (const auto& id : tasks) {
        ASSERT_TRUE(ws.SendText(GoodsPage(id, 1, 3)));
        ASSERT_TRUE(ws.SendText(GoodsPage(id, 2, 3)));
    }
    auto replies = ReceiveReplies(ws, 2 * tasks.size());
    ASSERT_EQ(replies.size(), 2 * tasks.size());
    for (size_t n = 0; n < replies.size(); ++n) {
        EXPECT_EQ(replies[n]["taskId"], tasks[n / 2]) << n;
        EXPECT_EQ(replies[n]["tabId"], 1 + n % 2) << n;
    }
    auto handle = dbutil::OpenLocalDB();
    auto conn = (*handle)->Acquire();
    for (const auto& id : tasks) {
        EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {id}), 6);
        EXPECT_EQ(*dbutil::QueryInt(*conn, "select finished_pages from goods_task where id=?", {id}), 2);
    }
    httpsrv_test::Disconnect(ws);
}

// Commands wait for each other, not the read loop: a ping is answered while a batch waits for the
// database, and a batch read before the collector went away is still stored.
TEST_F(WsThreads, PingsAreAnsweredWhileABatchWaitsAndReadBatchesOutliveTheConnection) {
    SignedIn user;
    auto tasks = SignedIn::AddTasks(1, 3);
    auto handle = dbutil::OpenLocalDB();
    ASSERT_TRUE(handle);
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    {
        // The test holds the writer: the batches wait behind it.
        auto held = (*handle)->Begin();
        ASSERT_TRUE(held) << held.error().message;
        ASSERT_TRUE(ws.SendText(GoodsPage(tasks[0], 1, 3)));
        ASSERT_TRUE(ws.SendText("ping"));
        auto pong = ws.Receive(kWait);
        ASSERT_TRUE(pong) << pong.error().message;
        EXPECT_EQ(*pong, "pong");
        ASSERT_TRUE(held->Commit());
        auto reply = ws.Receive(kWait);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(util::Json::parse(*reply)["cmd"], "pagedown");
    }
    {
        auto held = (*handle)->Begin();
        ASSERT_TRUE(held) << held.error().message;
        ASSERT_TRUE(ws.SendText(GoodsPage(tasks[0], 2, 3)));
        ASSERT_TRUE(ws.SendText("ping"));
        auto pong = ws.Receive(kWait);
        ASSERT_TRUE(pong) << pong.error().message;
        EXPECT_EQ(*pong, "pong");
        // The collector goes away while its page waits.
        httpsrv_test::Disconnect(ws);
        ASSERT_TRUE(held->Commit());
    }
    auto conn = (*handle)->Acquire();
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] {
        return *dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {tasks[0]}) == 6;
    }));
}

// A re-run's request for a SKU item goes out on the collector connection. The collector's page batch
// is read, but waits for the database while the collector goes away: it still takes the re-run's
// replacement, since the end of the connection counts only after the commands read from it.
TEST_F(WsThreads, TheRequestsOfAConnectionEndAfterTheBatchesReadFromIt) {
    SignedIn user;
    util::Json data = {
        {"name", "断开重跑"}, {"platform", "taobao"}, {"item_urls", {"https://item.taobao.com/item.htm?id=5"}}};
    auto added = services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
    ASSERT_TRUE(added) << added.error().message;
    std::string item = added->data["item_url_maps"][0]["id"];
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(item, util::Json::array({{{"title", "old"}}})));
    auto titles = [&] { return SkuItemTitles(item); };
    services::PageRequest request;
    request.extra_type = 3;
    request.value = {{"id", item}};
    request.replace_results = true;

    fakes::WsClient ws;
    ConnectCollector(ws, port());
    httpsrv_test::SendRequestOut(ws, request);

    auto handle = dbutil::OpenLocalDB();
    ASSERT_TRUE(handle);
    {
        auto held = (*handle)->Begin();  // the batch waits behind the test's write
        ASSERT_TRUE(held) << held.error().message;
        util::Json batch = {{"sti_id", item}, {"datas", {{{"title", "new"}}}}};
        ASSERT_TRUE(ws.SendText("sku_task_result.patch_add:" + batch.dump()));
        httpsrv_test::Disconnect(ws);
        ASSERT_TRUE(held->Commit());
    }
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] { return titles() == std::vector<std::string>{"new"}; }))
        << testing::PrintToString(titles());
    // Then the request is out no more: the item takes a new one.
    request.replace_results = false;
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] {
        EXPECT_TRUE(services::ExecTaskEnqueue(request));
        return services::ExecTaskQueue.Size() == 1;
    }));
    while (auto left = services::ExecTaskDequeue()) services::ExecTaskDropped(*left);
}

// A collector that reports it runs nothing ("taskcount-0") is done with the requests it took and
// acknowledged, but only once the commands it sent before the report have been applied: an item whose
// batch waits for the database while the report is read stays out until its rows are stored, so a
// continue can never queue it again. "ping" and "taskcount-N" acknowledge no request. The clock of the
// requests out stands still, so that the acknowledge wait never passes.
TEST_F(WsThreads, ACollectorThatRunsNothingIsDoneWithItsRequestsAfterTheCommandsBeforeIt) {
    SignedIn user;
    const auto frozen = std::chrono::steady_clock::now();
    services::SetRequestClockForTesting([frozen] { return frozen; });
    struct ClockBack {
        ~ClockBack() { services::SetRequestClockForTesting({}); }
    } clock_back;
    util::Json data = {{"name", "空闲"},
                       {"platform", "taobao"},
                       {"item_urls",
                        {"https://item.taobao.com/item.htm?id=1", "https://item.taobao.com/item.htm?id=2",
                         "https://item.taobao.com/item.htm?id=3"}}};
    auto added = services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
    ASSERT_TRUE(added) << added.error().message;
    const std::string a = added->data["item_url_maps"][0]["id"];
    const std::string b = added->data["item_url_maps"][1]["id"];
    const std::string c = added->data["item_url_maps"][2]["id"];
    auto request = [](const std::string& item) {
        services::PageRequest r;
        r.extra_type = 3;
        r.value = {{"id", item}};
        return r;
    };
    // A plain request for the item, as the dispatch worker takes it: whether it was queued.
    auto queued = [&](const std::string& item, const services::StoredCheck& stored = {}) {
        EXPECT_TRUE(services::ExecTaskEnqueue(request(item), stored));
        bool was = services::ExecTaskQueue.Size() == 1;
        while (services::ExecTaskRemove(0)) {
        }
        return was;
    };
    auto rows = [&](const std::string& item) {
        auto handle = dbutil::OpenLocalDB();
        auto conn = (*handle)->Acquire();
        return *dbutil::QueryInt(*conn, "select count(*) from sku_task_result where sti_id=?", {item});
    };

    fakes::WsClient ws;
    ConnectCollector(ws, port());
    auto send = [&](const std::string& prefix, const util::Json& payload) {
        ASSERT_TRUE(ws.SendText(prefix + payload.dump()));
    };
    auto send_out = [&](const std::string& item) { httpsrv_test::SendRequestOut(ws, request(item)); };
    // Waits until the commands sent so far have been applied: a bad batch is answered after them.
    auto applied = [&] {
        ASSERT_TRUE(ws.SendText("sku_task_result.patch_add:{"));
        auto m = ws.Receive(kWait);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(util::Json::parse(*m)["cmd"], "error") << *m;
    };

    // A collector that only answers and counts has said nothing of the request it took.
    send_out(a);
    ASSERT_TRUE(ws.SendText("ping"));
    auto pong = ws.Receive(kWait);
    ASSERT_TRUE(pong) << pong.error().message;
    EXPECT_EQ(*pong, "pong");
    ASSERT_TRUE(ws.SendText("taskcount-1"));
    ASSERT_TRUE(ws.SendText("taskcount-0"));
    applied();
    EXPECT_FALSE(queued(a));

    // A closed tab: the item's run state 1, then the collector runs nothing.
    send("sku_task.run_state.update:", {{"sti_id", a}, {"run_state", 1}});
    applied();
    EXPECT_FALSE(queued(a));
    ASSERT_TRUE(ws.SendText("taskcount-0"));
    applied();
    EXPECT_TRUE(queued(a));

    // Item b's batch waits in the connection's order behind c's, which waits for the database, while
    // the report is read.
    send_out(b);
    send("sku_task.run_state.update:", {{"sti_id", b}, {"run_state", 1}});
    ASSERT_TRUE(ws.SendText("taskcount-1"));
    applied();
    ASSERT_EQ(httpsrv::RunningTaskCount.load(), 1);
    auto handle = dbutil::OpenLocalDB();
    ASSERT_TRUE(handle);
    {
        auto held = (*handle)->Begin();
        ASSERT_TRUE(held) << held.error().message;
        send("sku_task_result.patch_add:", {{"sti_id", c}, {"datas", {{{"title", "c"}}}}});
        send("sku_task_result.patch_add:", {{"sti_id", b}, {"datas", {{{"title", "b"}}}}});
        ASSERT_TRUE(ws.SendText("taskcount-0"));
        ASSERT_TRUE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 0; }));
        EXPECT_FALSE(queued(b));
        EXPECT_FALSE(queued(b, services::PlainRequestStored));
        ASSERT_TRUE(held->Commit());
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ws.Receive(kWait));  // the two batches' notices
    applied();
    EXPECT_EQ(rows(b), 1);
    EXPECT_FALSE(queued(b, services::PlainRequestStored));  // a continue leaves the collected item alone
    EXPECT_TRUE(queued(b));                                 // which is out no more
    httpsrv_test::Disconnect(ws);
}

// A collector's "taskcount-N" is judged as of the moment it was read, however long the commands read
// before it (here a batch that waits for the database, as beside a long delete) keep it from being
// applied, and a "taskcount-0" that came soon after a write stands once the acknowledge wait has passed
// with nothing contradicting it. The clock of the requests out is the test's.
TEST_F(WsThreads, ACollectorsCountIsJudgedAsOfWhenItWasRead) {
    using namespace std::chrono_literals;
    SignedIn user;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> elapsed_ms{0};
    services::SetRequestClockForTesting([&] { return start + std::chrono::milliseconds(elapsed_ms.load()); });
    struct ClockBack {
        ~ClockBack() { services::SetRequestClockForTesting({}); }
    } clock_back;
    auto at = [&](std::chrono::milliseconds t) { elapsed_ms.store(t.count()); };

    util::Json data = {{"name", "读到时"}, {"platform", "taobao"}, {"item_urls", util::Json::array()}};
    for (int i = 1; i <= 4; ++i)
        data["item_urls"].push_back("https://item.taobao.com/item.htm?id=" + std::to_string(i));
    auto added = services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
    ASSERT_TRUE(added) << added.error().message;
    const std::string a = added->data["item_url_maps"][0]["id"];
    const std::string b = added->data["item_url_maps"][1]["id"];
    const std::string c = added->data["item_url_maps"][2]["id"];
    const std::string d = added->data["item_url_maps"][3]["id"];
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(a, util::Json::array({{{"title", "old1"}}, {{"title", "old2"}}})));
    auto request = [](const std::string& item, bool rerun = false) {
        services::PageRequest r;
        r.extra_type = 3;
        r.value = {{"id", item}};
        r.replace_results = rerun;
        return r;
    };
    // A continue for the item: whether it was queued (and then taken off the queue again).
    auto continued = [&](const std::string& item) {
        auto enqueued = services::ExecTaskEnqueue(request(item));
        EXPECT_TRUE(enqueued);
        while (services::ExecTaskRemove(0)) {
        }
        return enqueued && *enqueued == services::Enqueued::kQueued;
    };

    fakes::WsClient ws;
    ConnectCollector(ws, port());
    auto send = [&](const std::string& prefix, const util::Json& payload) {
        ASSERT_TRUE(ws.SendText(prefix + payload.dump()));
    };
    // Sends a count and waits until the server has read it.
    auto count = [&](int n) {
        ASSERT_TRUE(ws.SendText("taskcount-" + std::to_string(n)));
        ASSERT_TRUE(httpsrv_test::WaitUntil([n] { return httpsrv::RunningTaskCount.load() == n; }));
    };
    // Waits until the commands sent so far have been applied: a bad batch is answered after them.
    auto applied = [&] {
        ASSERT_TRUE(ws.SendText("sku_task_result.patch_add:{"));
        auto m = ws.Receive(kWait);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(util::Json::parse(*m)["cmd"], "error") << *m;
    };
    auto handle = dbutil::OpenLocalDB();
    ASSERT_TRUE(handle);
    // Item c's batch is read first and waits for the database; the counts read after it wait behind it
    // until `later`, when the database is let go.
    auto held_while = [&](std::chrono::milliseconds later, const std::function<void()>& read) {
        count(5);
        auto held = (*handle)->Begin();
        ASSERT_TRUE(held) << held.error().message;
        send("sku_task_result.patch_add:", {{"sti_id", c}, {"datas", {{{"title", "c"}}}}});
        read();
        at(later);
        ASSERT_TRUE(held->Commit());
        auto notice = ws.Receive(kWait);  // c's batch
        ASSERT_TRUE(notice) << notice.error().message;
        applied();
    };

    // A "taskcount-0" read before a re-run's request was written, applied 11 s after the write: the
    // request stays out, and its batch replaces the item's rows.
    at(0ms);
    held_while(11500ms, [&] {
        count(0);
        at(500ms);
        httpsrv_test::SendRequestOut(ws, request(a, true));
    });
    EXPECT_FALSE(continued(a));
    send("sku_task_result.patch_add:", {{"sti_id", a}, {"datas", {{{"title", "new"}}}}});
    ASSERT_TRUE(ws.Receive(kWait));
    EXPECT_EQ(SkuItemTitles(a), std::vector<std::string>{"new"});
    send("sku_task.run_state.update:", {{"sti_id", a}, {"run_state", 3}});
    applied();
    EXPECT_TRUE(continued(a));

    // A "taskcount-0" read 1 s after the write, then "taskcount-1" (the collector started the page), both
    // applied 11 s after the write: the request stays out.
    at(20s);
    httpsrv_test::SendRequestOut(ws, request(b));
    held_while(31s, [&] {
        at(21s);
        count(0);
        count(1);
    });
    EXPECT_FALSE(continued(b));

    // A tab closed 3 s after the write, before its page said anything: the "taskcount-0" stands once the
    // acknowledge wait has passed, and a continue at 11 s is queued.
    at(40s);
    httpsrv_test::SendRequestOut(ws, request(d));
    at(43s);
    count(0);
    applied();
    at(49900ms);
    EXPECT_FALSE(continued(d));
    at(51s);
    // The bad batch's error reply is written a moment before that command counts as applied.
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] { return continued(d); }));
    httpsrv_test::Disconnect(ws);
}

// A collector connection that the test feeds: its read loop gets the fed messages in order and ends
// when the test ends the connection (or the slot closes it).
struct FedStream : httpsrv::WsStream {
    std::mutex mu;  // guards incoming and ended
    std::condition_variable cv;
    std::deque<std::string> incoming;
    bool ended = false;
    std::atomic<int> reads{0};  // messages the read loop has taken

    void Feed(std::string message) {
        std::lock_guard lock(mu);
        incoming.push_back(std::move(message));
        cv.notify_all();
    }
    void End() {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
    }
    util::Result<std::string> ReadMessage() override {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ended || !incoming.empty(); });
        if (incoming.empty()) return util::Fail("eof");
        std::string message = std::move(incoming.front());
        incoming.pop_front();
        ++reads;
        return message;
    }
    util::Status WriteMessage(int, std::string_view) override { return {}; }
    void CloseStream() override { End(); }
};

// A handshake on "/wslocal" from the machine itself that hands over a fed connection.
struct FedHandshake : httpsrv::Request {
    explicit FedHandshake(std::shared_ptr<FedStream> s) : stream(std::move(s)) {}
    std::shared_ptr<FedStream> stream;
    std::string method = "GET", target = "/wslocal";
    const std::string& Method() const override { return method; }
    const std::string& Target() const override { return target; }
    std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
    std::string PeerAddress() const override { return "127.0.0.1"; }
    util::Status WriteReply(int, std::string_view, std::string) override { return util::Fail("not upgraded"); }
    util::Result<std::shared_ptr<httpsrv::WsStream>> UpgradeWebsocket() override {
        return std::shared_ptr<httpsrv::WsStream>(stream);
    }
};

bool SlotHolds(const std::shared_ptr<FedStream>& conn) {
    std::lock_guard lock(httpbase::WsLocalConnLock);
    return httpbase::WsLocalConn == conn;
}

// While its queued commands hold more than the bound, a connection is not read; it is read on once
// they have run.
TEST(CollectorQueueBound, AConnectionWaitsWhileItsQueuedCommandsHoldTooMuch) {
    SignedIn user;
    auto tasks = SignedIn::AddTasks(1, 3);
    httpsrv::RunningTaskCount = 0;
    httpsrv::SetCollectorQueueBoundForTesting(4096);
    // The first page's command stays running until the test lets it go.
    std::mutex mu;  // guards entered and released
    std::condition_variable cv;
    bool entered = false, released = false;
    services::SetShopLinkHandOverForTesting([&](auto, auto, auto, auto) {
        std::unique_lock lock(mu);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    auto stream = std::make_shared<FedStream>();
    std::thread loop([&] {
        FedHandshake handshake(stream);
        httpsrv::EchoWebsocketLocal(handshake);
    });
    stream->Feed(GoodsPage(tasks[0], 1, 3));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return entered; }));
    }
    // A page larger than the bound waits behind it; the count after it is not read meanwhile.
    util::Json big =
        util::Json::parse(GoodsPage(tasks[0], 2, 3).substr(std::string("task_result_goods.patch_add:").size()));
    big["padding"] = std::string(8192, 'x');
    stream->Feed("task_result_goods.patch_add:" + big.dump());
    stream->Feed("taskcount-7");
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] { return stream->reads.load() >= 2; }));
    EXPECT_FALSE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 7; }, 300))
        << "the connection was read while its queued commands held more than the bound";
    EXPECT_EQ(stream->reads.load(), 2);

    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 7; }));
    stream->End();
    loop.join();
    auto handle = dbutil::OpenLocalDB();
    auto conn = (*handle)->Acquire();
    EXPECT_TRUE(httpsrv_test::WaitUntil([&] {
        return *dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {tasks[0]}) == 6;
    }));
    httpsrv::SetCollectorQueueBoundForTesting(0);
}

TEST(RunningTaskCount, TheEndOfTheCurrentConnectionResetsItAnOlderOnesDoesNot) {
    auto older = std::make_shared<FedStream>();
    auto current = std::make_shared<FedStream>();
    std::thread older_loop([&] {
        FedHandshake handshake(older);
        httpsrv::EchoWebsocketLocal(handshake);
    });
    older->Feed("taskcount-10");
    EXPECT_TRUE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 10; }));

    // A newer collector takes over and reports its own count.
    std::thread current_loop([&] {
        FedHandshake handshake(current);
        httpsrv::EchoWebsocketLocal(handshake);
    });
    current->Feed("taskcount-7");
    EXPECT_TRUE(httpsrv_test::WaitUntil([] { return httpsrv::RunningTaskCount.load() == 7; }));
    EXPECT_TRUE(SlotHolds(current));

    // The replaced one ends: the current collector's count stands.
    older->End();
    older_loop.join();
    EXPECT_EQ(httpsrv::RunningTaskCount.load(), 7);
    EXPECT_TRUE(SlotHolds(current));

    // The current one ends: nothing is collecting any more.
    current->End();
    current_loop.join();
    EXPECT_EQ(httpsrv::RunningTaskCount.load(), 0);
    EXPECT_TRUE(httpsrv_test::SlotEmpty());
}

}  // namespace
