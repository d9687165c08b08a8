#pragma once

// Floating snack bars: ink background, white text, square corners, shown for a while near the bottom of the
// window above every page. One host per window; pages reach it through SnackBarHost::of(widget). Messages
// queue: a new one waits until the current one has gone.

#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QWidget>

class QLabel;

class SnackBarHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultDurationMs = 4000;

    // Covers `window`'s area (it is a child of it) without taking mouse input outside the bar.
    explicit SnackBarHost(QWidget* window);

    // The host of `widget`'s window; one is created on first use.
    static SnackBarHost* of(QWidget* widget);

    void showSnackBar(const QString& text, int durationMs = kDefaultDurationMs);
    // Removes the bar on screen now; the next queued one follows.
    void hideCurrentSnackBar();
    // Removes the bar on screen and everything queued.
    void clearSnackBars();

    bool isShowing() const { return m_current.has_value(); }
    QString currentText() const;
    int queuedCount() const { return static_cast<int>(m_queue.size()); }
    QWidget* barWidget() const;

Q_SIGNALS:
    void snackBarShown(const QString& text);
    void snackBarHidden(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QString text;
        int durationMs;
    };
    void showNext();
    void place();

    QQueue<Entry> m_queue;
    std::optional<Entry> m_current;
    QWidget* m_bar;
    QLabel* m_label;
    QTimer m_timer;
};
