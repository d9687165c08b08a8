#include "platform/desktop/windows_window_layer.h"

WindowsWindowLayer::WindowsWindowLayer(QWidget* window) : QtWindowLayer(window) {
    m_deferredShow.setSingleShot(true);
    m_deferredShow.setInterval(0);
    QObject::connect(&m_deferredShow, &QTimer::timeout, this, [this] {
        QtWindowLayer::show();
        if (m_focusAfterShow) {
            m_focusAfterShow = false;
            QtWindowLayer::focus();
        }
    });
}

void WindowsWindowLayer::hideBeforeReshape() {
    QWidget* win = window();
    if (win && win->isVisible() && flagsChangePending())
        win->hide(); // only the window: its flags are applied by the show that follows
}

void WindowsWindowLayer::show() {
    if (!flagsChangePending() && !m_deferredShow.isActive()) {
        QtWindowLayer::show();
        return;
    }
    // The caller swaps the window's content after this returns (the voice bar for the page, or back).
    hideBeforeReshape();
    m_deferredShow.start();
}

void WindowsWindowLayer::focus() {
    if (m_deferredShow.isActive())
        m_focusAfterShow = true;
    else
        QtWindowLayer::focus();
}

void WindowsWindowLayer::hide() {
    m_deferredShow.stop();
    m_focusAfterShow = false;
    QtWindowLayer::hide();
}

void WindowsWindowLayer::setSize(QSize size) {
    hideBeforeReshape();
    QtWindowLayer::setSize(size);
}

void WindowsWindowLayer::setPosition(QPoint position) {
    hideBeforeReshape();
    QtWindowLayer::setPosition(position);
}

void WindowsWindowLayer::center() {
    hideBeforeReshape();
    QtWindowLayer::center();
}
