// The program's entry point: one instance per installation directory, then the window with the
// embedded web UI and the application object bound to it.

#include <cstring>
#include <string>

#include "services/remote_client.h"
#include "shell/gtk_shell.h"
#include "wailsapp/app.h"
#include "wailsapp/app_info.h"
#include "wailsapp/console.h"
#include "wailsapp/program.h"
#include "wailsapp/single_instance.h"

namespace {

#ifdef QUILL_ALLOW_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

bool HasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0) return true;
    }
    return false;
}

// The value after `wanted`, or null.
const char* ArgumentValue(int argc, char** argv, const char* wanted) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0) return argv[i + 1];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    wailsapp::App app;

    if (!wailsapp::AllowSecondStart(wailsapp::PortFile())) return 0;

    // The end-to-end tests point the test build at their fake remote service.
    if (const char* url = ArgumentValue(argc, argv, "--remote-base-url"); kAutomationBuild && url) {
        if (auto set = services::SetRemoteBaseUrl(url); !set) {
            wailsapp::ConsoleFatal(set.error().message);
            return 1;
        }
    }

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
    options.hooks = wailsapp::WindowHooks(app, listener);
    options.methods = app.BridgeMethods();
    // Only the test build lets WebDriver drive the window, and only when WebDriver started it.
    options.allow_automation = kAutomationBuild && HasArgument(argc, argv, "--automation");

    shell::RunEnd end;
    auto ran = shell::RunGtk(options, &end);
    listener.Stop();
    if (!ran) {
        wailsapp::ConsoleFatal(ran.error().message);
        return wailsapp::FinishProcess(1, end.calls_left_running);
    }
    // A call of the page that is still running uses the application object and the services' state:
    // the process then ends without destroying them.
    return wailsapp::FinishProcess(0, end.calls_left_running);
}
