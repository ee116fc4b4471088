// What the end-to-end tests need of the X server that WebDriver does not offer:
//   x11_probe windows     the top-level windows, bottom to top, one JSON object a line
//   x11_probe close ID    asks window ID to close, as a window manager's close button does
//   x11_probe cover       maps a window above all others, prints its id, keeps it until stdin closes
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/json.h"

namespace {

std::string Title(Display* d, Window w) {
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

int Windows(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 1;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
        util::Json line = {{"id", children[i]},
                           {"title", Title(d, children[i])},
                           {"mapped", attrs.map_state == IsViewable},
                           {"width", attrs.width},
                           {"height", attrs.height}};
        std::printf("%s\n", line.dump(-1, ' ', false, util::Json::error_handler_t::replace).c_str());
    }
    if (children) XFree(children);
    return 0;
}

int Close(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
    return 0;
}

int Cover(Display* d) {
    int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                   BlackPixel(d, screen), BlackPixel(d, screen));
    XStoreName(d, w, "x11_probe cover");
    XMapRaised(d, w);
    XSync(d, False);
    std::printf("%lu\n", w);
    std::fflush(stdout);
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    XDestroyWindow(d, w);
    XSync(d, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x11_probe windows | close ID | cover\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 1;
    }
    int rc = 2;
    if (std::strcmp(argv[1], "windows") == 0) {
        rc = Windows(d);
    } else if (std::strcmp(argv[1], "close") == 0 && argc == 3) {
        rc = Close(d, static_cast<Window>(std::strtoul(argv[2], nullptr, 10)));
    } else if (std::strcmp(argv[1], "cover") == 0) {
        rc = Cover(d);
    }
    XCloseDisplay(d);
    return rc;
}
