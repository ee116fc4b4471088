#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: one window whose web view shows the embedded page from
// app://localhost/, with the bridge to the bound methods, events both ways, native dialogs and the
// lifecycle hooks.

#include "shell/options.h"
#include "util/error.h"

namespace shell {

// How a run of the shell ended.
struct RunEnd {
    // A call of the page still ran after the shutdown wait and was left running: the process must end
    // without destroying what that call may still use (the bound object, the services).
    bool calls_left_running = false;
};

// Opens the window and runs the toolkit's loop on the calling thread (the process's main thread) until
// the window has closed, or SIGINT/SIGTERM ended the program. Then calls the shutdown hook and joins the
// shell's own threads, telling in `end` (when given) whether a call was left running. Fails when the
// display cannot be opened.
util::Status RunGtk(const Options& options, RunEnd* end = nullptr);

}  // namespace shell
