// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Asks X11 windows to close the way a window manager's close button does: a WM_DELETE_WINDOW
// message to every top-level window of the given class. (Destroying the window instead, as
// some tools do, kills the program before it can shut down cleanly.)
//
//   halvorne-xclose CLASS      exit 0 when a window was asked, 1 when none was found
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

int ask(Display* d, Window w, const char* cls, Atom protocols, Atom del) {
    int asked = 0;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class && std::strcmp(hint.res_class, cls) == 0) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
            ++asked;
        }
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i)
            asked += ask(d, children[i], cls, protocols, del);
        if (children) XFree(children);
    }
    return asked;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: halvorne-xclose CLASS\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "halvorne-xclose: cannot open the display\n");
        return 2;
    }
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    const int asked = ask(d, DefaultRootWindow(d), argv[1], protocols, del);
    XFlush(d);
    XCloseDisplay(d);
    return asked > 0 ? 0 : 1;
}
