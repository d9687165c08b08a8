/*
 * A 40 x 40 spinner whose timer runs only while the widget is shown. Each 16 ms tick advances
 * m_phase by one, wrapping at 360, and asks for a repaint; paintEvent turns the phase into an
 * orange arc.
 */
#include "widgets/progress_ring.h"

#include "theme/theme.h"

#include <QPainter>

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(40, 40);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % 360;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::brandOrange(), 4, Qt::SolidLine, Qt::FlatCap));
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    // The arc grows and shrinks while it turns.
    const int span = 40 + static_cast<int>(200 * (0.5 + 0.5 * qSin(m_phase * M_PI / 90.0)));
    // Angles are in sixteenths of a degree, and a negative start turns the arc clockwise by 4
    // degrees per tick. The span swings between 40 and 240 degrees, twice per 360-tick cycle.
    p.drawArc(r, -m_phase * 4 * 16, span * 16);
}

void ProgressRing::showEvent(QShowEvent*) {
    m_timer.start();
}

void ProgressRing::hideEvent(QHideEvent*) {
    m_timer.stop();
}
