#include "app/first_frame.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>

namespace {

// Waits for the first Expose of a window that is visible, then hands over to the event loop so the frame that
// the expose triggered is finished before the callback runs.
class ExposeWatcher : public QObject {
public:
    ExposeWatcher(QWindow* window, QPointer<QWidget> widget, std::function<void()> callback)
        : QObject(window), m_widget(std::move(widget)), m_callback(std::move(callback)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            schedule(m_widget, std::move(m_callback));
            deleteLater();
        }
        return false;
    }

public:
    static void schedule(QPointer<QWidget> widget, std::function<void()> callback) {
        QTimer::singleShot(0, widget.data(), [widget, cb = std::move(callback)] {
            if (widget)
                cb();
        });
    }

private:
    QPointer<QWidget> m_widget;
    std::function<void()> m_callback;
};

} // namespace

void afterFirstFrame(QWidget* window, std::function<void()> callback) {
    QPointer<QWidget> guard(window);
    QWindow* handle = window->windowHandle();
    if (handle && handle->isExposed()) {
        ExposeWatcher::schedule(guard, std::move(callback));
        return;
    }
    if (!handle) {
        window->winId(); // creates the native window so its expose can be watched
        handle = window->windowHandle();
    }
    new ExposeWatcher(handle, guard, std::move(callback));
}

void traceFirstFrame(QWidget* window) {
    afterFirstFrame(window, [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        std::printf("mirelo-first-frame-epoch-ns %lld\n", static_cast<long long>(ns));
        std::fflush(stdout);
    });
}
