// What the end-to-end tests need of the X server that WebDriver does not offer:
//   x11_probe windows     the top-level windows, bottom to top, one JSON object a line
//   x11_probe close ID    asks window ID to close, as a window manager's close button does
//   x11_probe cover       maps a window above all others, prints its id, keeps it until stdin closes
//   x11_probe type ID TEXT
//                         gives window ID the keyboard focus and types into it as a keyboard would:
//                         Ctrl+A (select all), TEXT (printable ASCII), then Return
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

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

// A window listed by XQueryTree may be destroyed before its attributes are read (a program that is
// ending). Xlib's own handler would end the probe on that BadWindow; this one notes it, and the window
// is left out of the list.
bool window_vanished = false;

int NoteVanishedWindow(Display*, XErrorEvent* error) {
    if (error->error_code != BadWindow) {
        std::fprintf(stderr, "x11_probe: X error %d (request %d)\n", error->error_code, error->request_code);
        std::exit(1);
    }
    window_vanished = true;
    return 0;
}

int Windows(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 1;
    XSetErrorHandler(NoteVanishedWindow);
    for (unsigned int i = 0; i < n; ++i) {
        window_vanished = false;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
        std::string title = Title(d, children[i]);  // both are round trips: an error has arrived by now
        if (window_vanished) continue;
        util::Json line = {{"id", children[i]},
                           {"title", title},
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

void Key(Display* d, KeyCode code, bool down) {
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    usleep(5000);
}

// Presses a key symbol, with Shift where the keyboard map needs it for that symbol.
bool Press(Display* d, KeySym sym, KeyCode modifier = 0) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    KeyCode shift = 0;
    if (XkbKeycodeToKeysym(d, code, 0, 0) != sym) {
        if (XkbKeycodeToKeysym(d, code, 0, 1) != sym) return false;
        shift = XKeysymToKeycode(d, XK_Shift_L);
    }
    if (modifier) Key(d, modifier, true);
    if (shift) Key(d, shift, true);
    Key(d, code, true);
    Key(d, code, false);
    if (shift) Key(d, shift, false);
    if (modifier) Key(d, modifier, false);
    return true;
}

// Ctrl+A, `text` (printable ASCII), Return.
int TypeKeys(Display* d, const char* text) {
    if (!Press(d, XK_a, XKeysymToKeycode(d, XK_Control_L))) return 1;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Printable ASCII characters are their own key symbols.
        if (c < 0x20 || c > 0x7e || !Press(d, static_cast<KeySym>(c))) {
            std::fprintf(stderr, "x11_probe: cannot type character 0x%02x\n", c);
            return 1;
        }
    }
    return Press(d, XK_Return) ? 0 : 1;
}

int Type(Display* d, Window w, const char* text) {
    int event, error, major, minor;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "x11_probe: the X server has no XTEST\n");
        return 1;
    }
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    // Keys go to the focus window; type only once the server says it is this one.
    Window focus = 0;
    int revert = 0;
    for (int i = 0; i < 200; ++i) {
        XGetInputFocus(d, &focus, &revert);
        if (focus == w) break;
        usleep(10000);
    }
    if (focus != w) {
        std::fprintf(stderr, "x11_probe: window %lu did not take the keyboard focus\n", w);
        return 1;
    }
    // A key held down longer than the repeat delay types itself again, and a key's release can come that
    // late when this process or the server waits for a processor on a busy machine. Keys typed here never
    // repeat; the server's setting comes back afterwards.
    XKeyboardState keyboard{};
    XGetKeyboardControl(d, &keyboard);
    XAutoRepeatOff(d);
    int rc = TypeKeys(d, text);
    if (keyboard.global_auto_repeat == AutoRepeatModeOn) XAutoRepeatOn(d);
    XSync(d, False);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x11_probe windows | close ID | cover | type ID TEXT\n");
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
    } else if (std::strcmp(argv[1], "type") == 0 && argc == 4) {
        rc = Type(d, static_cast<Window>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    }
    XCloseDisplay(d);
    return rc;
}
