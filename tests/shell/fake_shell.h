#pragma once
// A shell for tests: it runs the application's hooks, bound methods and event subscribers the way the
// real window does, records what the application asks of the window, answers dialogs from a script,
// and plays the page (calls, events) and the window manager (close requests).
//
//   shell::FakeShell fake(options);        // the hooks and bound methods under test
//   fake.Start();                          // start-up hook, then the page has loaded (DOM-ready hook)
//   fake.Emit("qlapp-login");              // the page sends an event
//   fake.WaitEventsDelivered();
//   auto reply = fake.Call("GetAppInfo");  // the page calls a bound method
//   EXPECT_FALSE(fake.RequestClose());     // the user's close is refused ...
//   EXPECT_TRUE(fake.WaitForPageEvents(1));// ... and the page was told

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/call_runner.h"
#include "shell/context.h"
#include "shell/event_hub.h"
#include "shell/options.h"
#include "util/error.h"
#include "util/json.h"

namespace shell {

// One operation the application made on the window: "WindowSetTitle" (value: the title),
// "WindowShow", "WindowSetAlwaysOnTop" (value: the flag) or "Quit".
struct WindowOp {
    std::string op;
    util::Json value;
    bool operator==(const WindowOp&) const = default;
};

// One event the application sent to the page, with the list of its values.
struct PageEvent {
    std::string name;
    util::Json data;
    bool operator==(const PageEvent&) const = default;
};

class FakeShell {
  public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kWait = std::chrono::seconds(10);

    explicit FakeShell(Options options);
    ~FakeShell();
    FakeShell(const FakeShell&) = delete;
    FakeShell& operator=(const FakeShell&) = delete;

    // ---- lifecycle, as the real shell drives it -----------------------------------------------------
    // Calls the start-up hook; then, when the page loads, the DOM-ready hook.
    void Start(bool page_loads = true);
    // The page's web process died: from now on a close is no longer put to the page.
    void PageCrashed();
    // Calls the shutdown hook and stops the shell's threads; dialogs still open fail. The destructor
    // calls it when the test did not.
    void Finish();
    const ContextPtr& context() const { return context_; }

    // ---- the window manager -------------------------------------------------------------------------
    // A close request from the window's close button; true when the window closed.
    bool RequestClose();
    bool closed() const;
    bool WaitUntilClosed(Timeout timeout = kWait);

    // ---- the page -----------------------------------------------------------------------------------
    // Calls a bound method as the page's script does (on a call thread of its own) and waits for it.
    util::Result<util::Json> Call(const std::string& method, util::Json args = util::Json::array());
    // The same without waiting, for calls that stay open.
    std::future<util::Result<util::Json>> CallAsync(const std::string& method, util::Json args = util::Json::array());
    // Sends an event from the page with the list of its values.
    void Emit(const std::string& name, util::Json data = util::Json::array());
    // Waits until the subscribers have received every event sent so far.
    void WaitEventsDelivered();
    // Events the application sent to the page, in order.
    std::vector<PageEvent> page_events() const;
    bool WaitForPageEvents(std::size_t count, Timeout timeout = kWait);

    // ---- what the application did ---------------------------------------------------------------------
    std::vector<WindowOp> window_ops() const;
    bool WaitForWindowOps(std::size_t count, Timeout timeout = kWait);
    std::vector<std::string> opened_urls() const;  // addresses handed to the external browser

    // ---- dialogs: answered in order from what the test queued; one without an answer waits for it ------
    void AnswerMessageDialog(util::Result<std::string> answer);
    void AnswerSaveDialog(util::Result<std::string> answer);
    std::vector<MessageDialogOptions> message_dialogs() const;  // every message dialog shown so far
    std::vector<SaveDialogOptions> save_dialogs() const;
    bool WaitForMessageDialogs(std::size_t count, Timeout timeout = kWait);
    bool WaitForSaveDialogs(std::size_t count, Timeout timeout = kWait);

  private:
    class FakeContext;
    struct State;

    bool CloseAllowed();

    Options options_;
    std::shared_ptr<State> state_;
    ContextPtr context_;
};

}  // namespace shell
