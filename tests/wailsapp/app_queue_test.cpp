// Page requests: the enqueue's checks in their order, the queue methods, and one dispatch pass with its
// budget, its failed writes and requests of another user.

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "services/goods_result.h"
#include "services/item_result.h"
#include "wailsapp/app_test_support.h"

namespace {

using util::Json;
using wailsapp_test::AppTest;
using wailsapp_test::RecordingConnection;

constexpr char kTaobaoSearch[] = "https://s.taobao.com/search?q=tea&s=0";
constexpr char kJdSearch[] = "https://search.jd.com/Search?keyword=tea";
constexpr char kDouyinShop[] = "https://haohuo.jinritemai.com/ecommerce/trade/detail/index.html?id=1";

Json Task(const std::string& search_url = kTaobaoSearch, const std::string& id = "t1") {
    return {{"id", id}, {"name", "茶"}, {"max_page", 3}, {"search_url", search_url}};
}

// A queued request as the enqueue leaves it, of a task of its own ("t" and the page).
services::PageRequest Queued(int64_t page, std::string user_id) {
    services::PageRequest r;
    r.platform = "taobao";
    r.value = Task(kTaobaoSearch, "t" + std::to_string(page));
    r.page = page;
    r.page_url = kTaobaoSearch;
    r.created_at = util::Clock::now();
    r.user_id = std::move(user_id);
    return r;
}

std::vector<int64_t> QueuedPages() {
    std::vector<int64_t> pages;
    std::lock_guard lock(services::QueueLock);
    for (const auto& r : services::ExecTaskQueue.Data()) pages.push_back(r.page);
    return pages;
}

class EnqueueTest : public AppTest {
  protected:
    Json Enqueue(const Json& task, const std::string& platform, int type, int page, const std::string& link) {
        return Call("ExecSearchTaskEnqueue", {task, platform, type, page, link});
    }
    static Json Failed(const std::string& text) { return {{"errcode", -1}, {"errmsg", text}}; }
    // Success, with what became of the request: "queued", or not queued as "stored" or "on_its_way".
    static Json Ok(const char* what = "queued") { return {{"errcode", 0}, {"data", what}}; }
};

// Queued while the session reads as taken over (user "none"), a request belongs to no one yet: it waits
// while the session still reads "none" (its rows would be stored as the user "none"), and the next
// sign-in sends it instead of dropping it as another user's.
TEST_F(EnqueueTest, ARequestQueuedAfterATakeoverGoesOutAfterTheNextSignIn) {
    wailsapp_test::DrainQueue();
    std::string session = SignIn();
    auto collector = Connect();
    ASSERT_TRUE(remote_->Control("POST", "/__control/takeover", {{"session", session}}));
    ASSERT_TRUE(services::ReloadAuthData(true));
    ASSERT_EQ(services::GetUserId(false).value_or("?"), "none");

    EXPECT_EQ(Enqueue(Task(), "taobao", 0, 1, ""), Ok());
    {
        std::lock_guard lock(services::QueueLock);
        ASSERT_EQ(services::ExecTaskQueue.Data().size(), 1u);
        EXPECT_EQ(services::ExecTaskQueue.Data()[0].user_id, "");
    }
    EXPECT_TRUE(app_->doExecSearchTask());
    EXPECT_TRUE(collector->Requests().empty());
    EXPECT_EQ(services::ExecTaskQueue.Size(), 1u);
    SignIn();
    EXPECT_TRUE(app_->doExecSearchTask());
    auto sent = collector->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["page"], 1);
    EXPECT_EQ(services::ExecTaskQueue.Size(), 0u);
}

TEST_F(EnqueueTest, ChecksComeInOrderAndAFailureQueuesNothing) {
    SignIn();
    // No collector yet: only the checks before the "ping" can pass.
    struct Case {
        Json task;
        std::string platform;
        int type;
        std::string link;
        std::string errmsg;
    };
    const Case cases[] = {
        {Json::object(), "taobao", 0, "", "当前链接采集还未实现。"},
        {Task(""), "taobao", 0, "", "当前链接采集还未实现。"},
        {Task(), "taobao", 0, "http://s.taobao.com/search?q=x", "当前链接采集还未实现。http://s.taobao.com/search?q=x"},
        {Task("https://mobile.yangkeduo.com/goods.html?id=1"), "pdd", 2, "",
         "当前链接采集还未实现。https://mobile.yangkeduo.com/goods.html?id=1"},
        // Douyin has selectors only for the SKU and review requests.
        {Task(), "douyin", 0, kDouyinShop, "当前任务没有设置合适的查询器"},
        {Task(), "douyin", 1, kDouyinShop, "当前任务没有设置合适的查询器"},
        {Task(), "taobao", 5, "", "当前任务没有设置合适的查询器"},
        {Task(), "taobao", 0, "", "浏览器插件服务还未启动或未连接"},
        {Task(), "douyin", 3, kDouyinShop, "浏览器插件服务还未启动或未连接"},
    };
    for (const auto& c : cases) EXPECT_EQ(Enqueue(c.task, c.platform, c.type, 1, c.link), Failed(c.errmsg)) << c.link;
    EXPECT_EQ(services::ExecTaskQueue.Size(), 0u);

    // The selector set cannot be loaded.
    remote_->Script({{"path", "/collect_selectors.all"}, {"json", {{"errcode", 3}, {"errmsg", "版本过低"}}}});
    {
        std::lock_guard lock(services::AuthDataLock);
        services::CollectSelectors = nullptr;
    }
    EXPECT_EQ(Enqueue(Task(), "taobao", 0, 1, ""), Failed("版本过低"));
}

TEST_F(EnqueueTest, TheRequestTakesThePlatformOfItsLinkAndItsSelectors) {
    SignIn();
    auto collector = Connect();
    Json task = Task();
    task["extra"] = {{"nested", Json::array({1, 2})}};
    EXPECT_EQ(Enqueue(task, "taobao", 0, 2, kJdSearch), Ok());
    EXPECT_EQ(collector->Texts(), (std::vector<std::string>{"ping"}));

    auto request = services::ExecTaskDequeue();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->platform, "jd");
    EXPECT_EQ(request->value, task);
    EXPECT_EQ(request->selectors["name"], "jd-0");
    EXPECT_EQ(request->selectors1["name"], "jd-0-1");
    EXPECT_EQ(request->extra_type, 0);
    EXPECT_EQ(request->page, 2);
    EXPECT_EQ(request->page_url, kJdSearch);
    EXPECT_LE(util::Clock::now() - request->created_at, std::chrono::minutes(1));
    EXPECT_EQ(request->user_id, wailsapp_test::kDemoUserId);
    services::ExecTaskDropped(*request);

    // Without a link the task's is used, and the request keeps its empty link.
    EXPECT_EQ(Enqueue(Task(kDouyinShop), "", 4, 0, ""), Ok());
    request = services::ExecTaskDequeue();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->platform, "douyin");
    EXPECT_EQ(request->selectors["name"], "douyin-sku");
    EXPECT_EQ(request->selectors1["name"], "douyin-sku-1");
    EXPECT_EQ(request->page_url, "");
    services::ExecTaskDropped(*request);

    // One set with members is enough.
    remote_->Control("POST", "/__control/selectors", {{"taobao-1", {{"list", ".x"}}}});
    ASSERT_EQ(Call("ReloadAllCollectSelectors")["errcode"], 0);
    EXPECT_EQ(Enqueue(Task("https://shop1.taobao.com/search.htm?q=1"), "", 1, 1, ""), Ok());
    request = services::ExecTaskDequeue();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->selectors, (Json{{"list", ".x"}}));
    EXPECT_EQ(request->selectors1, Json::object());
    services::ExecTaskDropped(*request);
}

TEST_F(EnqueueTest, TheQueueHoldsAtMostAHundred) {
    SignIn();
    auto collector = Connect();
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(Queued(i, "")));
    EXPECT_EQ(Enqueue(Task(kTaobaoSearch, "t99"), "taobao", 0, 99, ""), Ok());
    EXPECT_EQ(Enqueue(Task(kTaobaoSearch, "t100"), "taobao", 0, 100, ""), Failed("队列中的任务过多，过会儿重试"));
    EXPECT_EQ(services::ExecTaskQueue.Size(), 100u);
    // The refused one was pinged all the same.
    EXPECT_EQ(collector->Texts().size(), 2u);
}

TEST_F(EnqueueTest, QueueMethods) {
    httpsrv::RunningTaskCount = 4;
    EXPECT_EQ(Call("ExecSearchTaskQueueDatas"), (Json{{"errcode", 0}, {"data", nullptr}}));
    EXPECT_EQ(Call("ExecTaskQueueSum"), (Json{{"errcode", 0}, {"data", nullptr}, {"pageCount", 4}}));

    SignIn();
    Connect();
    ASSERT_EQ(Enqueue(Task(), "taobao", 0, 1, ""), Ok());
    ASSERT_EQ(Enqueue(Task(kTaobaoSearch, "t2"), "taobao", 0, 2, kJdSearch), Ok());
    Json datas = Call("ExecSearchTaskQueueDatas");
    ASSERT_EQ(datas["data"].size(), 2u);
    EXPECT_EQ(datas["data"][0]["page_url"], kTaobaoSearch);  // the task's link stands in for the empty one
    EXPECT_EQ(datas["data"][1]["platform"], "jd");
    Json sum = Call("ExecTaskQueueSum");
    EXPECT_EQ(sum["pageCount"], 4);
    EXPECT_EQ(sum["data"].size(), 2u);

    EXPECT_EQ(Call("ExecSearchTaskQueueRemove", {5}), (Json{{"errcode", 0}}));
    EXPECT_EQ(Call("ExecSearchTaskQueueRemove", {-1}), (Json{{"errcode", 0}}));
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(Call("ExecSearchTaskQueueRemove", {0}), (Json{{"errcode", 0}}));
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{2}));
}

// A re-run's requests delete nothing as they are queued: each carries its ask to the dispatch worker, and
// only an item whose request went out has its rows replaced, by the next batch that comes for it.
TEST_F(EnqueueTest, AReRunReplacesTheRowsOnlyOfTheItemsItsRequestsReachedTheCollectorFor) {
    SignIn();
    struct Kind {
        int type;
        std::string api;
        const char* count_sql;  // the rows of one item
        util::Status (*store)(const std::string& item_id);
    };
    const Kind kinds[] = {
        {3, "sku_task", "select count(*) from sku_task_result where sti_id=?",
         [](const std::string& id) -> util::Status {
             auto st = services::LocalSkuTaskResultPatchAdd(id, Json::array({{{"item_id", "1"}}}));
             return st ? util::Status{} : std::unexpected(st.error());
         }},
        {4, "comment_task", "select count(*) from comment_task_result where cti_id=?",
         [](const std::string& id) {
             return services::LocalCommentTaskResultPatchAdd(id, Json::array({{{"content", "x"}}}));
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.api);
        wailsapp_test::DrainQueue();
        wailsapp_test::ClearSlot();
        const Json links = {"https://item.taobao.com/item.htm?id=1", "https://item.taobao.com/item.htm?id=2",
                            "https://item.taobao.com/item.htm?id=3"};
        Json added = Call("LocalApiAdd", {kind.api + ".add",
                                          {"name", "platform", "item_urls"},
                                          {{"name", kind.api}, {"platform", "taobao"}, {"item_urls", links}},
                                          true});
        ASSERT_EQ(added["errcode"], 0) << added.dump();
        const std::string task_id = added["data"]["id"];
        const Json items = added["data"]["item_url_maps"];
        ASSERT_EQ(items.size(), 3u);
        for (const auto& item : items) ASSERT_TRUE(kind.store(item["id"]));
        // The number of rows of each item.
        auto rows = [&] {
            auto db = dbutil::OpenLocalDB();
            auto conn = (*db)->Acquire();
            std::vector<int64_t> counts;
            for (const auto& item : items)
                counts.push_back(dbutil::QueryInt(*conn, kind.count_sql, {item["id"].get<std::string>()}).value_or(-1));
            return counts;
        };
        using Counts = std::vector<int64_t>;
        auto request = [&](size_t i, bool clear) {
            Json task = {{"id", items[i]["id"]}, {"task_id", task_id}, {"search_url", links[i]}};
            if (clear) task["clear_results"] = true;
            return task;
        };

        // Refused requests: no collector, then a full queue.
        EXPECT_EQ(Enqueue(request(0, true), "taobao", kind.type, 0, ""), Failed("浏览器插件服务还未启动或未连接"));
        auto collector = Connect();
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(Queued(i, "")));
        EXPECT_EQ(Enqueue(request(0, true), "taobao", kind.type, 0, ""), Failed("队列中的任务过多，过会儿重试"));
        wailsapp_test::DrainQueue();
        EXPECT_EQ(rows(), (Counts{1, 1, 1}));

        // Queued: nothing goes yet.
        for (size_t i = 0; i < 3; ++i) ASSERT_EQ(Enqueue(request(i, true), "taobao", kind.type, 0, ""), Ok());
        EXPECT_EQ(rows(), (Counts{1, 1, 1}));
        {
            std::lock_guard lock(services::QueueLock);
            for (const auto& queued : services::ExecTaskQueue.Data()) EXPECT_TRUE(queued.replace_results);
        }
        // The third leaves the queue, the second is dropped as another user's, the first goes out.
        EXPECT_EQ(Call("ExecSearchTaskQueueRemove", {2}), (Json{{"errcode", 0}}));
        {
            std::lock_guard lock(services::QueueLock);
            auto* second = services::ExecTaskQueue.Find(
                [&](const services::PageRequest& r) { return r.value["id"] == items[1]["id"]; });
            ASSERT_TRUE(second);
            second->user_id = "another-user";
        }
        ASSERT_TRUE(app_->doExecSearchTask());
        auto sent = collector->Requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["value"], request(0, false));  // the ask stays in the program

        for (const auto& item : items) ASSERT_TRUE(kind.store(item["id"]));
        EXPECT_EQ(rows(), (Counts{1, 2, 2}));
        for (const auto& item : items) ASSERT_TRUE(kind.store(item["id"]));
        EXPECT_EQ(rows(), (Counts{2, 3, 3}));

        // A request whose write fails asks for nothing until it goes out.
        ASSERT_EQ(Enqueue(request(2, true), "taobao", kind.type, 0, ""), Ok());
        collector->SetFailing(true);
        EXPECT_FALSE(app_->doExecSearchTask());
        ASSERT_TRUE(kind.store(items[2]["id"]));
        EXPECT_EQ(rows(), (Counts{2, 3, 4}));
        collector->SetFailing(false);
        ASSERT_TRUE(app_->doExecSearchTask());
        EXPECT_EQ(services::ExecTaskQueue.Size(), 0u);
        ASSERT_TRUE(kind.store(items[2]["id"]));
        EXPECT_EQ(rows(), (Counts{2, 3, 1}));
    }
}

// A first run or a continue never collects again what is stored, whatever the page that asks believes
// (a dialog loaded before the collector stored the rows): an item with rows, a goods row with SKU rows
// and a goods task's page up to its finished pages (its first page included) are not queued, and the
// enqueue answers success, saying whether the rows or a request on its way kept it from queueing.
TEST_F(EnqueueTest, APlainRequestNeverCollectsAgainWhatIsStored) {
    SignIn();
    auto collector = Connect();
    const Json links = {"https://item.taobao.com/item.htm?id=1", "https://item.taobao.com/item.htm?id=2",
                        "https://item.taobao.com/item.htm?id=3", "https://item.taobao.com/item.htm?id=4"};
    // The ids of the queued requests' task objects, in queue order.
    auto queued_ids = [] {
        std::vector<std::string> ids;
        std::lock_guard lock(services::QueueLock);
        for (const auto& r : services::ExecTaskQueue.Data()) ids.push_back(r.value["id"]);
        return ids;
    };
    using Ids = std::vector<std::string>;

    struct ItemKind {
        int type;
        std::string api;
        util::Status (*store)(const std::string& item_id);
    };
    const ItemKind kinds[] = {
        {3, "sku_task",
         [](const std::string& id) -> util::Status {
             auto st = services::LocalSkuTaskResultPatchAdd(id, Json::array({{{"item_id", "1"}}}));
             return st ? util::Status{} : std::unexpected(st.error());
         }},
        {4, "comment_task",
         [](const std::string& id) {
             return services::LocalCommentTaskResultPatchAdd(id, Json::array({{{"content", "x"}}}));
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.api);
        wailsapp_test::DrainQueue();
        Json added = Call("LocalApiAdd", {kind.api + ".add",
                                          {"name", "platform", "item_urls"},
                                          {{"name", kind.api}, {"platform", "taobao"}, {"item_urls", links}},
                                          true});
        ASSERT_EQ(added["errcode"], 0) << added.dump();
        const Json items = added["data"]["item_url_maps"];
        ASSERT_EQ(items.size(), 4u);
        // The collector stored three of the four links after the dialog loaded; its "执行任务" asks for all.
        for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(kind.store(items[i]["id"]));
        for (int press = 0; press < 2; ++press) {
            for (size_t i = 0; i < 4; ++i) {
                Json task = {{"id", items[i]["id"]}, {"task_id", added["data"]["id"]}, {"search_url", links[i]}};
                EXPECT_EQ(Enqueue(task, "taobao", kind.type, 0, ""), Ok(i < 3        ? "stored"
                                                                        : press == 0 ? "queued"
                                                                                     : "on_its_way"));
            }
        }
        EXPECT_EQ(queued_ids(), (Ids{items[3]["id"]}));
    }

    // A goods task with pages 1 and 2 stored: "执行任务" (page 1) from a dialog loaded before the first page
    // was stored, and a continue for page 2, are not queued; page 3 is, once.
    wailsapp_test::DrainQueue();
    Json goods =
        Call("LocalApiAdd",
             {"goods_task.add",
              {"type", "name", "platform", "search_url", "max_page"},
              {{"type", 0}, {"name", "茶"}, {"platform", "taobao"}, {"search_url", kTaobaoSearch}, {"max_page", 5}},
              true});
    ASSERT_EQ(goods["errcode"], 0) << goods.dump();
    const std::string task_id = goods["data"]["id"];
    for (int page = 1; page <= 2; ++page) {
        Json rows = {{{"item_id", std::to_string(page)}, {"page", page}}};
        ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task_id, rows, page == 1, "", ""));
    }
    Json task = Task(kTaobaoSearch, task_id);
    EXPECT_EQ(Enqueue(task, "taobao", 0, 1, ""), Ok("stored"));
    EXPECT_EQ(Enqueue(task, "taobao", 0, 2, ""), Ok("stored"));
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{}));
    EXPECT_EQ(Enqueue(task, "taobao", 0, 3, ""), Ok());
    EXPECT_EQ(Enqueue(task, "taobao", 0, 3, ""), Ok("on_its_way"));
    EXPECT_EQ(Enqueue(task, "taobao", 0, 1, ""), Ok("on_its_way"));
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{3}));
    // "重新执行任务" (page 0) is the re-run: it takes the waiting request's place.
    EXPECT_EQ(Enqueue(task, "taobao", 0, 0, ""), Ok());
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{0}));

    // The SKUs of goods rows: a row with SKU rows is not queued, one without is, once.
    wailsapp_test::DrainQueue();
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    auto rows = dbutil::QueryJson(*conn, "select id from task_result_goods where task_id=? order by page", {task_id});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    const std::string with_skus = (*rows)[0]["id"], without = (*rows)[1]["id"];
    ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(with_skus, Json::array({{{"sku_id", "s1"}}})));
    const std::pair<std::string, const char*> presses[] = {
        {with_skus, "stored"}, {without, "queued"}, {with_skus, "stored"}, {without, "on_its_way"}};
    for (const auto& [row, answer] : presses) {
        Json sku_task = {{"id", row}, {"task_id", task_id}, {"search_url", "https://item.taobao.com/item.htm?id=1"}};
        EXPECT_EQ(Enqueue(sku_task, "taobao", 2, 0, ""), Ok(answer));
    }
    EXPECT_EQ(queued_ids(), (Ids{without}));
}

// Deleting a task takes its requests still waiting off the queue: they would only open pages whose rows
// can no longer be stored.
TEST_F(EnqueueTest, DeletingATaskTakesItsWaitingRequestsOffTheQueue) {
    auto request = [](int64_t type, const std::string& id, const std::string& task_id) {
        services::PageRequest r = Queued(0, "");
        r.extra_type = type;
        r.value = {{"id", id}, {"task_id", task_id}};
        return r;
    };
    // The queue's entries as "type:id".
    auto waiting = [] {
        std::vector<std::string> out;
        std::lock_guard lock(services::QueueLock);
        for (const auto& r : services::ExecTaskQueue.Data())
            out.push_back(std::to_string(r.extra_type) + ":" + r.value["id"].get<std::string>());
        return out;
    };
    using Entries = std::vector<std::string>;
    struct Case {
        const char* api;
        const char* id;
        bool signed_in;
        Entries left;
    };
    const Case cases[] = {
        {"goods_task.del", "g1", true, {"1:g2", "3:i1", "4:i2", "0:other"}},
        {"goods_task.del", "g2", true, {"0:g1", "2:r1", "3:i1", "4:i2", "0:other"}},
        {"sku_task.del", "s1", true, {"0:g1", "2:r1", "1:g2", "4:i2", "0:other"}},
        {"comment_task.del", "c1", true, {"0:g1", "2:r1", "1:g2", "3:i1", "0:other"}},
        // Nothing deleted, nothing taken off.
        {"goods_task.get", "g1", true, {"0:g1", "2:r1", "1:g2", "3:i1", "4:i2", "0:other"}},
        {"sku_task.del", "s1", false, {"0:g1", "2:r1", "1:g2", "3:i1", "4:i2", "0:other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " " + c.id);
        wailsapp_test::DrainQueue();
        if (c.signed_in) {
            SignIn();
        } else {
            services::SetZqSession("");
        }
        ASSERT_TRUE(services::ExecTaskEnqueue(request(0, "g1", "")));
        ASSERT_TRUE(services::ExecTaskEnqueue(request(2, "r1", "g1")));  // the SKUs of one of its goods rows
        ASSERT_TRUE(services::ExecTaskEnqueue(request(1, "g2", "")));    // a shop task
        ASSERT_TRUE(services::ExecTaskEnqueue(request(3, "i1", "s1")));
        ASSERT_TRUE(services::ExecTaskEnqueue(request(4, "i2", "c1")));
        ASSERT_TRUE(services::ExecTaskEnqueue(request(0, "other", "")));
        Json reply = Call("LocalApiDel", {c.api, c.id});
        EXPECT_EQ(reply["errcode"], c.signed_in ? 0 : -1) << reply.dump();
        EXPECT_EQ(waiting(), c.left);
    }
}

// An edit gives every link of a SKU or review task a new item: the old items' waiting requests leave
// the queue with them (their batches could no longer be stored); other tasks' stay.
TEST_F(EnqueueTest, EditingATaskTakesItsOldItemsWaitingRequestsOffTheQueue) {
    SignIn();
    auto collector = Connect();
    for (const std::string api : {"sku_task", "comment_task"}) {
        SCOPED_TRACE(api);
        wailsapp_test::DrainQueue();
        const int type = api == "sku_task" ? 3 : 4;
        auto add = [&](const std::string& name, const Json& links) {
            Json added = Call("LocalApiAdd", {api + ".add",
                                              {"name", "platform", "item_urls"},
                                              {{"name", name}, {"platform", "taobao"}, {"item_urls", links}},
                                              true});
            EXPECT_EQ(added["errcode"], 0) << added.dump();
            return added["data"];
        };
        auto queue_all = [&](const Json& task) {
            for (const auto& item : task["item_url_maps"]) {
                Json value = {{"id", item["id"]}, {"task_id", task["id"]}, {"search_url", item["url"]}};
                ASSERT_EQ(Enqueue(value, "taobao", type, 0, ""), Ok());
            }
        };
        Json edited =
            add(api + "-edited", {"https://item.taobao.com/item.htm?id=1", "https://item.taobao.com/item.htm?id=2"});
        Json other = add(api + "-other", {"https://item.taobao.com/item.htm?id=3"});
        queue_all(edited);
        queue_all(other);
        ASSERT_EQ(services::ExecTaskQueue.Size(), 3u);
        Json set = Call("LocalApiSet", {api + ".set",
                                        edited["id"],
                                        {"name", "platform", "item_urls"},
                                        {{"name", api + "-edited"},
                                         {"platform", "taobao"},
                                         {"item_urls", {"https://item.taobao.com/item.htm?id=1"}}},
                                        true});
        ASSERT_EQ(set["errcode"], 0) << set.dump();
        std::lock_guard lock(services::QueueLock);
        auto left = services::ExecTaskQueue.Data();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].value["id"], other["item_url_maps"][0]["id"]);
    }
}

// Requests go out only while someone is signed in: the tests below sign in first.
class Dispatch : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        SignIn();
    }
};

TEST_F(Dispatch, ThePassSendsWhatTheCollectorHasRoomFor) {
    struct Case {
        int64_t running;
        size_t sent;
    };
    // Capacity is 10 less the collector's running tasks; no reported count gives more than 10.
    const Case cases[] = {{0, 10}, {7, 3}, {9, 1}, {10, 0}, {12, 0}, {-2, 10}};
    for (const auto& c : cases) {
        wailsapp_test::DrainQueue();
        auto collector = Connect();
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(Queued(i, "")));
        httpsrv::RunningTaskCount = c.running;
        EXPECT_TRUE(app_->doExecSearchTask());
        auto sent = collector->Requests();
        ASSERT_EQ(sent.size(), c.sent) << "running " << c.running;
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["page"], static_cast<int64_t>(i));
        EXPECT_EQ(services::ExecTaskQueue.Size(), 12u - c.sent);
    }
}

TEST_F(Dispatch, ARequestGoesOutAsTheCollectorReadsIt) {
    auto collector = Connect();
    auto request = Queued(3, "");
    request.value = {{"id", "t1"}, {"name", "<b>&"}};
    request.selectors = {{"list", ".item"}};
    Json expected = services::ToJson(request);
    ASSERT_TRUE(services::ExecTaskEnqueue(request));
    ASSERT_TRUE(app_->doExecSearchTask());
    auto texts = collector->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Json::parse(texts[0]), expected);
    EXPECT_EQ(texts[0].find('<'), std::string::npos);  // written as \u003c like every reply to the collector
}

TEST_F(Dispatch, AFailedWriteKeepsTheRequestAtTheHead) {
    auto collector = Connect();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(Queued(i, "")));
    collector->SetFailing(true);
    auto st = app_->doExecSearchTask();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write: broken pipe");
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{1, 2, 3}));

    collector->SetFailing(false);
    ASSERT_TRUE(app_->doExecSearchTask());
    auto sent = collector->Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["page"], 1);  // sent once, first
    EXPECT_EQ(services::ExecTaskQueue.Size(), 0u);
}

TEST_F(Dispatch, NothingIsTakenWhileNoCollectorIsConnected) {
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(Queued(i, "")));
    EXPECT_TRUE(app_->doExecSearchTask());
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{1, 2}));
}

TEST_F(Dispatch, RequestsOfAnotherUserAreDropped) {
    auto collector = Connect();
    ASSERT_TRUE(services::ExecTaskEnqueue(Queued(1, "another-user")));
    ASSERT_TRUE(services::ExecTaskEnqueue(Queued(2, wailsapp_test::kDemoUserId)));
    ASSERT_TRUE(services::ExecTaskEnqueue(Queued(3, "another-user")));
    httpsrv::RunningTaskCount = 9;  // room for one: the dropped ones do not use it up
    ASSERT_TRUE(app_->doExecSearchTask());
    auto sent = collector->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["page"], 2);
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{3}));

    // While the signed-in user cannot be told, a request waits rather than being dropped.
    wailsapp_test::DrainQueue();
    ASSERT_TRUE(services::ExecTaskEnqueue(Queued(4, wailsapp_test::kDemoUserId)));
    {
        std::lock_guard lock(services::AuthDataLock);
        services::AuthData = Json::object();
    }
    remote_->Script({{"path", "/local/auth.get"}, {"json", {{"errcode", 7}, {"errmsg", "服务维护中"}}}});
    auto st = app_->doExecSearchTask();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "服务维护中");
    EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{4}));
    ASSERT_TRUE(app_->doExecSearchTask());  // the next lookup succeeds
    EXPECT_EQ(collector->Requests().back()["page"], 4);
}

}  // namespace
