// The application object's hooks: the kept context, the refused closes until the user confirmed the
// quit, and the shutdown that ends what the object started.

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "common/dbutil/local_db.h"
#include "fakes/collector/ws_client.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_test_support.h"
#include "services/shop_link_task.h"
#include "wailsapp/app_test_support.h"

namespace {

using util::Json;
using wailsapp_test::AppTest;

class Lifecycle : public AppTest {};

TEST_F(Lifecycle, StartupKeepsTheContext) {
    EXPECT_EQ(app_->Context(), shell_->context());
    wailsapp::App fresh;
    EXPECT_EQ(fresh.Context(), nullptr);
}

TEST_F(Lifecycle, ClosesAreRefusedUntilTheQuitIsConfirmed) {
    EXPECT_FALSE(shell_->RequestClose());
    EXPECT_FALSE(shell_->RequestClose());
    ASSERT_TRUE(shell_->WaitForPageEvents(2));
    EXPECT_EQ(shell_->page_events(), (std::vector<shell::PageEvent>{{"wails-before-close", Json::array()},
                                                                    {"wails-before-close", Json::array()}}));
    EXPECT_FALSE(shell_->closed());

    // The page confirmed: the application asks to quit, and that close goes through.
    shell_->Emit("qlapp-closed");
    ASSERT_TRUE(shell_->WaitUntilClosed());
    EXPECT_EQ(shell_->window_ops(), (std::vector<shell::WindowOp>{{"Quit", nullptr}}));
    EXPECT_EQ(shell_->page_events().size(), 2u);
}

// Outside the fixture: a database file without tables, which the start-up creates.
TEST(LifecycleStart, StartupInitialisesTheDatabase) {
    testutil::TempLocalDB raw(false);
    wailsapp::App app;
    shell::Options options;
    options.hooks.on_startup = [&app](const shell::ContextPtr& c) { app.Startup(c); };
    shell::FakeShell shell(std::move(options));
    shell.Start();
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "s";
        services::AuthData = Json{{"userId", "u1"}};
    }
    Json added = app.LocalApiAdd("goods_task.add", {},
                                 {{"name", "启动"},
                                  {"type", 0},
                                  {"platform", "jd"},
                                  {"max_page", 1},
                                  {"search_url", "https://search.jd.com/Search?keyword=x"}},
                                 false);
    EXPECT_EQ(added["errcode"], 0) << added.dump();
    shell.Finish();
    app.Stop();
    services::SetZqSession("");
}

TEST_F(Lifecycle, ShutdownEndsTheWorkersAndTheCollectorServer) {
    SignIn();
    shell_->Emit("qlapp-login");
    ASSERT_TRUE(wailsapp_test::WaitUntil([&] { return app_->LiveWorkers() == 2; }));
    auto serving = shell_->CallAsync("StartHttpServer", {wailsapp_test::FreePort()});
    ASSERT_TRUE(wailsapp_test::WaitUntil([&] { return Call("IsHttpServerRunning") == true; }));

    app_->Shutdown(shell_->context());
    EXPECT_EQ(app_->LiveWorkers(), 0);
    EXPECT_EQ(serving.get().value(), (Json{{"errcode", -1}, {"errmsg", "http: Server closed"}}));
    // A login after the end starts nothing.
    shell_->Emit("qlapp-login");
    shell_->WaitEventsDelivered();
    EXPECT_EQ(app_->LiveWorkers(), 0);
}

// At the end the collector's commands read before its connection closed are still applied, and a goods
// page among them hands its shop links to background tasks that are still running: the shutdown stops
// those only after the commands.
TEST_F(Lifecycle, ShutdownAppliesTheCollectorsCommandsBeforeItStopsTheShopLinkTasks) {
    SignIn();
    auto added = services::LocalApiAddGoodsTask(wailsapp_test::kDemoUserId, "goods_task.add", {},
                                                {{"type", 0},
                                                 {"name", "结束"},
                                                 {"platform", "taobao"},
                                                 {"keywords", "茶"},
                                                 {"search_url", "https://s.taobao.com/search?q=tea"},
                                                 {"max_page", 3}},
                                                false);
    ASSERT_TRUE(added) << added.error().message;
    std::string task_id = added->data["id"];
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    if (!services::ShopLinkBackground().Start(*db, {}, "", "")) {
        GTEST_SKIP() << "an earlier shutdown in this process stopped the shop-link tasks";
    }

    // The first page's hand-over waits until the test lets it go; each records whether the background
    // tasks still took its links.
    std::mutex mu;  // guards entered, released and taken
    std::condition_variable cv;
    bool entered = false, released = false;
    std::vector<bool> taken;
    services::SetShopLinkHandOverForTesting([&](std::shared_ptr<dbutil::Database> db,
                                                std::map<std::string, std::string> links, std::string cookie,
                                                std::string user_agent) {
        std::unique_lock lock(mu);
        if (!entered) {
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        taken.push_back(services::ShopLinkBackground().Start(std::move(db), std::move(links), std::move(cookie),
                                                             std::move(user_agent)));
    });

    int port = wailsapp_test::FreePort();
    auto serving = shell_->CallAsync("StartHttpServer", {port});
    ASSERT_TRUE(wailsapp_test::WaitUntil([&] { return Call("IsHttpServerRunning") == true; }));
    fakes::WsClient ws;
    ASSERT_TRUE(ws.Connect("127.0.0.1", port, "/wslocal"));
    for (int page = 1; page <= 2; ++page) {
        Json payload = {{"task_id", task_id},
                        {"page", page},
                        {"max_page", 3},
                        {"datas", {{{"item_id", std::to_string(page)}, {"shop_url", "https://shop.example"}}}}};
        ASSERT_TRUE(ws.SendText("task_result_goods.patch_add:" + payload.dump()));
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }

    auto shutdown = std::async(std::launch::async, [&] { app_->Shutdown(shell_->context()); });
    // A shutdown that does not wait for the commands returns at once; one that waits is let go here.
    (void)wailsapp_test::WaitUntil(
        [&] { return shutdown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::milliseconds(500));
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    shutdown.get();
    EXPECT_EQ(serving.get().value(), (Json{{"errcode", -1}, {"errmsg", "http: Server closed"}}));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(taken, (std::vector<bool>{true, true}));
    }
    services::SetShopLinkHandOverForTesting({});
}

// A page's call waiting on the remote service does not hold up the end: the shutdown aborts its request.
TEST_F(Lifecycle, ShutdownAbortsARemoteRequestInFlight) {
    services_test::HeldReplyServer server([](const services_test::HeldReplyServer::Request&) {
        Json data = {{"userId", "u1"}};
        return services_test::HeldReplyServer::Reply{Json{{"errcode", 0}, {"data", data}}, true};
    });
    services_test::RemoteBaseUrlScope scope(server.BaseUrl(), remote_->BaseUrl());
    services::SetZqSession("s1");  // nothing cached: the call asks the remote service
    auto pending = shell_->CallAsync("GetAuthData");
    ASSERT_TRUE(server.WaitForRequests(1));

    app_->Shutdown(shell_->context());
    auto reply = pending.get();  // the remote reply is still held back: only the abort ends the call
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["errcode"], -1);
    EXPECT_NE((*reply)["errmsg"].get<std::string>().find("aborted"), std::string::npos) << reply->dump();
    server.Release();
}

}  // namespace
