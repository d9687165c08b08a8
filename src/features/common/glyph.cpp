#include "features/common/glyph.h"

#include <QPainter>
#include <QRectF>

void paintGlyph(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    const qreal side = qMin(rect.width(), rect.height());
    QFont font(QStringLiteral("Material Icons"));
    font.setPixelSize(qMax(1, qRound(side)));
    font.setStyleStrategy(QFont::NoFontMerging);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font);
    painter.setPen(color);
    const QRectF box(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawText(box, Qt::AlignCenter, name);
    painter.restore();
}

QIcon glyphIcon(const QString& name, int size, const QColor& color) {
    QPixmap pm(size * 2, size * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        paintGlyph(p, name, QRectF(0, 0, size, size), color);
    }
    QIcon icon;
    icon.addPixmap(pm, QIcon::Normal);
    icon.addPixmap(pm, QIcon::Disabled);
    return icon;
}
