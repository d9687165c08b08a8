#include "platform/desktop/qt_window_layer.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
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

// After an unmap the window manager still holds the window in its frame until it has handled the unmap; a
// geometry request that reaches it in between is taken for the managed window and dropped, and the next map
// shows the window where it was. Once the window is back under the root window the manager lets requests
// through. A manager that counted the unmap as one of its own (openbox does so now and then) is asked again to
// let go. Bounded: a manager that does not reparent answers at once. True when the window is free.
bool waitUntilReleased(QWindow* handle) {
    xcb_connection_t* c = xcbConnection();
    if (!c || !handle)
        return true;
    const auto id = static_cast<xcb_window_t>(handle->winId());
    QElapsedTimer waited;
    waited.start();
    int asked = 0;
    while (waited.elapsed() < 400) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
        if (!tree)
            return true;
        const bool released = tree->parent == tree->root;
        const xcb_window_t root = tree->root;
        std::free(tree);
        if (released)
            return true;
        if (waited.elapsed() > 60 * (asked + 1) && asked < 3) {
            ++asked;
            sendWithdraw(c, root, id);
        }
        QThread::usleep(500);
    }
    return false;
}

// Before a map: the native window, no longer held by the window manager, must already be where Qt placed it.
// A request the manager dropped while it still held the window would otherwise show the bar where the hub was.
// False when the window could not be placed before the map.
bool settleNativeGeometry(QWindow* handle) {
    xcb_connection_t* c = xcbConnection();
    if (!c || !handle)
        return true;
    const bool released = waitUntilReleased(handle);
    const auto id = static_cast<xcb_window_t>(handle->winId());
    const qreal ratio = handle->devicePixelRatio();
    const QRect logical = handle->geometry();
    const QRect want(QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio)),
                     QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    for (int attempt = 0; attempt < 3; ++attempt) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        if (!g)
            return true;
        const QRect have(g->x, g->y, g->width, g->height);
        std::free(g);
        if (have == want)
            return true;
        if (!released)
            break;
        const uint32_t values[] = {uint32_t(want.x()), uint32_t(want.y()), uint32_t(want.width()),
                                   uint32_t(want.height())};
        xcb_configure_window(c, id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(c);
        QThread::usleep(1000);
    }
    debugLog(QStringLiteral("QtWindowLayer: the window manager kept the window where it was; moved after the map"));
    return false;
}
#else
// Windows has no window manager holding the window between unmap and map: nothing to wait for.
bool waitUntilReleased(QWindow*) {
    return true;
}
bool settleNativeGeometry(QWindow*) {
    return true;
}
#endif

} // namespace

QtWindowLayer::QtWindowLayer(QWidget* window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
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
    if (!m_focusable)
        f |= Qt::WindowDoesNotAcceptFocus;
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
            waitUntilReleased(win.windowHandle());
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
    QWidget& win = w();
    const bool placed = win.isVisible() || settleNativeGeometry(win.windowHandle());
    win.show();
    if (!placed) {
        // Managed again by now, the window is moved by the window manager on request.
        if (QWindow* handle = win.windowHandle()) {
            const QRect g = handle->geometry();
            handle->setGeometry(g.translated(1, 0));
            handle->setGeometry(g);
        }
    }
    win.raise();
}

void QtWindowLayer::focus() {
    QWidget& win = w();
    win.raise();
    win.activateWindow();
}

void QtWindowLayer::hide() {
    QWidget& win = w();
    const bool wasVisible = win.isVisible();
    win.hide();
    if (wasVisible && (shapePending() || m_pendingGeometry))
        waitUntilReleased(win.windowHandle());
    applyFlags();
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
