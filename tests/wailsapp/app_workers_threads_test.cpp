// The workers of a signed-in user: the dispatch worker sending queued page requests, the session watch
// noticing a takeover, and at most one of each however the page's login and logout events come.

#include <atomic>
#include <thread>

#include "wailsapp/app_test_support.h"

namespace {

using util::Json;
using wailsapp_test::AppTest;
using wailsapp_test::QueuedRequest;
using wailsapp_test::WaitUntil;

class Workers : public AppTest {
  protected:
    void Login() {
        shell_->Emit("qlapp-login");
        shell_->WaitEventsDelivered();
    }
    void Logout() {
        shell_->Emit("qlapp-logout");
        shell_->WaitEventsDelivered();
    }
    size_t AuthRequests() { return remote_->Requests("/local/auth.get").size(); }
};

TEST_F(Workers, TheDispatchWorkerRunsFromLoginToLogout) {
    SignIn();
    auto collector = Connect();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(i)));
    // Nothing goes out before the login. A sender started too early (by the start-up, the page's load or
    // the sign-in) is a worker that lives and sends within a dispatch round once a collector is there and
    // requests wait. So first everything those steps set going has landed: the page's events are
    // delivered and a bridge call made after them is answered; then the requests wait, with the
    // collector connected, through many dispatch rounds, and at no moment of that may a worker live or
    // anything reach the collector or leave the queue.
    shell_->WaitEventsDelivered();
    EXPECT_EQ(Call("ExecTaskQueueSum")["data"], (Json::array({{{"platform", "taobao"}, {"count", 3}}})));
    EXPECT_FALSE(WaitUntil(
        [&] {
            return app_->LiveWorkers() != 0 || !collector->Texts().empty() || services::ExecTaskQueue.Size() != 3;
        },
        50 * Pauses().dispatch_round))
        << "before the login: " << app_->LiveWorkers() << " workers, " << collector->Texts().size()
        << " messages sent";

    Login();
    EXPECT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return collector->Requests().size() == 3; }));
    EXPECT_EQ(collector->Requests()[2]["page"], 3);

    Logout();
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 0; }));
    ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(4)));
    // A new login sends what was queued meanwhile (that nothing sends it before is the next test's).
    Login();
    ASSERT_TRUE(WaitUntil([&] { return collector->Requests().size() == 4; }));
}

// Passes an hour apart, page requests sent at once: the worker sits in its round pause after a pass.
class RoundPausedWorkers : public Workers {
  protected:
    wailsapp::WorkerPauses Pauses() const override {
        using std::chrono::hours;
        using std::chrono::milliseconds;
        return {hours(1), milliseconds(1), hours(1)};
    }
};

// A logout ends the worker in its round pause; it does not run the pass that would send what is queued.
TEST_F(RoundPausedWorkers, ALogoutLeavesTheQueueForTheNextLogin) {
    SignIn();
    auto collector = Connect();
    httpsrv::RunningTaskCount = 9;  // room for one request per pass
    ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(1)));
    Login();
    // The first pass sent request 1 and used up its room: the worker is in (or on its way to) its pause.
    ASSERT_TRUE(WaitUntil([&] { return collector->Requests().size() == 1; }));
    ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(2)));  // only a further pass could send it

    Logout();
    // The worker has ended: whatever it was going to do after the logout is done.
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 0; }));
    EXPECT_EQ(collector->Requests().size(), 1u);
    EXPECT_EQ(services::ExecTaskQueue.Size(), 1u);

    Login();
    ASSERT_TRUE(WaitUntil([&] { return collector->Requests().size() == 2; }));
    EXPECT_EQ(collector->Requests()[1]["page"], 2);
}

// However the events come, one dispatch worker and one session watch at most; the last event decides
// whether they run.
TEST_F(Workers, ALoginLogoutStormLeavesOnePair) {
    SignIn();
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (!done) {
            int live = app_->LiveWorkers();
            int seen = most.load();
            while (live > seen && !most.compare_exchange_weak(seen, live)) {
            }
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            shell_->Emit("qlapp-login");
            if (i % 3 != 0) shell_->Emit("qlapp-logout");
            if (i % 7 == 0) shell_->Emit("qlapp-login");  // a second login without a logout between
        }
        shell_->Emit("qlapp-login");
        shell_->WaitEventsDelivered();
        EXPECT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 2; })) << app_->LiveWorkers();
        shell_->Emit("qlapp-logout");
        shell_->WaitEventsDelivered();
        EXPECT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 0; })) << app_->LiveWorkers();
    }
    done = true;
    sampler.join();
    EXPECT_LE(most.load(), 2);
}

TEST_F(Workers, ATakeoverAsksTheUserOnceAndTellsThePage) {
    std::string session = SignIn();
    Login();
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 2; }));
    // Logins while the pair runs (the page's logout after a takeover may never come) add nothing.
    Login();
    Login();

    ASSERT_TRUE(remote_->Control("POST", "/__control/takeover", {{"session", session}}));
    ASSERT_TRUE(shell_->WaitForMessageDialogs(1));
    auto dialog = shell_->message_dialogs()[0];
    EXPECT_EQ(dialog.type, shell::DialogType::kQuestion);
    EXPECT_EQ(dialog.title, "确认信息");
    EXPECT_EQ(dialog.message, "检测到登录异常或重复登录，将重新登录");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"确定"}));
    EXPECT_EQ(dialog.default_button, "确定");
    EXPECT_TRUE(shell_->page_events().empty());

    shell_->AnswerMessageDialog("确定");
    ASSERT_TRUE(shell_->WaitForPageEvents(1));
    EXPECT_EQ(shell_->page_events()[0], (shell::PageEvent{"wails-relogin", Json::array()}));
    // The watch has ended; the dispatch worker runs on until the page's logout.
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 1; }));
    EXPECT_EQ(shell_->message_dialogs().size(), 1u);

    // The page's logout failed, so the next login finds the dispatch worker still there and adds only a
    // new watch.
    SignIn();
    Login();
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 2; }));
    size_t before = AuthRequests();
    ASSERT_TRUE(WaitUntil([&] { return AuthRequests() >= before + 3; }));
    EXPECT_EQ(app_->LiveWorkers(), 2);
    EXPECT_EQ(shell_->message_dialogs().size(), 1u);
}

TEST_F(Workers, ADialogThatFailsIsShownAgain) {
    std::string session = SignIn();
    ASSERT_TRUE(remote_->Control("POST", "/__control/takeover", {{"session", session}}));
    shell_->AnswerMessageDialog(util::Fail("no display"));
    Login();
    ASSERT_TRUE(shell_->WaitForMessageDialogs(2));
    EXPECT_TRUE(shell_->page_events().empty());
    shell_->AnswerMessageDialog("确定");
    ASSERT_TRUE(shell_->WaitForPageEvents(1));
    EXPECT_EQ(shell_->page_events()[0].name, "wails-relogin");
}

TEST_F(Workers, NoneWithoutASessionIdIsNoTakeover) {
    SignIn();
    remote_->Script(
        {{"path", "/local/auth.get"}, {"times", -1}, {"json", {{"errcode", 0}, {"data", {{"userId", "none"}}}}}});
    Login();
    size_t before = AuthRequests();
    ASSERT_TRUE(WaitUntil([&] { return AuthRequests() >= before + 3; }));
    EXPECT_TRUE(shell_->message_dialogs().empty());
    EXPECT_EQ(app_->LiveWorkers(), 2);
}

TEST_F(Workers, AFailingSessionCheckGoesOn) {
    SignIn();
    remote_->Script({{"path", "/local/auth.get"}, {"times", -1}, {"status", 502}, {"body", "down"}});
    Login();
    // A worker counts as live once its thread runs: on a busy machine the watch may check three times
    // before the dispatch thread has begun.
    ASSERT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 2; }));
    size_t before = AuthRequests();
    ASSERT_TRUE(WaitUntil([&] { return AuthRequests() >= before + 3; }));
    EXPECT_TRUE(shell_->message_dialogs().empty());
    EXPECT_EQ(app_->LiveWorkers(), 2);
}

// Long pauses: stopping must not wait them out.
class SlowWorkers : public Workers {
  protected:
    wailsapp::WorkerPauses Pauses() const override {
        using std::chrono::hours;
        return {hours(1), hours(1), hours(1)};
    }
};

TEST_F(SlowWorkers, StoppingEndsEveryPause) {
    SignIn();
    auto collector = Connect();
    ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(1)));
    ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(2)));
    Login();
    // The dispatch worker sent one and is in its pause after it; the watch is in its round pause.
    ASSERT_TRUE(WaitUntil([&] { return collector->Requests().size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return AuthRequests() >= 2; }));
    app_->Stop();
    EXPECT_EQ(app_->LiveWorkers(), 0);
    EXPECT_EQ(services::ExecTaskQueue.Size(), 1u);
}

TEST_F(SlowWorkers, ALogoutEndsTheRoundPauses) {
    SignIn();
    Login();
    ASSERT_TRUE(WaitUntil([&] { return AuthRequests() >= 2; }));
    Logout();
    EXPECT_TRUE(WaitUntil([&] { return app_->LiveWorkers() == 0; }));
}

}  // namespace
