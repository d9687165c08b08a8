#pragma once

// The X11 calls of the insertion host, on a display connection of its own (so that nothing here can disturb
// the toolkit's connection). X errors are trapped per call: a window that vanished gives a failed answer, never
// the default handler that ends the process.

#include <QList>
#include <QString>
#include <memory>

using XWindowId = unsigned long;

class X11Desktop {
public:
    // Opens the display named by $DISPLAY; nullptr when there is none (for example a Wayland session).
    static std::unique_ptr<X11Desktop> open();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The window the window manager reports active (_NET_ACTIVE_WINDOW) when the keyboard focus is really inside
    // it; without a window manager, the top-level window holding the focus; 0 when none.
    XWindowId activeWindow();
    // Whether the window still exists and is mapped.
    bool windowAlive(XWindowId w);
    // WM_CLASS as (instance, class); empty texts when unset.
    QPair<QString, QString> wmClass(XWindowId w);
    // _NET_WM_NAME (or WM_NAME); empty when unset.
    QString windowTitle(XWindowId w);
    // _NET_WM_PID; 0 when unset.
    qint64 windowPid(XWindowId w);
    // Asks the window manager to activate the window (a pager-style request, the way a user's click would).
    void requestActivate(XWindowId w);
    // Releases every modifier key (Shift, Control, Alt, Super, AltGr…) that is still held down, so the paste
    // keystroke is not turned into another chord by a key the user has not let go of yet.
    void releaseHeldModifiers();
    // Presses the keys in order and releases them in reverse order through XTest. False when a key has no
    // keycode in the current keymap or XTest is missing.
    bool sendChord(const QList<unsigned long>& keysyms);
    // The window owning a selection; 0 when none.
    unsigned long selectionOwner(const char* selection);
    // Atom number of a name (atoms are server-wide, so they match the toolkit's connection).
    unsigned long atom(const char* name);
    // The Display* of this connection, for the other X code of the host on the same thread.
    void* nativeDisplay() const;

private:
    X11Desktop() = default;
    struct Private;
    std::unique_ptr<Private> d;
};

// The name of a process from /proc (what `ps` prints), empty when unknown.
QString processName(qint64 pid);
