#include "platform/desktop/qt_window_layer.h"

#include "common/coro.h"
#include "common/errors.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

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

void QtWindowLayer::applyFlags() {
    QWidget& win = w();
    const Qt::WindowFlags f = wantedFlags();
    // A show never activates by itself (focus() does): restoring the hub after a dictation leaves the keyboard
    // focus in the application the text went to.
    win.setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (m_appliedFlags != f) {
        const QPoint pos = win.pos();
        const QSize size = win.size();
        win.setWindowFlags(f); // unmaps the window; the caller shows or hides it next
        m_appliedFlags = f;
        placeAt(pos, size);
    }
}

void QtWindowLayer::show() {
    applyFlags();
    QWidget& win = w();
    win.show();
    win.raise();
}

void QtWindowLayer::focus() {
    QWidget& win = w();
    win.raise();
    win.activateWindow();
}

void QtWindowLayer::hide() {
    QWidget& win = w();
    win.hide();
    applyFlags();
}

void QtWindowLayer::destroy() {
    m_preventClose = false;
    if (m_window)
        m_window->hide();
    QCoreApplication::exit(0);
}

QSize QtWindowLayer::size() {
    return w().size();
}

QPoint QtWindowLayer::position() {
    return w().pos();
}

void QtWindowLayer::setSize(QSize size) {
    QWidget& win = w();
    // The hub's pages ask for more room than the voice bar has; the requested size wins.
    win.setMinimumSize(0, 0);
    win.resize(size);
}

void QtWindowLayer::setPosition(QPoint position) {
    placeAt(position, w().size());
}

void QtWindowLayer::placeAt(QPoint position, QSize size) {
    QWidget& win = w();
    // A frameless window is placed by its own geometry: the frame margins Qt remembers from the decorated
    // shape would otherwise shift it.
    if (m_appliedFlags && (*m_appliedFlags & Qt::FramelessWindowHint))
        win.setGeometry(QRect(position, size));
    else
        win.move(position);
}

void QtWindowLayer::center() {
    QWidget& win = w();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        throw StateError(QStringLiteral("no screen"));
    QRect frame = win.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    win.move(frame.topLeft());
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
