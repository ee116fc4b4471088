/*
 * Exercises FakeShell with a small application whose before-close hook refuses until the page
 * sends "confirm". The tests check that a close reaches the hook only while the page is loaded,
 * that calls and events pass through as from the page, that dialogs take queued answers or fail
 * once the shell finishes, and that only external links reach the browser.
 */
#include "shell/fake_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "shell/bind.h"

namespace shell {
namespace {

using util::Json;

// An application in miniature: refuses a close until the page confirmed it, like the real one.
struct MiniApp {
    // Atomic because the "confirm" handler sets it on the hub's delivery thread while the hook may
    // read it on the test thread.
    std::atomic<bool> may_close{false};
    std::atomic<int> asked{0};
    std::vector<std::string> hooks;  // the order the hooks ran in (test thread only)

    Options MakeOptions() {
        Options o;
        o.hooks.on_startup = [this](const ContextPtr& ctx) {
            hooks.push_back("startup");
            // Quit from this handler goes through the same close gate, so the hook is asked once
            // more and, with may_close set, allows the close.
            ctx->EventsOn("confirm", [this, ctx](const Json&) {
                may_close = true;
                ctx->Quit();
            });
        };
        o.hooks.on_dom_ready = [this](const ContextPtr&) { hooks.push_back("dom-ready"); };
        o.hooks.on_before_close = [this](const ContextPtr& ctx) {
            ++asked;
            if (may_close) return false;
            // The fake runs this hook without holding its lock, which EventsEmit takes.
            ctx->EventsEmit("asking");
            return true;
        };
        o.methods["Echo"] = Bind([](const Json& v) { return v; });
        return o;
    }
};

TEST(FakeShellTest, CloseIsPutToTheAppWhileThePageIsThere) {
    MiniApp app;
    FakeShell fake(app.MakeOptions());
    fake.Start();
    EXPECT_EQ(app.hooks, (std::vector<std::string>{"startup", "dom-ready"}));

    // Each refused request asks the hook again and adds one "asking" event.
    EXPECT_FALSE(fake.RequestClose());
    EXPECT_FALSE(fake.RequestClose());
    EXPECT_EQ(fake.page_events(), (std::vector<PageEvent>{{"asking", Json::array()}, {"asking", Json::array()}}));

    fake.Emit("confirm");
    // The "confirm" handler runs on delivery rather than inside Emit, so the close is awaited.
    ASSERT_TRUE(fake.WaitUntilClosed());
    EXPECT_EQ(fake.window_ops(), (std::vector<WindowOp>{{"Quit", nullptr}}));
    // Two refused requests plus the Quit from the handler.
    EXPECT_EQ(app.asked, 3);
}

TEST(FakeShellTest, APageThatNeverLoadedOrDiedDoesNotTrapTheUser) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "page died" : "page never loaded");
        MiniApp app;
        FakeShell fake(app.MakeOptions());
        // In the first pass the page never loads; in the second it loads and then crashes. Either
        // way the close is allowed without asking the hook.
        fake.Start(/*page_loads=*/crash);
        if (crash) fake.PageCrashed();
        EXPECT_TRUE(fake.RequestClose());
        EXPECT_EQ(app.asked, 0);
    }
}

TEST(FakeShellTest, CallsAndEventsGoThroughAsFromThePage) {
    MiniApp app;
    FakeShell fake(app.MakeOptions());
    fake.Start();
    EXPECT_EQ(*fake.Call("Echo", Json::array({Json{{"k", "值"}}})), (Json{{"k", "值"}}));
    // Only "Echo" is bound, so any other name is refused with the unknown-method error.
    auto unknown = fake.Call("Startup");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown method: Startup");
    // The bound lambda takes one argument, and an empty argument list is refused before it runs.
    auto bad = fake.Call("Echo", Json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "expected 1 argument, got 0");

    std::vector<int> seen;
    // Subscribing through the context reaches the same hub that Emit posts to.
    fake.context()->EventsOn("n", [&](const Json& data) { seen.push_back(data[0].get<int>()); });
    for (int i = 0; i < 100; ++i) fake.Emit("n", Json::array({i}));
    fake.WaitEventsDelivered();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(FakeShellTest, DialogsAreAnsweredFromTheScriptAndWaitWithoutOne) {
    MiniApp app;
    FakeShell fake(app.MakeOptions());
    fake.Start();
    auto ctx = fake.context();
    fake.AnswerMessageDialog(std::string("确定"));
    fake.AnswerSaveDialog(std::string("/tmp/out.csv"));
    EXPECT_EQ(*ctx->MessageDialog({DialogType::kQuestion, "确认信息", "继续？", {"取消", "确定"}, "确定", "取消"}),
              "确定");
    EXPECT_EQ(*ctx->SaveFileDialog({"导出", "a.csv", ""}), "/tmp/out.csv");
    EXPECT_EQ(fake.message_dialogs().at(0).title, "确认信息");
    EXPECT_EQ(fake.save_dialogs().at(0).default_filename, "a.csv");

    // A dialog nobody answers blocks its caller until the window goes away.
    auto waiting = std::async(std::launch::async, [&] { return ctx->MessageDialog({}); });
    // Two recorded dialogs show the async call has reached its wait; Finish then wakes it with an
    // empty queue, so it gets the closed error.
    ASSERT_TRUE(fake.WaitForMessageDialogs(2));
    fake.Finish();
    auto answer = waiting.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the window is closed");
}

TEST(FakeShellTest, OnlyHttpLinksReachTheBrowser) {
    MiniApp app;
    FakeShell fake(app.MakeOptions());
    fake.context()->BrowserOpenURL("https://example.com/docs/help.html");
    // A javascript: address is not external, so only the https one is recorded.
    fake.context()->BrowserOpenURL("javascript:alert(1)");
    EXPECT_EQ(fake.opened_urls(), std::vector<std::string>{"https://example.com/docs/help.html"});
}

}  // namespace
}  // namespace shell
