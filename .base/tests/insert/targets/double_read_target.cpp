// Two small X clients of the insertion tests, in plain Xlib:
//   double_read_target [gapMs]  a window that, on Ctrl+V, asks for the clipboard twice, the second time gapMs later
//                               (0: both at once), as browsers do (one read for the paste event, one for the
//                               insertion), and inserts what the second read gave;
//   double_read_target --watch  a client that reads every new clipboard owner at once, as clipboard managers that
//                               ignore the "do not keep" hint do.
// Both print "ready" when they are set up and "text <hex of the UTF-8 text>" for what they hold or read.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

void report(const std::string& text) {
    std::printf("text ");
    for (unsigned char c : text)
        std::printf("%02x", c);
    std::printf("\n");
    std::fflush(stdout);
}

std::string takeProperty(Display* dpy, Window w, Atom prop) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
        if (format == 8)
            out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

int watch(Display* dpy) {
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom prop = XInternAtom(dpy, "WATCH_READ", False);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
    Window last = XGetSelectionOwner(dpy, clipboard);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const Window owner = XGetSelectionOwner(dpy, clipboard);
        if (owner != last && owner != None) {
            XConvertSelection(dpy, clipboard, utf8, prop, w, CurrentTime);
            XFlush(dpy);
            XEvent ev;
            for (int i = 0; i < 500; ++i) {
                if (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &ev)) {
                    if (ev.xselection.property != None)
                        report(takeProperty(dpy, w, prop));
                    break;
                }
                usleep(1000);
            }
        }
        last = owner;
        usleep(2000);
    }
}

} // namespace

int main(int argc, char** argv) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 1;
    if (argc > 1 && std::strcmp(argv[1], "--watch") == 0)
        return watch(dpy);

    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 400, 80, 1, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("double-read-target"), const_cast<char*>("DoubleReadTarget")};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, "double-read-target");
    const long pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(dpy, w, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(dpy, w);
    XFlush(dpy);

    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom first = XInternAtom(dpy, "DOUBLE_READ_1", False);
    const Atom second = XInternAtom(dpy, "DOUBLE_READ_2", False);
    const int gapMs = argc > 1 ? std::atoi(argv[1]) : 0;
    std::string value;
    bool readyPrinted = false;
    std::string answers[2];
    int pending = 0;
    Time keyTime = CurrentTime;
    bool secondDue = false;
    for (;;) {
        if (secondDue && XPending(dpy) == 0) {
            pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
            if (poll(&pfd, 1, gapMs) == 0) {
                XConvertSelection(dpy, clipboard, utf8, second, w, keyTime);
                XFlush(dpy);
                secondDue = false;
                continue;
            }
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == FocusIn && !readyPrinted) {
            readyPrinted = true;
            std::printf("ready\n");
            std::fflush(stdout);
        } else if (ev.type == KeyPress) {
            const KeySym sym = XLookupKeysym(&ev.xkey, 0);
            if (sym == XK_v && (ev.xkey.state & ControlMask) && pending == 0) {
                keyTime = ev.xkey.time;
                XConvertSelection(dpy, clipboard, utf8, first, w, keyTime);
                if (gapMs == 0)
                    // Both requests leave together, well within a millisecond of each other.
                    XConvertSelection(dpy, clipboard, utf8, second, w, keyTime);
                else
                    secondDue = true;
                XFlush(dpy);
                pending = 2;
                answers[0].clear();
                answers[1].clear();
            }
        } else if (ev.type == SelectionNotify && pending > 0) {
            const int i = ev.xselection.property == second ? 1 : 0;
            if (ev.xselection.property != None)
                answers[i] = takeProperty(dpy, w, ev.xselection.property);
            if (--pending == 0) {
                value += answers[1];
                report(value);
            }
        }
    }
}
