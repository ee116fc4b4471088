#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: one window whose web view shows the embedded page from
// app://localhost/, with the bridge to the bound methods, events both ways, native dialogs and the
// lifecycle hooks.

#include "shell/options.h"
#include "util/error.h"

namespace shell {

// Opens the window and runs the toolkit's loop on the calling thread (the process's main thread) until
// the window has closed, or SIGINT/SIGTERM ended the program. Then calls the shutdown hook and joins the
// shell's own threads. Fails when the display cannot be opened.
util::Status RunGtk(const Options& options);

}  // namespace shell
