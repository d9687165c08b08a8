#pragma once

// The window layer over one Qt top-level widget. The window shapes map to window flags: a hidden title bar is
// a frameless window, skip-taskbar a tool window, always-on-top the stays-on-top hint, and a window that is not
// focusable carries the X11 input hint "no input" and is shown without activation. A window manager reads these
// hints when a window is mapped, so the flags, and the geometry of a window on screen whose shape changes, are
// collected and applied together by the next show or hide.

#include "shell/window_layer.h"

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QtWindowLayer : public QObject, public WindowLayer, public QAbstractNativeEventFilter {
public:
    explicit QtWindowLayer(QWidget* window);
    ~QtWindowLayer() override;

    QCoro::Task<> ensureInitialized() override;
    void setCloseListener(std::function<void()> onClose) override;
    void waitUntilReadyToShow(const WindowOptions& options, std::function<QCoro::Task<>()> onReady) override;
    void setPreventClose(bool prevent) override;
    void show() override;
    void focus() override;
    void hide() override;
    void destroy() override;
    QSize size() override;
    QPoint position() override;
    void setSize(QSize size) override;
    void setPosition(QPoint position) override;
    void center() override;
    void setTitleBarHidden(bool hidden) override;
    void setSkipTaskbar(bool skip) override;
    void setAlwaysOnTop(bool onTop) override;
    void setFocusable(bool focusable) override;
    DisplayInfo primaryDisplay() override;

    QWidget* window() const { return m_window; }
    // A show waits for the window manager to let go of the window it just unmapped.
    bool showPending() const { return m_showPending; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether the window shape asked for differs from the one applied (the next show or hide applies it).
    bool shapePending() const;

private:
    QWidget& w();
    Qt::WindowFlags wantedFlags() const;
    bool deferGeometry();
    QPoint frameOffset();
    void applyFlags();
    void placeAt(QPoint position, QSize size);
    void showNow(bool nudge);
    void awaitRelease();
    void onReleaseTick();
    void finishRelease(bool nudge);
    bool awaitedWindowExists() const;

    static constexpr int kReleaseWaitMs = 400;

    QPointer<QWidget> m_window;
    std::function<void()> m_onClose;
    bool m_preventClose = false;
    bool m_titleBarHidden = false;
    bool m_skipTaskbar = false;
    bool m_alwaysOnTop = false;
    bool m_focusable = true;
    std::optional<Qt::WindowFlags> m_appliedFlags;
    std::optional<QRect> m_pendingGeometry;
    QPoint m_frameOffset;
    // X11: the window manager holds the window in a frame of its own (it reparented it).
    bool m_reparented = false;
    bool m_awaitingRelease = false;
    bool m_showPending = false;
    bool m_focusAfterShow = false;
    int m_releaseAsks = 0;
    WId m_awaitedId = 0;
    QElapsedTimer m_releaseClock;
    QTimer m_releaseTimer;
};
