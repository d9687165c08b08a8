#include "host/linux/x11_desktop.h"

#include <QFile>
#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Xlib's error handler is process-wide, but an error is reported on the thread whose call caused it. Errors on a
// connection of ours are counted for the call trapping them on this thread, or ignored (a window that vanished
// between two calls); everything else goes to the handler that was there before us (the toolkit's, if any).
thread_local Display* t_trapDisplay = nullptr;
thread_local int t_trappedErrors = 0;
std::mutex g_displaysMutex;
std::vector<Display*> g_ourDisplays;
XErrorHandler g_previousHandler = nullptr;

int trapHandler(Display* dpy, XErrorEvent* ev) {
    if (dpy == t_trapDisplay) {
        ++t_trappedErrors;
        return 0;
    }
    {
        std::lock_guard lock(g_displaysMutex);
        if (std::find(g_ourDisplays.begin(), g_ourDisplays.end(), dpy) != g_ourDisplays.end())
            return 0;
    }
    return g_previousHandler ? g_previousHandler(dpy, ev) : 0;
}

// Counts X errors of one call on our connection; ok() syncs so that the server has answered.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* dpy) : m_dpy(dpy) {
        XSync(m_dpy, False);
        t_trapDisplay = m_dpy;
        t_trappedErrors = 0;
    }
    ~ErrorTrap() { t_trapDisplay = nullptr; }
    bool ok() {
        XSync(m_dpy, False);
        return t_trappedErrors == 0;
    }

private:
    Display* m_dpy;
};

} // namespace

// The host makes Xlib calls on its own thread while the toolkit makes its own on the window's thread; Xlib's
// shared state (locale, resource database, error handling) is only safe once XInitThreads has run, and that must
// come before any other Xlib call of the process: at load time.
const bool g_xlibThreads = XInitThreads() != 0;

struct X11Desktop::Private {
    Display* dpy = nullptr;
    bool xtest = false;
};

std::unique_ptr<X11Desktop> X11Desktop::open() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { g_previousHandler = XSetErrorHandler(trapHandler); });
    {
        std::lock_guard lock(g_displaysMutex);
        g_ourDisplays.push_back(dpy);
    }
    std::unique_ptr<X11Desktop> x(new X11Desktop);
    x->d = std::make_unique<Private>();
    x->d->dpy = dpy;
    int ev = 0, err = 0, major = 0, minor = 0;
    x->d->xtest = XTestQueryExtension(dpy, &ev, &err, &major, &minor);
    return x;
}

X11Desktop::~X11Desktop() {
    if (d && d->dpy) {
        XCloseDisplay(d->dpy);
        std::lock_guard lock(g_displaysMutex);
        g_ourDisplays.erase(std::remove(g_ourDisplays.begin(), g_ourDisplays.end(), d->dpy), g_ourDisplays.end());
    }
}

unsigned long X11Desktop::atom(const char* name) {
    return XInternAtom(d->dpy, name, False);
}

unsigned long X11Desktop::selectionOwner(const char* selection) {
    return XGetSelectionOwner(d->dpy, atom(selection));
}

void* X11Desktop::nativeDisplay() const {
    return d->dpy;
}

XWindowId X11Desktop::activeWindow() {
    Display* dpy = d->dpy;
    ErrorTrap trap(dpy);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XWindowId active = 0;
    bool wmAnswers = false;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1) {
            active = static_cast<XWindowId>(*reinterpret_cast<unsigned long*>(data));
            wmAnswers = true;
        }
        XFree(data);
    }

    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot)
        return 0;

    // The window manager's word alone is not enough: it can still name a window that is gone (and whose id the
    // server may already have handed to a new window). The keyboard focus must be inside it.
    Window cur = focus;
    for (int depth = 0; depth < 64; ++depth) {
        if (wmAnswers && cur == active)
            return trap.ok() ? active : 0;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, cur, &root, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        if (cur == root)
            return 0;
        if (parent == root || parent == 0)
            // Without a window manager the top-level window holding the focus is the active one.
            return !wmAnswers && trap.ok() ? cur : 0;
        cur = parent;
    }
    return 0;
}

bool X11Desktop::windowAlive(XWindowId w) {
    if (w == 0)
        return false;
    ErrorTrap trap(d->dpy);
    XWindowAttributes attrs{};
    const Status s = XGetWindowAttributes(d->dpy, w, &attrs);
    return trap.ok() && s != 0 && attrs.map_state == IsViewable;
}

QPair<QString, QString> X11Desktop::wmClass(XWindowId w) {
    ErrorTrap trap(d->dpy);
    XClassHint hint{};
    QPair<QString, QString> out;
    if (XGetClassHint(d->dpy, w, &hint)) {
        out.first = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
        out.second = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    return trap.ok() ? out : QPair<QString, QString>{};
}

QString X11Desktop::windowTitle(XWindowId w) {
    ErrorTrap trap(d->dpy);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(d->dpy, w, atom("_NET_WM_NAME"), 0, 1 << 16, False, atom("UTF8_STRING"), &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 8)
            title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(d->dpy, w, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return trap.ok() ? title : QString();
}

qint64 X11Desktop::windowPid(XWindowId w) {
    ErrorTrap trap(d->dpy);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    qint64 pid = 0;
    if (XGetWindowProperty(d->dpy, w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = static_cast<qint64>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return trap.ok() ? pid : 0;
}

void X11Desktop::requestActivate(XWindowId w) {
    Display* dpy = d->dpy;
    ErrorTrap trap(dpy);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.serial = 0;
    ev.xclient.send_event = True;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2; // source: pager, i.e. on the user's behalf
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    (void)trap.ok();
}

void X11Desktop::releaseHeldModifiers() {
    if (!d->xtest)
        return;
    Display* dpy = d->dpy;
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map)
        return;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode kc = map->modifiermap[i];
        if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8))))
            XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    }
    XFreeModifiermap(map);
    XSync(dpy, False);
}

bool X11Desktop::sendChord(const QList<unsigned long>& keysyms) {
    if (!d->xtest)
        return false;
    Display* dpy = d->dpy;
    QList<KeyCode> codes;
    for (unsigned long sym : keysyms) {
        const KeyCode kc = XKeysymToKeycode(dpy, static_cast<KeySym>(sym));
        if (kc == 0)
            return false;
        codes << kc;
    }
    for (KeyCode kc : codes)
        XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    for (auto it = codes.crbegin(); it != codes.crend(); ++it)
        XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XSync(dpy, False);
    return true;
}

QString processName(qint64 pid) {
    if (pid <= 0)
        return {};
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readAll()).trimmed();
}
