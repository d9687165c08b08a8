#include "widgets/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace {

QPainterPath housePath() {
    QPainterPath p;
    p.moveTo(12, 3.5);
    p.lineTo(20.5, 10.5);
    p.lineTo(20.5, 20.5);
    p.lineTo(14.5, 20.5);
    p.lineTo(14.5, 14.5);
    p.lineTo(9.5, 14.5);
    p.lineTo(9.5, 20.5);
    p.lineTo(3.5, 20.5);
    p.lineTo(3.5, 10.5);
    p.closeSubpath();
    return p;
}

} // namespace

void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color, bool filled) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(rect.topLeft());
    painter.scale(rect.width() / 24.0, rect.height() / 24.0);
    QPen pen(color, filled ? 2.4 : 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    switch (icon) {
    case Icon::Home:
        if (filled) {
            painter.setBrush(color);
            painter.drawPath(housePath());
        } else {
            painter.drawPath(housePath());
        }
        break;
    case Icon::History: {
        // A clock face opened at the left into a counter-clockwise arrow.
        QPainterPath arc;
        arc.arcMoveTo(QRectF(4, 4, 16, 16), 200);
        arc.arcTo(QRectF(4, 4, 16, 16), 200, -320);
        painter.drawPath(arc);
        QPainterPath head;
        head.moveTo(1.8, 9.5);
        head.lineTo(4.6, 13.2);
        head.lineTo(7.8, 10.0);
        painter.drawPath(head);
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 12.2));
        painter.drawLine(QPointF(12, 12.2), QPointF(15.2, 14.4));
        break;
    }
    case Icon::Person:
        if (filled) {
            painter.setBrush(color);
            painter.drawEllipse(QPointF(12, 8), 4, 4);
            QPainterPath body;
            body.moveTo(4, 20.5);
            body.cubicTo(4, 15.5, 8, 14, 12, 14);
            body.cubicTo(16, 14, 20, 15.5, 20, 20.5);
            body.closeSubpath();
            painter.drawPath(body);
        } else {
            painter.drawEllipse(QPointF(12, 8), 3.8, 3.8);
            QPainterPath body;
            body.moveTo(4.5, 20.5);
            body.cubicTo(4.5, 16, 8, 14.5, 12, 14.5);
            body.cubicTo(16, 14.5, 19.5, 16, 19.5, 20.5);
            body.closeSubpath();
            painter.drawPath(body);
        }
        break;
    case Icon::Mic: {
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        QPainterPath cup;
        cup.moveTo(5.5, 11);
        cup.cubicTo(5.5, 15, 8.5, 17.5, 12, 17.5);
        cup.cubicTo(15.5, 17.5, 18.5, 15, 18.5, 11);
        painter.drawPath(cup);
        painter.drawLine(QPointF(12, 17.5), QPointF(12, 21));
        break;
    }
    case Icon::Translate: {
        // A CJK-style glyph block at the top left and a Latin "A" at the bottom right.
        painter.drawLine(QPointF(3, 5), QPointF(12, 5));
        painter.drawLine(QPointF(7.5, 3), QPointF(7.5, 5));
        QPainterPath g;
        g.moveTo(4.5, 7.5);
        g.cubicTo(6, 11, 8, 13, 11.5, 14.5);
        g.moveTo(10.5, 7.5);
        g.cubicTo(9, 11, 7, 13, 3.5, 14.5);
        painter.drawPath(g);
        QPainterPath a;
        a.moveTo(12.5, 21);
        a.lineTo(16.5, 10.5);
        a.lineTo(20.5, 21);
        a.moveTo(14, 17.5);
        a.lineTo(19, 17.5);
        painter.drawPath(a);
        break;
    }
    case Icon::EditNote: {
        painter.drawLine(QPointF(3.5, 6), QPointF(15, 6));
        painter.drawLine(QPointF(3.5, 10.5), QPointF(15, 10.5));
        painter.drawLine(QPointF(3.5, 15), QPointF(9.5, 15));
        QPainterPath pencil;
        pencil.moveTo(12.5, 20.5);
        pencil.lineTo(12.5, 18);
        pencil.lineTo(19, 11.5);
        pencil.lineTo(21.5, 14);
        pencil.lineTo(15, 20.5);
        pencil.closeSubpath();
        painter.drawPath(pencil);
        break;
    }
    case Icon::Podcasts: {
        // A broadcast mark: a centre dot on a short stem with two pairs of arcs around it.
        painter.setBrush(color);
        painter.drawEllipse(QPointF(12, 10.5), 2, 2);
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(12, 13.5), QPointF(12, 21));
        painter.drawArc(QRectF(7, 5.5, 10, 10), 30 * 16, 120 * 16);
        painter.drawArc(QRectF(7, 5.5, 10, 10), 210 * 16, 120 * 16);
        painter.drawArc(QRectF(3, 1.5, 18, 18), 35 * 16, 110 * 16);
        painter.drawArc(QRectF(3, 1.5, 18, 18), 215 * 16, 110 * 16);
        break;
    }
    case Icon::ChevronRight: {
        QPainterPath p;
        p.moveTo(9, 5.5);
        p.lineTo(15.5, 12);
        p.lineTo(9, 18.5);
        painter.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.drawPath(p);
        break;
    }
    case Icon::ArrowBack: {
        QPainterPath p;
        p.moveTo(20, 12);
        p.lineTo(4.5, 12);
        p.moveTo(11, 5.5);
        p.lineTo(4.5, 12);
        p.lineTo(11, 18.5);
        painter.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.drawPath(p);
        break;
    }
    }
    painter.restore();
}

IconView::IconView(Icon icon, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_color(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(Icon icon, bool filled) {
    m_icon = icon;
    m_filled = filled;
    update();
}

void IconView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintIcon(p, m_icon, QRectF(rect()), m_color, m_filled);
}
