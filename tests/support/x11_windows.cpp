#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <optional>

namespace varnok::e2e {

// The windows of an X display titled exactly `title`, walking the whole tree as a window manager
// sees it. A window that closes during the walk is skipped, not an error: programs starting beside the
// one sought open and close short-lived windows, which made every `xdotool search` fail on a busy
// machine. Only viewable (mapped, with mapped parents) windows count when `only_visible`.
std::vector<std::string> x11_windows(const std::string& display_name, const std::string& title,
                                     bool only_visible) {
    std::vector<std::string> ids;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return ids;
    // Errors are per request on this connection; the handler is the process's, so it is set only for
    // the walk (the harness makes X requests from one thread).
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    auto name_of = [&](Window window) -> std::optional<std::string> {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> name;
        if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8_string, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            if (type == utf8_string && format == 8)
                name = std::string(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        if (!name) {
            char* plain = nullptr;
            if (XFetchName(display, window, &plain) && plain) {
                name = plain;
                XFree(plain);
            }
        }
        return name;
    };
    std::vector<Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        if (name_of(window) == title) {
            XWindowAttributes attributes;
            if (!only_visible ||
                (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable))
                ids.push_back(std::to_string(window));
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            pending.insert(pending.end(), children, children + count);
            if (children)
                XFree(children);
        }
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> x11_windows_of_type(const std::string& display_name, const std::string& type) {
    std::vector<std::string> ids;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return ids;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom wanted = XInternAtom(display, type.c_str(), False);
    auto has_type = [&](Window window) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, window, window_type, 0, 64, False, XA_ATOM, &actual, &format, &count,
                               &after, &data) == Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            found = actual == XA_ATOM && format == 32 && std::find(atoms, atoms + count, wanted) != atoms + count;
            XFree(data);
        }
        return found;
    };
    std::vector<Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        XWindowAttributes attributes;
        if (has_type(window) && XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable)
            ids.push_back(std::to_string(window));
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            pending.insert(pending.end(), children, children + count);
            if (children)
                XFree(children);
        }
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace varnok::e2e
