#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/local_db.h"
#include "fakes/platform_server.h"
#include "services/shop_link_task.h"

namespace {

namespace fs = std::filesystem;
using fakes::PlatformReply;
using fakes::PlatformRequest;
using fakes::PlatformServer;
using services::ShopLinkMap;
using services::ShopLinkSettings;
using services::ShopLinkTasks;

const std::vector<std::string> kHostNames = {"*.taobao.com", "*.simba.taobao.com", "*.tmall.com"};

// How long a test waits for something that takes milliseconds when all is well.
constexpr auto kBound = std::chrono::seconds(60);

size_t ThreadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Runs `work` on a thread of its own and waits for it a bounded time. A run that does not end fails the
// test and ends the program: its thread cannot be left behind safely.
void Within(const char* what, const std::function<void()>& work) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << kBound.count() << " s";
        std::abort();
    }
    runner.join();
}

struct Row {
    std::string shop_id, shop_url, errmsg;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.shop_id << ", " << r.shop_url << ", " << r.errmsg << "}";
}

// A goods table in a fresh database file and a platform that answers by path:
//   /shop/<id>  -> a location to that Taobao shop       /tmall/<name> -> a url-hash of that Tmall shop
//   /plain      -> a page without a shop                 /hang         -> never answers
class ShopLinkTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("shoplink_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        dbutil::SetLocalDBPathForTesting((dir_ / "quillane.db").string());
        ASSERT_TRUE(dbutil::InitLocalDB());
        auto db = dbutil::OpenLocalDB();
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
    }
    void TearDown() override {
        platform_.Release();
        db_.reset();
        dbutil::SetLocalDBPathForTesting("");
        fs::remove_all(dir_);
    }

    static PlatformReply Answer(const PlatformRequest& r) {
        const std::string& t = r.target;
        if (t.starts_with("/shop/"))
            return {200, {{"Location", "https://shop" + t.substr(6) + ".taobao.com/"}}, "", false};
        if (t.starts_with("/tmall/"))
            return {200, {{"url-hash", "https://" + t.substr(7) + ".tmall.com/shop/x.htm"}}, "", false};
        if (t == "/hang") return {200, {}, "", true};
        return {};
    }

    // Counts each request as it comes in and wakes WaitForRequests.
    PlatformReply Handle(const PlatformRequest& r) {
        {
            std::lock_guard guard(arrived_lock_);
            ++arrived_;
            ++arrived_at_[r.target];
        }
        arrived_changed_.notify_all();
        return Answer(r);
    }

    // Waits (bounded) until `count` requests in all, or to `target` when one is given, have come in.
    bool WaitForRequests(size_t count, const std::string& target = "") {
        std::unique_lock guard(arrived_lock_);
        return arrived_changed_.wait_for(guard, kBound, [&] {
            return (target.empty() ? arrived_ : arrived_at_[target]) >= count;
        });
    }

    ShopLinkSettings Settings(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
        ShopLinkSettings s;
        s.transport.connect_to = platform_.ConnectTo();
        s.transport.ca_pem = platform_.CertificatePem();
        s.wait_before_pass = [wait](int) { return wait; };
        return s;
    }

    void Insert(const std::string& id, const std::string& shop_url) {
        ASSERT_TRUE(
            db_->Exec("insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,shop_id,"
                      "shop_url,errmsg) values(?,'taobao','','','','','','',?,'')",
                      {id, shop_url}));
    }

    Row Get(const std::string& id) {
        auto conn = db_->Acquire();
        EXPECT_TRUE(conn);
        auto st = conn->Prepare("select shop_id, shop_url, errmsg from task_result_goods where id=?");
        EXPECT_TRUE(st);
        st->BindText(1, id);
        auto has = st->Step();
        EXPECT_TRUE(has && *has) << id;
        return {st->Text(0), st->Text(1), st->Text(2)};
    }

    size_t RequestsTo(const std::string& target) const {
        size_t n = 0;
        for (const auto& r : platform_.Requests()) n += r.target == target;
        return n;
    }

    fs::path dir_;
    std::shared_ptr<dbutil::Database> db_;
    std::mutex arrived_lock_;  // guards arrived_ and arrived_at_
    std::condition_variable arrived_changed_;
    size_t arrived_ = 0;
    std::map<std::string, size_t> arrived_at_;
    PlatformServer platform_{kHostNames, [this](const PlatformRequest& r) { return Handle(r); }};
};

TEST_F(ShopLinkTaskTest, ThreePassesWriteEachRowsOutcome) {
    const std::map<std::string, std::string> links = {
        {"taobao", "https://click.simba.taobao.com/shop/123"},
        {"http", "http://click.simba.taobao.com/shop/77"},
        {"tmall", "https://store.taobao.com/tmall/abc"},
        {"plain", "https://click.simba.taobao.com/plain"},
        {"bad", "https://click.simba.taobao.com/a b"},
        {"own", "https://shop5.taobao.com/"},
        {"empty", ""},
    };
    for (const auto& [id, link] : links) Insert(id, link);

    ShopLinkTasks tasks(Settings());
    ASSERT_TRUE(tasks.Start(db_, ShopLinkMap(links.begin(), links.end()), "c=1", "UA"));
    Within("WaitIdle", [&] { tasks.WaitIdle(); });
    EXPECT_EQ(tasks.Running(), 0u);

    EXPECT_EQ(Get("taobao"), (Row{"123", "https://shop123.taobao.com", ""}));
    EXPECT_EQ(Get("http"), (Row{"77", "https://shop77.taobao.com", ""}));
    EXPECT_EQ(Get("tmall"), (Row{"abc", "https://abc.tmall.com", ""}));
    EXPECT_EQ(Get("plain"), (Row{"", "https://click.simba.taobao.com/plain", ""}));
    Row bad = Get("bad");
    EXPECT_EQ(bad.shop_url, "https://click.simba.taobao.com/a b");
    EXPECT_TRUE(bad.errmsg.starts_with("invalid link")) << bad.errmsg;
    EXPECT_EQ(Get("own"), (Row{"", "https://shop5.taobao.com/", ""}));
    EXPECT_EQ(Get("empty"), (Row{"", "", ""}));

    // Every redirect link is asked once per pass, with the links as they were stored.
    for (const char* target : {"/shop/123", "/shop/77", "/tmall/abc", "/plain"}) {
        EXPECT_EQ(RequestsTo(target), 3u) << target;
    }
    EXPECT_EQ(platform_.Requests().size(), 12u);
}

TEST_F(ShopLinkTaskTest, BatchWithoutRedirectLinksSendsNothing) {
    Insert("a", "https://shop1.taobao.com/");
    Insert("b", "");
    ShopLinkTasks tasks(Settings());
    ASSERT_TRUE(tasks.Start(db_, {{"a", "https://shop1.taobao.com/"}, {"b", ""}}, "c", "UA"));
    ASSERT_TRUE(tasks.Start(db_, {}, "c", "UA"));
    Within("WaitIdle", [&] { tasks.WaitIdle(); });
    EXPECT_TRUE(platform_.Requests().empty());
    EXPECT_EQ(Get("a"), (Row{"", "https://shop1.taobao.com/", ""}));
    EXPECT_EQ(Get("b"), (Row{"", "", ""}));
}

// With one worker the passes of several batches take turns in the order they fall due: a batch's next
// pass waits behind the first passes of the batches queued meanwhile, and no batch waits for another
// batch's three passes. Each pass requests its batch's links one after another.
TEST_F(ShopLinkTaskTest, BatchesTakeTurnsPassByPass) {
    const std::vector<std::string> names = {"a", "b", "c"};
    std::map<std::string, ShopLinkMap> batches;
    for (size_t b = 0; b < names.size(); ++b) {
        for (int i = 0; i < 2; ++i) {
            std::string id = names[b] + std::to_string(i);
            std::string link = "https://click.simba.taobao.com/shop/" + std::to_string(b * 10 + i);
            Insert(id, link);
            batches[names[b]][id] = link;
        }
    }
    ShopLinkSettings one = Settings();
    one.workers = 1;
    ShopLinkTasks tasks(one);

    // Batch a's first request is held until b and c are queued behind it.
    platform_.Hold();
    ASSERT_TRUE(tasks.Start(db_, batches["a"], "c", "UA"));
    ASSERT_TRUE(WaitForRequests(1));
    ASSERT_TRUE(tasks.Start(db_, batches["b"], "c", "UA"));
    ASSERT_TRUE(tasks.Start(db_, batches["c"], "c", "UA"));
    platform_.Release();
    Within("WaitIdle", [&] { tasks.WaitIdle(); });

    std::vector<std::string> expected;
    for (int pass = 0; pass < 3; ++pass) {
        for (const char* shops : {"/shop/0", "/shop/1", "/shop/10", "/shop/11", "/shop/20", "/shop/21"}) {
            expected.push_back(shops);
        }
    }
    std::vector<std::string> seen;
    for (const auto& r : platform_.Requests()) seen.push_back(r.target);
    EXPECT_EQ(seen, expected);
    for (const auto& [name, batch] : batches) {
        for (const auto& [id, link] : batch) {
            std::string shop = link.substr(link.rfind('/') + 1);
            EXPECT_EQ(Get(id), (Row{shop, "https://shop" + shop + ".taobao.com", ""})) << id;
        }
    }
}

// A fast collector stores a batch every second or two for hours: the batches queue, and however many
// there are, their passes run on the few workers of the owner.
TEST_F(ShopLinkTaskTest, ManyBatchesRunOnBoundedThreads) {
    constexpr int kBatches = 64;
    ShopLinkSettings settings = Settings();
    const size_t workers = settings.workers;
    ASSERT_GT(workers, 1u);
    ShopLinkTasks tasks(settings);
    const size_t before = ThreadsOfThisProcess();

    // Every batch falls due at once while the answers are held, so every worker is busy.
    platform_.Hold();
    for (int b = 0; b < kBatches; ++b) {
        std::string id = "g";
        id += std::to_string(b);
        std::string link = "https://click.simba.taobao.com/shop/";
        link += std::to_string(b);
        Insert(id, link);
        ASSERT_TRUE(tasks.Start(db_, {{id, link}}, "c", "UA"));
    }
    ASSERT_TRUE(WaitForRequests(workers)) << "the workers did not run side by side";
    EXPECT_LE(ThreadsOfThisProcess(), before + workers);
    EXPECT_EQ(tasks.Workers(), workers);
    EXPECT_EQ(tasks.Running(), static_cast<size_t>(kBatches));

    platform_.Release();
    Within("WaitIdle", [&] { tasks.WaitIdle(); });
    EXPECT_EQ(tasks.Running(), 0u);
    EXPECT_EQ(tasks.Workers(), workers);
    EXPECT_EQ(platform_.Requests().size(), 3u * kBatches);
    for (int b = 0; b < kBatches; ++b) {
        std::string shop = std::to_string(b);
        EXPECT_EQ(Get("g" + shop), (Row{shop, "https://shop" + shop + ".taobao.com", ""}));
    }
    Within("Stop", [&] { tasks.Stop(); });
    EXPECT_LE(ThreadsOfThisProcess(), before);
}

// Stopping ends batches in their wait, however many are queued, and a pass in a request in flight;
// it writes nothing for the abandoned request and refuses new batches.
TEST_F(ShopLinkTaskTest, StopEndsWaitingAndBusyTasks) {
    ShopLinkSettings slow = Settings(std::chrono::hours(1));
    ShopLinkTasks waiting(slow);
    for (int b = 0; b < 100; ++b) {
        std::string id = "waiting" + std::to_string(b);
        Insert(id, "https://click.simba.taobao.com/shop/1");
        ASSERT_TRUE(waiting.Start(db_, {{id, "https://click.simba.taobao.com/shop/1"}}, "c", "UA"));
    }
    EXPECT_EQ(waiting.Running(), 100u);
    EXPECT_EQ(waiting.Workers(), 1u);

    Insert("busy", "https://click.simba.taobao.com/hang");
    ShopLinkSettings hanging = Settings();
    hanging.transport.timeout = std::chrono::hours(1);
    ShopLinkTasks busy(hanging);
    ASSERT_TRUE(busy.Start(db_, {{"busy", "https://click.simba.taobao.com/hang"}}, "c", "UA"));
    ASSERT_TRUE(WaitForRequests(1, "/hang"));

    Within("Stop", [&] {
        waiting.Stop();
        busy.Stop();
    });
    EXPECT_EQ(waiting.Running(), 0u);
    EXPECT_EQ(busy.Running(), 0u);
    EXPECT_FALSE(waiting.Start(db_, {{"waiting0", "https://click.simba.taobao.com/shop/1"}}, "c", "UA"));

    EXPECT_EQ(RequestsTo("/shop/1"), 0u);
    EXPECT_EQ(Get("waiting0"), (Row{"", "https://click.simba.taobao.com/shop/1", ""}));
    EXPECT_EQ(Get("busy"), (Row{"", "https://click.simba.taobao.com/hang", ""}));
}

}  // namespace
