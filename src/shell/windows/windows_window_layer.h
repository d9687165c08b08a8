#pragma once

// The window layer on Windows. When the hub window switches to the voice bar and back, its shape changes and the
// caller swaps its content (the bar for the page, or back) only after asking for the show. A window shown at once
// would be on screen for a moment in its new shape with the old content, or in its old shape with the new one;
// here a window whose shape changes is hidden at the show and shown again once, on the next turn of the event
// loop, when the new content is in place and laid out.

#include "shell/qt_window_layer.h"

#include <QTimer>

class WindowsWindowLayer : public QtWindowLayer {
public:
    explicit WindowsWindowLayer(QWidget* window);

    void show() override;
    void focus() override;
    void hide() override;

    // Whether a show is waiting for the next turn of the event loop.
    bool showPending() const { return m_deferredShow.isActive(); }

private:
    QTimer m_deferredShow;
    bool m_focusAfterShow = false;
};
