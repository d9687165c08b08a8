#pragma once

// The window-management layer under the desktop shell: the one application window and the primary display.
// The shell drives it only through this interface; QtWindowLayer is the real one, tests use a recording fake.
// Every operation throws on a platform failure (the shell decides which failures it swallows).

#include <QColor>
#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

struct WindowOptions {
    QSize size;
    bool center = false;
    QColor backgroundColor;
    bool skipTaskbar = false;
    bool titleBarHidden = false;
    QString title;
};

// The primary display in logical pixels; the work area (visible size and position) when the system reports one.
struct DisplayInfo {
    QSize size;
    std::optional<QSize> visibleSize;
    std::optional<QPoint> visiblePosition;
};

class WindowLayer {
public:
    virtual ~WindowLayer() = default;

    virtual QCoro::Task<> ensureInitialized() = 0;
    // The close event of the window (title-bar button, the system's close command). With prevent-close on, the
    // window stays open and only this listener runs.
    virtual void setCloseListener(std::function<void()> onClose) = 0;
    // Applies the options, then runs `onReady` once the window can be shown. Returns at once.
    virtual void waitUntilReadyToShow(const WindowOptions& options, std::function<QCoro::Task<>()> onReady) = 0;

    virtual void setPreventClose(bool prevent) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    // Destroys the window; the application ends with it.
    virtual void destroy() = 0;

    // Size and place of the client area (inside any title bar and borders the system draws).
    virtual QSize size() = 0;
    virtual QPoint position() = 0;
    virtual void setSize(QSize size) = 0;
    virtual void setPosition(QPoint position) = 0;
    virtual void center() = 0;
    virtual void setTitleBarHidden(bool hidden) = 0;
    virtual void setSkipTaskbar(bool skip) = 0;
    virtual void setAlwaysOnTop(bool onTop) = 0;
    // A window that is not focusable is shown without being activated and never takes the keyboard focus
    // (the voice bar: the application the user types in keeps it).
    virtual void setFocusable(bool focusable) = 0;

    virtual DisplayInfo primaryDisplay() = 0;
};
