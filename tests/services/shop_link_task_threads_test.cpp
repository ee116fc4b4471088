#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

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
    PlatformServer platform_{kHostNames, Answer};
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
    tasks.WaitIdle();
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
    tasks.WaitIdle();
    EXPECT_TRUE(platform_.Requests().empty());
    EXPECT_EQ(Get("a"), (Row{"", "https://shop1.taobao.com/", ""}));
    EXPECT_EQ(Get("b"), (Row{"", "", ""}));
}

TEST_F(ShopLinkTaskTest, BatchesRunSideBySide) {
    ShopLinkTasks tasks(Settings());
    for (int b = 0; b < 4; ++b) {
        ShopLinkMap batch;
        for (int i = 0; i < 3; ++i) {
            std::string id = std::to_string(b) + "-" + std::to_string(i);
            std::string link = "https://click.simba.taobao.com/shop/" + std::to_string(b * 10 + i);
            Insert(id, link);
            batch[id] = link;
        }
        ASSERT_TRUE(tasks.Start(db_, batch, "c", "UA"));
    }
    tasks.WaitIdle();
    for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 3; ++i) {
            std::string shop = std::to_string(b * 10 + i);
            EXPECT_EQ(Get(std::to_string(b) + "-" + std::to_string(i)),
                      (Row{shop, "https://shop" + shop + ".taobao.com", ""}));
        }
    }
}

// Stopping ends tasks in their wait and in a request in flight, writes nothing for the abandoned
// request, and refuses new batches.
TEST_F(ShopLinkTaskTest, StopEndsWaitingAndBusyTasks) {
    Insert("waiting", "https://click.simba.taobao.com/shop/1");
    Insert("busy", "https://click.simba.taobao.com/hang");

    ShopLinkSettings slow = Settings(std::chrono::hours(1));
    ShopLinkTasks waiting(slow);
    ASSERT_TRUE(waiting.Start(db_, {{"waiting", "https://click.simba.taobao.com/shop/1"}}, "c", "UA"));

    ShopLinkSettings hanging = Settings();
    hanging.transport.timeout = std::chrono::hours(1);
    ShopLinkTasks busy(hanging);
    ASSERT_TRUE(busy.Start(db_, {{"busy", "https://click.simba.taobao.com/hang"}}, "c", "UA"));
    while (RequestsTo("/hang") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    waiting.Stop();
    busy.Stop();
    EXPECT_EQ(waiting.Running(), 0u);
    EXPECT_EQ(busy.Running(), 0u);
    EXPECT_FALSE(waiting.Start(db_, {{"waiting", "https://click.simba.taobao.com/shop/1"}}, "c", "UA"));

    EXPECT_EQ(RequestsTo("/shop/1"), 0u);
    EXPECT_EQ(Get("waiting"), (Row{"", "https://click.simba.taobao.com/shop/1", ""}));
    EXPECT_EQ(Get("busy"), (Row{"", "https://click.simba.taobao.com/hang", ""}));
}

}  // namespace
