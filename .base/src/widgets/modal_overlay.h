#pragma once

// Modal dialogs inside the hub window: a barrier over the whole window with the dialog centred on it. Everything
// behind the barrier is disabled while the dialog is open, so neither the mouse nor the keyboard reaches it. A
// barrier that is dismissible closes the dialog on a click outside it (and on Escape), without a result.

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    // The result of a dialog closed by its barrier.
    static constexpr int kDismissed = -1;

    struct Options {
        QColor barrierColor = QColor(0, 0, 0, 138);
        bool barrierDismissible = true;
        // The largest size of the dialog for a window of the given size; the dialog takes its preferred height
        // within it.
        std::function<QSize(QSize)> maxSize = [](QSize window) {
            return QSize(qMin(400, window.width() - 80), window.height() - 48);
        };
    };

    // Opens at once over the window of `context`, holding `content`.
    ModalOverlay(QWidget* context, QWidget* content, Options options);
    ~ModalOverlay() override;

    QWidget* content() const { return m_content; }
    const Options& options() const { return m_options; }
    // Closes with `result`; the overlay is deleted afterwards.
    void done(int result);
    bool isClosing() const { return m_closing; }
    // Steps aside, hidden with the window usable again, or comes back (while the window shows the voice bar).
    void setSuspended(bool suspended);

    // The overlays open over `window`, bottom to top.
    static QList<ModalOverlay*> openIn(const QWidget* window);

    // Opens `content` over `context`'s window and waits until it closes: its result (kDismissed for the
    // barrier), or nothing when the window went away first.
    static QCoro::Task<std::optional<int>> open(QWidget* context, QWidget* content, Options options);

Q_SIGNALS:
    void finished(int result);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();

    QWidget* m_content;
    Options m_options;
    QList<QPointer<QWidget>> m_disabled;
    QPointer<QWidget> m_previousFocus;
    bool m_closing = false;
};

// A modal alert over `context`'s window: a title, a body and two buttons (a text button that closes without
// confirming, a filled button that confirms). True only when closed by the confirming button; a click outside
// closes it without confirmation.
QCoro::Task<bool> showAlertDialog(QWidget* context, QString title, QString body, QString cancelLabel,
                                  QString confirmLabel);
