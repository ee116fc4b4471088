#pragma once
// How the application describes its window, its embedded page, its lifecycle hooks and the one object
// whose methods the page may call.

#include <functional>
#include <map>
#include <string>

#include "shell/context.h"
#include "util/error.h"
#include "util/json.h"

namespace shell {

// A method of the bound object: the page's arguments as a JSON list in, a JSON result or an error text
// out. Methods run on call threads of their own, concurrently with each other.
using BoundMethod = std::function<util::Result<util::Json>(const util::Json& args)>;

// The bound object as the page sees it (`window.App.<name>`): only these methods can be called.
using MethodTable = std::map<std::string, BoundMethod, std::less<>>;

// Lifecycle hooks, called on the shell's UI thread; they should not block for long.
struct Hooks {
    std::function<void(const ContextPtr&)> on_startup;       // before the page loads
    std::function<void(const ContextPtr&)> on_dom_ready;     // each time the page has loaded
    std::function<bool(const ContextPtr&)> on_before_close;  // true refuses the close
    std::function<void(const ContextPtr&)> on_shutdown;      // after the window has closed
};

struct Rgba {
    int red = 255;
    int green = 255;
    int blue = 255;
    int alpha = 255;
};

struct Options {
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    Rgba background;
    std::string program_name;   // the name the desktop and the storage folders know the program by
    std::string assets_prefix;  // resource path of the embedded page tree (entry page index.html)
    std::string icon_resource;  // resource path of the window icon (PNG), empty for none
    Hooks hooks;
    MethodTable methods;
    // Lets WebDriver drive the window. Only test builds set it.
    bool allow_automation = false;
};

}  // namespace shell
