/*
 * Wraps the material icon helpers. `paintGlyph` paints straight onto a painter, `glyphIcon` builds
 * a `QIcon`, and `GlyphView` is a fixed square widget that repaints its named glyph.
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
    // The same pixmap serves the disabled state, so a disabled button's icon keeps its normal
    // look.
    icon.addPixmap(pm, QIcon::Disabled);
    return icon;
}

GlyphView::GlyphView(const QString& name, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_name(name), m_color(color) {
    setFixedSize(size, size);
    // Mouse events pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::setGlyph(const QString& name) {
    // An unchanged name skips the repaint; `setColor` always repaints.
    if (m_name == name)
        return;
    m_name = name;
    update();
}

void GlyphView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void GlyphView::paintEvent(QPaintEvent*) {
    // An empty name paints nothing.
    if (m_name.isEmpty())
        return;
    QPainter p(this);
    paintGlyph(p, m_name, QRectF(rect()), m_color);
}
