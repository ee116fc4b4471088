#include "wailsapp/program.h"

#include <cstdio>
#include <cstdlib>

namespace wailsapp {

shell::Hooks WindowHooks(App& app, SignalListener& listener) {
    shell::Hooks hooks;
    hooks.on_startup = [&app](const shell::ContextPtr& ctx) { app.Startup(ctx); };
    hooks.on_dom_ready = [&app](const shell::ContextPtr& ctx) { app.DomReady(ctx); };
    hooks.on_before_close = [&app](const shell::ContextPtr& ctx) { return app.BeforeClose(ctx); };
    hooks.on_shutdown = [&app, &listener](const shell::ContextPtr& ctx) {
        listener.Stop();
        app.Shutdown(ctx);
    };
    return hooks;
}

int FinishProcess(int status, bool calls_left_running) {
    if (!calls_left_running) return status;
    // The local log writes straight to its file; only the standard streams hold buffered output.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace wailsapp
