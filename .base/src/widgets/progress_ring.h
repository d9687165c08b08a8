#pragma once

// An indeterminate circular progress indicator, brand orange by default. It animates only while visible.

#include <QTimer>
#include <QWidget>

class ProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(QWidget* parent = nullptr);
    // A ring of `size` pixels drawn with a `stroke`-wide pen in `color` (small rings inside buttons and rows).
    ProgressRing(int size, const QColor& color, qreal stroke, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_timer;
    int m_phase = 0;
    int m_size = 40;
    QColor m_color;
    qreal m_stroke = 4;
};
