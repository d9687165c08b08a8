/*
 * Draws a spinning arc, driven by a 16 ms timer that steps m_phase through 0..359 and repaints.
 * The timer runs only between the show and hide events.
 */
#include "widgets/progress_ring.h"

#include "theme/theme.h"

#include <QPainter>

ProgressRing::ProgressRing(QWidget* parent) : ProgressRing(40, palette::brandOrange(), 4, parent) {}

ProgressRing::ProgressRing(int size, const QColor& color, qreal stroke, QWidget* parent)
    : QWidget(parent), m_size(size), m_color(color), m_stroke(stroke) {
    setFixedSize(size, size);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % 360;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_color, m_stroke, Qt::SolidLine, Qt::FlatCap));
    // Rings of 40 px or more are inset 4 px; smaller ones are inset half the stroke, which keeps
    // the pen inside the widget.
    const qreal inset = m_size >= 40 ? 4 : m_stroke / 2;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // The arc grows and shrinks while it turns.
    const int span = 40 + static_cast<int>(200 * (0.5 + 0.5 * qSin(m_phase * M_PI / 90.0)));
    // The angles are in 1/16°, and the negative start turns the arc clockwise 4° per step; 360
    // steps make exactly four turns, so the wrap at 360 does not jump.
    p.drawArc(r, -m_phase * 4 * 16, span * 16);
}

void ProgressRing::showEvent(QShowEvent*) {
    m_timer.start();
}

void ProgressRing::hideEvent(QHideEvent*) {
    m_timer.stop();
}
