#pragma once

// The window layer on Windows. Switching the hub window to the voice bar and back changes its window flags,
// which Windows applies by re-creating the native window. Were the visible window resized and moved before that,
// the old page would show for a moment cut to the bar's size, and the bar would show at the hub's old place.
// So a window whose flags are about to change is hidden before its size or place changes, and shown again once,
// on the next turn of the event loop, after the new content has replaced the old.

#include "platform/desktop/qt_window_layer.h"

#include <QTimer>

class WindowsWindowLayer : public QtWindowLayer {
public:
    explicit WindowsWindowLayer(QWidget* window);

    void show() override;
    void focus() override;
    void hide() override;
    void setSize(QSize size) override;
    void setPosition(QPoint position) override;
    void center() override;

    // Whether a show is waiting for the next turn of the event loop.
    bool showPending() const { return m_deferredShow.isActive(); }

private:
    void hideBeforeReshape();

    QTimer m_deferredShow;
    bool m_focusAfterShow = false;
};
