/*
 * Defers a show, and any focus asked for meanwhile, to a single-shot timer while a shape change is
 * pending; hide cancels both.
 */
#include "shell/windows/windows_window_layer.h"

WindowsWindowLayer::WindowsWindowLayer(QWidget* window) : QtWindowLayer(window) {
    m_deferredShow.setSingleShot(true);
    // Interval zero: the timer fires on the next turn of the event loop.
    m_deferredShow.setInterval(0);
    QObject::connect(&m_deferredShow, &QTimer::timeout, this, [this] {
        QtWindowLayer::show();
        if (m_focusAfterShow) {
            m_focusAfterShow = false;
            QtWindowLayer::focus();
        }
    });
}

void WindowsWindowLayer::show() {
    if (!shapePending() && !m_deferredShow.isActive()) {
        QtWindowLayer::show();
        return;
    }
    // Only the window is hidden: its shape and geometry are applied by the show that follows.
    if (QWidget* win = window(); win && win->isVisible())
        win->hide();
    m_deferredShow.start();
}

void WindowsWindowLayer::focus() {
    if (m_deferredShow.isActive())
        m_focusAfterShow = true;
    else
        QtWindowLayer::focus();
}

void WindowsWindowLayer::hide() {
    // Stopping the timer keeps a pending show from bringing back a window just hidden.
    m_deferredShow.stop();
    m_focusAfterShow = false;
    QtWindowLayer::hide();
}
