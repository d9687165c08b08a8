/*
 * Thin wrappers over the shared icon-font helpers: painting is passed straight through, and the
 * icon form reuses one rendered pixmap for both the normal and the disabled state.
 */
#include "features/common/glyph.h"

#include "widgets/icons.h"

#include <QPainter>
#include <QRectF>

void paintGlyph(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    paintMaterialIcon(painter, name, rect, color);
}

QIcon glyphIcon(const QString& name, int size, const QColor& color) {
    const QPixmap pm = materialIcon(name, size, color, 2.0);
    QIcon icon;
    icon.addPixmap(pm, QIcon::Normal);
    icon.addPixmap(pm, QIcon::Disabled);
    return icon;
}
