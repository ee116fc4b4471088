// The end of the program: once the window is gone the signal listener stops answering before the
// application's shutdown, which may wait a long time for its workers, so a new start is not told
// "running" by a process that is going away.

#include <filesystem>
#include <future>

#include "wailsapp/app_test_support.h"
#include "wailsapp/program.h"
#include "wailsapp/single_instance.h"

namespace {

using namespace std::chrono_literals;
using wailsapp_test::AppTest;
using wailsapp_test::WaitUntil;

// A collector whose writes hang until the test lets them go: the dispatch worker is stuck in one.
class StuckConnection : public httpbase::WsConnection {
  public:
    util::Status WriteMessage(int, std::string_view) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return released_; });
        return {};
    }
    void CloseStream() override {}
    bool WaitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;  // guards the flags
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

class ProgramEnd : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        port_file_ = (db_->dir() / "port.lock").string();
    }
    std::string port_file_;
};

TEST_F(ProgramEnd, TheSignalListenerStopsAnsweringBeforeTheSlowShutdown) {
    wailsapp::SignalListener listener(port_file_, [this] { return app_->Context(); });
    ASSERT_TRUE(listener.Start());
    shell::Hooks hooks = wailsapp::WindowHooks(*app_, listener);
    // While the window is there a second start is answered and ends.
    EXPECT_FALSE(wailsapp::AllowSecondStart(port_file_, 30s));

    SignIn();
    auto collector = std::make_shared<StuckConnection>();
    httpbase::WsLocalConnSet(collector);
    services::PageRequest request;
    request.platform = "taobao";
    request.page_url = "https://s.taobao.com/search?q=tea";
    ASSERT_TRUE(services::ExecTaskEnqueue(request));
    shell_->Emit("qlapp-login");
    ASSERT_TRUE(collector->WaitEntered());

    // The window is gone: the shutdown hook runs and waits for the stuck worker.
    auto ending = std::async(std::launch::async, [&] { hooks.on_shutdown(shell_->context()); });
    // The application's shutdown has begun (its first step aborts remote requests) ...
    ASSERT_TRUE(WaitUntil([] { return httpbase::RequestsAborted(); }));
    EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout);
    // ... and a new start made now goes on to open its own window.
    ::testing::internal::CaptureStderr();
    bool allowed = wailsapp::AllowSecondStart(port_file_, 30s);
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(allowed) << console;

    collector->Release();
    ending.get();
    EXPECT_EQ(app_->LiveWorkers(), 0);
}

}  // namespace
