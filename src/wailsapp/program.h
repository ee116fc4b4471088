#pragma once
// How the entry point ties the window to the application object and the signal listener, and how the
// process ends once the window is gone.

#include "shell/options.h"
#include "wailsapp/app.h"
#include "wailsapp/single_instance.h"

namespace wailsapp {

// The window's lifecycle hooks for `app`. Once the window is gone the signal listener stops first, so a
// new start made during the shutdown (which may take a while) opens a window of its own instead of being
// answered "running" by this ending process; then the application shuts down.
shell::Hooks WindowHooks(App& app, SignalListener& listener);

// The process's last step after the shell returned. When the shell left calls of the page running, the
// console and the standard streams are flushed and the process ends here with `status`, without running
// destructors under those calls. Otherwise `status` is given back for main to return.
[[nodiscard]] int FinishProcess(int status, bool calls_left_running);

}  // namespace wailsapp
