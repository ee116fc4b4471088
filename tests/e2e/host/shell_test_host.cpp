// A small program on the real shell for the end-to-end tests of the shell itself: a test page and a
// bound object whose methods exercise calls, errors, events both ways, dialogs and the close rules.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "shell/bind.h"
#include "shell/gtk_shell.h"
#include "util/paths.h"

namespace {

// Bound object behind every method the test page calls. ctx_ is set in Startup and read by the
// methods through Context(), which may run on other threads, so it is guarded by mutex_.
class TestApp {
  public:
    // The context is stored before any handler is registered, so an event or call that arrives
    // early already finds ctx_ set.
    void Startup(const shell::ContextPtr& ctx) {
        {
            std::lock_guard lock(mutex_);
            ctx_ = ctx;
        }
        ctx->EventsOn("page-event", [this](const util::Json& data) {
            std::lock_guard lock(mutex_);
            received_.push_back(data);
        });
        // may_close_ is set before Quit, so the BeforeClose that the quit brings about lets the
        // close through.
        ctx->EventsOn("confirm-close", [this, ctx](const util::Json&) {
            may_close_ = true;
            ctx->Quit();
        });
    }
    void DomReady() { ++dom_ready_; }
    // Until confirm-close arrives, each call returns true and emits before-close with the number
    // of such calls so far, starting at 1. After confirm-close it returns false and emits nothing.
    bool BeforeClose(const shell::ContextPtr& ctx) {
        if (may_close_) return false;
        ctx->EventsEmit("before-close", util::Json::array({++refused_}));
        return true;
    }
    // Writes the counters beside the executable as JSON, so the test can read them after the
    // process has ended.
    void Shutdown() {
        std::ofstream(util::GetExeAbsolutePath("shutdown.json"))
            << util::Json{{"refused", refused_.load()}, {"domReady", dom_ready_.load()}}.dump();
    }

    util::Json Echo(const std::string& text, double number, const util::Json& value) {
        return {{"text", text}, {"number", number}, {"value", value}};
    }
    // Always returns the failed result with the given text, which exercises the error path of a
    // bound call.
    util::Result<util::Json> Fail(const std::string& text) { return util::Fail(text); }
    // Adds the number of parts, not their contents: {"a","b"} with base 10 gives 12.
    int64_t Sum(const std::vector<std::string>& parts, int64_t base) {
        return base + static_cast<int64_t>(parts.size());
    }

    // Emits count events in order, each with payload [i, "第i"], so the page can check ordering and
    // non-ASCII text.
    void EmitSequence(const std::string& name, int count) {
        for (int i = 0; i < count; ++i) Context()->EventsEmit(name, util::Json::array({i, "第" + std::to_string(i)}));
    }
    util::Json ReceivedEvents() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Holds its call open until Release(key): only calls on threads of their own can pass this.
    bool WaitFor(const std::string& key) {
        // Waits at most 20 seconds and returns false on timeout. A released key stays in
        // released_, so a later WaitFor on the same key returns true at once.
        std::unique_lock lock(mutex_);
        return released_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_.count(key) > 0; });
    }
    void Release(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            released_.insert(key);
        }
        // Notifying after the lock is released means woken waiters do not block straight away on
        // mutex_.
        released_cv_.notify_all();
    }

    util::Result<std::string> AskQuestion(const std::string& title) {
        return Context()->MessageDialog(
            {shell::DialogType::kQuestion, title, "继续吗？", {"取消", "确定"}, "确定", "取消"});
    }
    util::Result<std::string> AskSavePath(const std::string& title) {
        return Context()->SaveFileDialog({title, "export.csv", ""});
    }
    void SetTitle(const std::string& title) { Context()->WindowSetTitle(title); }
    void OpenLink(const std::string& url) { Context()->BrowserOpenURL(url); }

    // Returns a copy taken under the lock, so callers use the context without holding mutex_.
    shell::ContextPtr Context() {
        std::lock_guard lock(mutex_);
        return ctx_;
    }

  private:
    std::mutex mutex_;  // guards ctx_, received_ and released_
    std::condition_variable released_cv_;
    shell::ContextPtr ctx_;
    util::Json received_ = util::Json::array();
    std::set<std::string> released_;
    // These are atomic so hooks and event handlers can read and write them without mutex_.
    std::atomic<bool> may_close_{false};
    std::atomic<int> refused_{0};
    std::atomic<int> dom_ready_{0};
};

}  // namespace

int main(int argc, char** argv) {
    TestApp app;
    shell::Options options;
    options.title = "shell test host";
    options.width = 800;
    options.height = 600;
    options.min_width = 580;
    options.min_height = 500;
    options.program_name = "shell_test_host";
    options.assets_prefix = "/shelltest/page";
    options.hooks.on_startup = [&](const shell::ContextPtr& ctx) { app.Startup(ctx); };
    options.hooks.on_dom_ready = [&](const shell::ContextPtr&) { app.DomReady(); };
    options.hooks.on_before_close = [&](const shell::ContextPtr& ctx) { return app.BeforeClose(ctx); };
    options.hooks.on_shutdown = [&](const shell::ContextPtr&) { app.Shutdown(); };
    options.methods = {
        {"Echo", shell::Bind(&app, &TestApp::Echo)},
        {"Fail", shell::Bind(&app, &TestApp::Fail)},
        {"Sum", shell::Bind(&app, &TestApp::Sum)},
        {"EmitSequence", shell::Bind(&app, &TestApp::EmitSequence)},
        {"ReceivedEvents", shell::Bind(&app, &TestApp::ReceivedEvents)},
        {"WaitFor", shell::Bind(&app, &TestApp::WaitFor)},
        {"Release", shell::Bind(&app, &TestApp::Release)},
        {"AskQuestion", shell::Bind(&app, &TestApp::AskQuestion)},
        {"AskSavePath", shell::Bind(&app, &TestApp::AskSavePath)},
        {"SetTitle", shell::Bind(&app, &TestApp::SetTitle)},
        {"OpenLink", shell::Bind(&app, &TestApp::OpenLink)},
    };
    // Automation is allowed only when the first argument is exactly --automation.
    options.allow_automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
    // A failure to run is reported on stderr and gives exit status 1.
    auto ran = shell::RunGtk(options);
    if (!ran) {
        std::fprintf(stderr, "shell_test_host: %s\n", ran.error().message.c_str());
        return 1;
    }
    return 0;
}
