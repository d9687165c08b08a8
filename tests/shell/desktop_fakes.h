/*
 * Implements the window, tray and global-hotkey layer interfaces as recorders for the shell tests.
 * Every window and tray operation appends its name to `calls` before touching the fake's own
 * fields, and throws a StateError when that name equals `failAt`, so a test can make one chosen
 * step fail and then check which steps ran and in what order. FakeWindow also keeps the ready and
 * close callbacks for the test to fire when it chooses, and computes center() from its display and
 * size. FakeHotkeys fails by key kind instead, and keeps the registered handlers so press() can
 * run one by its index in the active list.
 */
#pragma once

// Recording fakes of the desktop platform layers: the window, the tray and the global-hotkey layer. Each keeps
// the list of operations it was asked for and can be told to fail at a given one.

#include "common/errors.h"
#include "shell/global_hotkey_plugin.h"
#include "shell/tray_plugin.h"
#include "shell/window_layer.h"

#include <QStringList>

// The fields start as a hidden 800x600 window at (10, 20) on a 1920x1080 display with a 1920x1040
// work area at the origin; tests overwrite them before the controller reads them.
struct FakeWindow : WindowLayer {
    QStringList calls;
    // Compared with the name passed to op(), for example "onTop"; no operation name is empty, so
    // an empty value never matches.
    QString failAt; // the operation that throws
    // Makes primaryDisplay() throw after it has recorded "display", independently of failAt.
    bool failDisplay = false;
    bool visible = false;
    QSize sz{800, 600};
    QPoint pos{10, 20};
    bool titleBarHidden = false, skipTaskbar = false, onTop = false, focusable = true, preventClose = false;
    DisplayInfo display{QSize(1920, 1080), QSize(1920, 1040), QPoint(0, 0)};
    // Stored by waitUntilReadyToShow and never run by the fake, so the test decides whether the
    // ready callback runs before or after the init task completes.
    std::function<QCoro::Task<>()> readyCallback;
    std::function<void()> onClose;
    bool destroyed = false;

    // Records first and throws second: a failing operation still shows in calls, and the state
    // change that follows op() in the caller is skipped.
    void op(const QString& name) {
        calls << name;
        if (name == failAt)
            throw StateError(QStringLiteral("window failed at ") + name);
    }
    QCoro::Task<> ensureInitialized() override {
        op(QStringLiteral("init"));
        co_return;
    }
    void setCloseListener(std::function<void()> f) override { onClose = std::move(f); }
    // Takes the requested size from the options before storing the callback, so the controller's
    // hub size is visible even if the callback never runs.
    void waitUntilReadyToShow(const WindowOptions& o, std::function<QCoro::Task<>()> cb) override {
        op(QStringLiteral("ready"));
        sz = o.size;
        readyCallback = std::move(cb);
    }
    void setPreventClose(bool p) override {
        op(QStringLiteral("preventClose"));
        preventClose = p;
    }
    void show() override {
        op(QStringLiteral("show"));
        visible = true;
    }
    void focus() override { op(QStringLiteral("focus")); }
    void hide() override {
        op(QStringLiteral("hide"));
        visible = false;
    }
    void destroy() override {
        op(QStringLiteral("destroy"));
        destroyed = true;
    }
    QSize size() override {
        op(QStringLiteral("size"));
        return sz;
    }
    QPoint position() override {
        op(QStringLiteral("position"));
        return pos;
    }
    void setSize(QSize s) override {
        op(QStringLiteral("setSize"));
        sz = s;
    }
    void setPosition(QPoint p) override {
        op(QStringLiteral("setPosition"));
        pos = p;
    }
    // Centres on the full display size, not the work area: with the default 1920x1080 display and
    // a 980x720 window the position becomes (470, 180).
    void center() override {
        op(QStringLiteral("center"));
        pos = QPoint((display.size.width() - sz.width()) / 2, (display.size.height() - sz.height()) / 2);
    }
    void setTitleBarHidden(bool h) override {
        op(QStringLiteral("titleBar"));
        titleBarHidden = h;
    }
    void setSkipTaskbar(bool s) override {
        op(QStringLiteral("skipTaskbar"));
        skipTaskbar = s;
    }
    void setAlwaysOnTop(bool t) override {
        op(QStringLiteral("onTop"));
        onTop = t;
    }
    void setFocusable(bool f) override {
        op(QStringLiteral("focusable"));
        focusable = f;
    }
    // The name is recorded before the failDisplay check, so "display" appears in calls even when
    // the call throws.
    DisplayInfo primaryDisplay() override {
        op(QStringLiteral("display"));
        if (failDisplay)
            throw StateError(QStringLiteral("no display"));
        return display;
    }
};

// Follows the same record-then-throw scheme as FakeWindow; the stored menu and listener let a test
// click items and send mouse events itself.
struct FakeTray : TrayPlugin {
    QStringList calls;
    QString failAt;
    QList<TrayMenuItem> menu;
    TrayListener listener;
    QString icon, tooltip;

    void op(const QString& name) {
        calls << name;
        if (name == failAt)
            throw StateError(QStringLiteral("tray failed at ") + name);
    }
    void setIcon(const QString& p) override {
        op(QStringLiteral("icon"));
        icon = p;
    }
    void setToolTip(const QString& t) override {
        op(QStringLiteral("tooltip"));
        tooltip = t;
    }
    void setContextMenu(const QList<TrayMenuItem>& items) override {
        op(QStringLiteral("menu"));
        menu = items;
    }
    void setListener(TrayListener l) override {
        op(QStringLiteral("listen"));
        listener = std::move(l);
    }
    // Leaves an empty TrayListener in place of the one set before.
    void removeListener() override {
        op(QStringLiteral("unlisten"));
        listener = {};
    }
    void destroy() override { op(QStringLiteral("destroy")); }
};

// Failure is chosen per key here: a key equal to kKeyRightAlt is treated as Right Alt, and any
// other key counts as Ctrl+Win+Space.
struct FakeHotkeys : GlobalHotkeyPlugin {
    QList<HotKey> active;
    QStringList calls;
    bool failCtrlWinSpace = false;
    bool failRightAlt = false;
    std::map<QString, std::function<void()>> handlers;

    // The attempt is logged before the throw, so a refused key appears in calls but not in active
    // or handlers.
    void registerHotKey(const HotKey& h, std::function<void()> onKeyDown) override {
        const bool rightAlt = h.key == kKeyRightAlt;
        calls << (rightAlt ? QStringLiteral("register RightAlt") : QStringLiteral("register CtrlWinSpace"));
        if ((rightAlt && failRightAlt) || (!rightAlt && failCtrlWinSpace))
            throw StateError(QStringLiteral("grab refused"));
        active << h;
        // A second registration with the same identifier replaces the handler in the map.
        handlers[h.identifier] = std::move(onKeyDown);
    }
    void unregisterHotKey(const HotKey& h) override {
        calls << QStringLiteral("unregister");
        // Removes every active key with that identifier; its entry in handlers is kept.
        active.removeIf([&](const HotKey& k) { return k.identifier == h.identifier; });
    }
    // index is a position in active, in registration order, and must be within it; std::map::at
    // throws std::out_of_range when the identifier has no handler.
    void press(int index) { handlers.at(active.at(index).identifier)(); }
};
