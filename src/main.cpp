// The program's entry point: one instance per installation directory, then the window with the
// embedded web UI and the application object bound to it.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "shell/bind.h"
#include "shell/gtk_shell.h"
#include "util/json.h"
#include "wailsapp/app_info.h"
#include "wailsapp/console.h"
#include "wailsapp/single_instance.h"

namespace {

#ifdef QUILL_ALLOW_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

// Stands in for the application object until it arrives: it keeps the shell context, refuses a close
// until the page confirmed it, and answers the application information.
class StandInApp {
  public:
    void Startup(const shell::ContextPtr& ctx) {
        {
            std::lock_guard lock(mutex_);
            ctx_ = ctx;
        }
        ctx->EventsOn("qlapp-closed", [this, ctx](const util::Json&) {
            closed_ = true;
            ctx->Quit();
        });
    }

    bool BeforeClose(const shell::ContextPtr& ctx) {
        if (closed_) return false;
        ctx->EventsEmit("wails-before-close");
        return true;
    }

    shell::ContextPtr Context() const {
        std::lock_guard lock(mutex_);
        return ctx_;
    }

    util::Json GetAppInfo() const { return {{"appVersion", wailsapp::kAppVersion}, {"appName", wailsapp::kAppName}}; }

  private:
    mutable std::mutex mutex_;  // guards ctx_
    shell::ContextPtr ctx_;
    std::atomic<bool> closed_{false};
};

bool HasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    StandInApp app;

    if (!wailsapp::AllowSecondStart(wailsapp::PortFile())) return 0;

    wailsapp::SignalListener listener(wailsapp::PortFile(), [&app] { return app.Context(); });
    if (auto started = listener.Start(); !started) {
        wailsapp::ConsoleFatal(started.error().message);
        return 1;
    }

    shell::Options options;
    options.title = wailsapp::kAppName;
    options.width = 800;
    options.height = 600;
    options.min_width = 580;
    options.min_height = 500;
    options.background = {255, 255, 255, 255};
    options.program_name = wailsapp::kProgramName;
    options.assets_prefix = "/quillane/ui";
    options.icon_resource = "/quillane/assets/appicon.png";
    options.hooks.on_startup = [&app](const shell::ContextPtr& ctx) { app.Startup(ctx); };
    options.hooks.on_before_close = [&app](const shell::ContextPtr& ctx) { return app.BeforeClose(ctx); };
    options.methods["GetAppInfo"] = shell::Bind(&app, &StandInApp::GetAppInfo);
    // Only the test build lets WebDriver drive the window, and only when WebDriver started it.
    options.allow_automation = kAutomationBuild && HasArgument(argc, argv, "--automation");

    auto ran = shell::RunGtk(options);
    listener.Stop();
    if (!ran) {
        wailsapp::ConsoleFatal(ran.error().message);
        return 1;
    }
    return 0;
}
