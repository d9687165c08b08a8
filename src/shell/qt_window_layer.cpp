#include "shell/qt_window_layer.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <utility>
#ifndef _WIN32
#include <xcb/xcb.h>
#endif

namespace {

#ifndef _WIN32
xcb_connection_t* xcbConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The withdrawal request of the X11 conventions: a synthetic UnmapNotify sent to the root window.
void sendWithdraw(xcb_connection_t* c, xcb_window_t root, xcb_window_t id) {
    xcb_unmap_notify_event_t event{};
    event.response_type = XCB_UNMAP_NOTIFY;
    event.event = root;
    event.window = id;
    event.from_configure = false;
    xcb_send_event(c, false, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

xcb_window_t rootOf(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    return setup ? xcb_setup_roots_iterator(setup).data->root : 0;
}

// Before a map: the native window must be where Qt placed it. A request the window manager dropped while it still
// held the unmapped window would otherwise show the bar where the hub was. Sent without waiting for an answer.
void placeNativeWindow(QWindow* handle) {
    xcb_connection_t* c = xcbConnection();
    if (!c || !handle)
        return;
    const qreal ratio = handle->devicePixelRatio();
    const QRect logical = handle->geometry();
    const uint32_t values[] = {uint32_t(qRound(logical.x() * ratio)), uint32_t(qRound(logical.y() * ratio)),
                               uint32_t(qRound(logical.width() * ratio)), uint32_t(qRound(logical.height() * ratio))};
    xcb_configure_window(c, static_cast<xcb_window_t>(handle->winId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}
// An X client of XWayland in a Wayland session (main.cpp chooses it there).
bool underXWayland() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
#else
bool underXWayland() {
    return false;
}
// Windows has no window manager holding the window between unmap and map: nothing to wait for.
void placeNativeWindow(QWindow*) {}
#endif

// The flags a window made with `flags` ends up with: Qt adds the title bar's hints (title, menu, buttons) to those
// that leave them out.
Qt::WindowFlags completedWindowFlags(Qt::WindowFlags flags) {
    const QWidget probe(nullptr, flags);
    return probe.windowFlags();
}

} // namespace

// No QObject parent: the shell owns the layer through a shared pointer (one allocation with its count), and a window
// deleting its children would free it a second time, at an address that was never allocated on its own.
QtWindowLayer::QtWindowLayer(QWidget* window) : m_window(window) {
    window->installEventFilter(this);
    m_releaseTimer.setInterval(60);
    connect(&m_releaseTimer, &QTimer::timeout, this, &QtWindowLayer::onReleaseTick);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

QtWindowLayer::~QtWindowLayer() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

QWidget& QtWindowLayer::w() {
    if (!m_window)
        throw StateError(QStringLiteral("the window is gone"));
    return *m_window;
}

QCoro::Task<> QtWindowLayer::ensureInitialized() {
    (void)w();
    co_return;
}

void QtWindowLayer::setCloseListener(std::function<void()> onClose) {
    m_onClose = std::move(onClose);
}

bool QtWindowLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Close) {
        if (m_preventClose)
            event->ignore();
        if (m_onClose)
            m_onClose();
        return m_preventClose;
    }
    return false;
}

void QtWindowLayer::waitUntilReadyToShow(const WindowOptions& options, std::function<QCoro::Task<>()> onReady) {
    QWidget& win = w();
    m_skipTaskbar = options.skipTaskbar;
    m_titleBarHidden = options.titleBarHidden;
    m_appliedFlags = wantedFlags();
    // Flags equal to the window's own, once Qt has completed them, are not set again: setting them re-applies the
    // style to every widget in the window (the hub's whole tree, built by now) and changes nothing.
    if (win.windowFlags() != completedWindowFlags(*m_appliedFlags))
        win.setWindowFlags(*m_appliedFlags);
    if (!options.title.isEmpty())
        win.setWindowTitle(options.title);
    if (options.backgroundColor.isValid()) {
        QPalette pal = win.palette();
        pal.setColor(QPalette::Window, options.backgroundColor);
        win.setPalette(pal);
        win.setAutoFillBackground(true);
    }
    if (options.size.isValid())
        win.resize(options.size);
    if (options.center)
        center();
    // The widget is ready as soon as the event loop has run once (it is polished and laid out by then).
    QTimer::singleShot(0, this, [cb = std::move(onReady)] {
        if (cb)
            fireAndForget(cb(), QStringLiteral("DesktopWindow.showOnce: "));
    });
}

void QtWindowLayer::setPreventClose(bool prevent) {
    m_preventClose = prevent;
}

Qt::WindowFlags QtWindowLayer::wantedFlags() const {
    Qt::WindowFlags f = m_skipTaskbar ? Qt::WindowFlags(Qt::Tool) : Qt::WindowFlags(Qt::Window);
    if (m_titleBarHidden)
        f |= Qt::FramelessWindowHint;
    if (m_alwaysOnTop)
        f |= Qt::WindowStaysOnTopHint;
    if (!m_focusable) {
        f |= Qt::WindowDoesNotAcceptFocus;
        // sway and the other wlroots compositors give every X window they manage the keyboard focus as it maps,
        // whatever its input hint. A window that bypasses the window manager is not managed: it is stacked above
        // the others and the focus stays in the field the text is for.
        if (m_alwaysOnTop && underXWayland())
            f |= Qt::X11BypassWindowManagerHint;
    }
    return f;
}

bool QtWindowLayer::shapePending() const {
    return m_appliedFlags != wantedFlags();
}

void QtWindowLayer::applyFlags() {
    QWidget& win = w();
    const Qt::WindowFlags f = wantedFlags();
    // A show never activates by itself (focus() does): restoring the hub after a dictation leaves the keyboard
    // focus in the application the text went to.
    win.setAttribute(Qt::WA_ShowWithoutActivating, true);
    // Qt hands the attribute to the native window only when it creates it, and ours exists from the first frame.
    if (QWindow* handle = win.windowHandle())
        handle->setProperty("_q_showWithoutActivating", true);
    if (m_appliedFlags != f) {
        // The window manager reads the new shape when the window is mapped again.
        if (win.isVisible()) {
            win.hide();
            awaitRelease();
        }
        // The native window is kept and only its hints change. QWidget::setWindowFlags would destroy and re-create
        // it, and the window manager then maps the new window at a place of its own before it honours ours.
        win.overrideWindowFlags(f);
        if (QWindow* handle = win.windowHandle())
            handle->setFlags(f);
        m_appliedFlags = f;
    }
    if (m_pendingGeometry) {
        const QRect g = *std::exchange(m_pendingGeometry, std::nullopt);
        placeAt(g.topLeft(), g.size());
    }
}

void QtWindowLayer::show() {
    applyFlags();
    if (m_awaitingRelease && !awaitedWindowExists()) {
        // Qt made a new native window: nothing holds it.
        m_awaitingRelease = false;
        m_releaseTimer.stop();
    }
    if (m_awaitingRelease) {
        // Mapped once the window manager has let go of the unmapped window (or has had its time).
        m_showPending = true;
        return;
    }
    showNow(false);
}

void QtWindowLayer::showNow(bool nudge) {
    QWidget& win = w();
    if (!win.isVisible())
        placeNativeWindow(win.windowHandle());
    win.show();
    if (nudge) {
        // Managed again by now, the window is moved by the window manager on request.
        if (QWindow* handle = win.windowHandle()) {
            const QRect g = handle->geometry();
            handle->setGeometry(g.translated(1, 0));
            handle->setGeometry(g);
        }
    }
    win.raise();
    if (std::exchange(m_focusAfterShow, false))
        focus();
}

void QtWindowLayer::focus() {
    if (m_showPending) {
        m_focusAfterShow = true;
        return;
    }
    QWidget& win = w();
    win.raise();
    win.activateWindow();
}

void QtWindowLayer::hide() {
    m_showPending = false;
    m_focusAfterShow = false;
    QWidget& win = w();
    const bool wasVisible = win.isVisible();
    win.hide();
    if (wasVisible && (shapePending() || m_pendingGeometry))
        awaitRelease();
    applyFlags();
}

// After an unmap the window manager still holds the window in its frame until it has handled the unmap; a
// geometry request that reaches it in between is taken for the managed window and dropped, and the next map shows
// the window where it was. Once the window is back under the root window (a ReparentNotify, seen by the native
// event filter) the manager lets requests through. Nothing here waits: a show asked for meanwhile is kept until
// then. A manager that counted the unmap as one of its own (openbox does so now and then) is asked again to let
// go; after 400 ms the window is shown anyway and moved once it is managed again.
void QtWindowLayer::awaitRelease() {
#ifndef _WIN32
    if (!m_reparented || !xcbConnection())
        return;
    QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
    if (!handle)
        return;
    m_awaitedId = handle->winId();
    m_awaitingRelease = true;
    m_releaseAsks = 0;
    m_releaseClock.start();
    m_releaseTimer.start();
#endif
}

void QtWindowLayer::onReleaseTick() {
#ifndef _WIN32
    if (!m_awaitingRelease) {
        m_releaseTimer.stop();
        return;
    }
    xcb_connection_t* c = xcbConnection();
    QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
    if (!awaitedWindowExists()) {
        finishRelease(false);
        return;
    }
    if (m_releaseClock.elapsed() >= kReleaseWaitMs || !c || !handle) {
        debugLog(QStringLiteral("QtWindowLayer: the window manager kept the window where it was; moved after the map"));
        finishRelease(true);
        return;
    }
    if (m_releaseAsks < 3) {
        ++m_releaseAsks;
        sendWithdraw(c, rootOf(c), static_cast<xcb_window_t>(handle->winId()));
    }
#endif
}

bool QtWindowLayer::awaitedWindowExists() const {
    QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
    return handle && handle->winId() == m_awaitedId;
}

void QtWindowLayer::finishRelease(bool nudge) {
    m_awaitingRelease = false;
    m_releaseTimer.stop();
    if (std::exchange(m_showPending, false))
        showNow(nudge);
}

bool QtWindowLayer::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#ifndef _WIN32
    if (eventType != "xcb_generic_event_t" || !m_window)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_REPARENT_NOTIFY)
        return false;
    const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
    QWindow* handle = m_window->windowHandle();
    if (!handle || reparent->window != static_cast<xcb_window_t>(handle->winId()))
        return false;
    xcb_connection_t* c = xcbConnection();
    m_reparented = c && reparent->parent != rootOf(c);
    if (!m_reparented && m_awaitingRelease)
        finishRelease(false);
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
#endif
    return false;
}

void QtWindowLayer::destroy() {
    m_preventClose = false;
    if (m_window)
        m_window->hide();
    QCoreApplication::exit(0);
}

QSize QtWindowLayer::size() {
    return m_pendingGeometry ? m_pendingGeometry->size() : w().size();
}

// Positions are those of the client area: Qt's idea of the frame follows whichever shape was mapped last and
// lags behind the window manager, so a place saved and restored through the frame would drift.
QPoint QtWindowLayer::position() {
    return m_pendingGeometry ? m_pendingGeometry->topLeft() : w().geometry().topLeft();
}

// Where the client area sits inside the window manager's frame of the decorated shape, as last seen on screen.
QPoint QtWindowLayer::frameOffset() {
    QWidget& win = w();
    if (win.isVisible() && m_appliedFlags && !(*m_appliedFlags & Qt::FramelessWindowHint)) {
        const QPoint offset = win.geometry().topLeft() - win.frameGeometry().topLeft();
        if (!offset.isNull())
            m_frameOffset = offset;
    }
    return m_frameOffset;
}

// A window on screen that is about to change its shape keeps its place and size until the next show or hide:
// the hub would otherwise visibly shrink to the bar (or the bar grow to the hub) before it is unmapped.
bool QtWindowLayer::deferGeometry() {
    if (!w().isVisible() || !shapePending())
        return false;
    if (!m_pendingGeometry)
        m_pendingGeometry = QRect(position(), w().size());
    return true;
}

void QtWindowLayer::setSize(QSize size) {
    QWidget& win = w();
    // The hub's pages ask for more room than the voice bar has; the requested size wins.
    win.setMinimumSize(0, 0);
    if (deferGeometry())
        m_pendingGeometry->setSize(size);
    else
        win.resize(size);
}

void QtWindowLayer::setPosition(QPoint position) {
    if (deferGeometry())
        m_pendingGeometry->moveTopLeft(position);
    else
        placeAt(position, w().size());
}

void QtWindowLayer::placeAt(QPoint position, QSize size) {
    QWidget& win = w();
    const QRect client(position, size);
    win.setGeometry(client);
    QWindow* handle = win.windowHandle();
    if (!handle)
        return;
    if (!win.isVisible()) {
        // The window manager is asked to keep the client area where it is (static gravity). Qt asks that only
        // when the native geometry changes; a window it last placed by its frame keeps the other gravity, and the
        // window manager would then put the frame, not the client area, at this place.
        if (handle->geometry() == client)
            handle->setGeometry(client.translated(1, 0));
        handle->setGeometry(client);
    }
}

void QtWindowLayer::center() {
    QWidget& win = w();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        throw StateError(QStringLiteral("no screen"));
    const QSize client = m_pendingGeometry ? m_pendingGeometry->size() : win.size();
    const QPoint offset = (wantedFlags() & Qt::FramelessWindowHint) ? QPoint() : frameOffset();
    // The frame: the title bar above the client area and, as wide as the left one, borders on the other sides.
    QRect frame(QPoint(), client + QSize(2 * offset.x(), offset.y() + offset.x()));
    frame.moveCenter(screen->availableGeometry().center());
    setPosition(frame.topLeft() + offset);
}

void QtWindowLayer::setTitleBarHidden(bool hidden) {
    m_titleBarHidden = hidden;
}

void QtWindowLayer::setSkipTaskbar(bool skip) {
    m_skipTaskbar = skip;
}

void QtWindowLayer::setAlwaysOnTop(bool onTop) {
    m_alwaysOnTop = onTop;
}

void QtWindowLayer::setFocusable(bool focusable) {
    m_focusable = focusable;
}

DisplayInfo QtWindowLayer::primaryDisplay() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        throw StateError(QStringLiteral("no primary display"));
    DisplayInfo info;
    info.size = screen->geometry().size();
    const QRect avail = screen->availableGeometry();
    if (avail.isValid()) {
        info.visibleSize = avail.size();
        info.visiblePosition = avail.topLeft();
    }
    return info;
}
