/*
 * Draws Material icon glyphs by writing their ligature names in the icon font, looked up once at
 * two fixed system paths. GlyphView and glyphIcon both draw through paintGlyph. paintGlyph draws
 * nothing when the font was not found or the name is empty.
 */
#include "features/workbench/glyph.h"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>

namespace {

// The family of the icon font, loaded once; empty when the font is not installed.
QString glyphFamily() {
    // A function-local static is initialised only on the first call, so the font is registered at
    // most once per process. A missing font is cached as empty too, so a font installed later is
    // not found until restart.
    static const QString family = [] {
        for (const char* path : {"/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
                                 "/usr/share/fonts/opentype/material-design-icons-iconfont/MaterialIcons-Regular.otf"}) {
            if (!QFile::exists(QString::fromLatin1(path)))
                continue;
            // addApplicationFont returns -1 on failure; the family list is then empty and the next
            // path is tried.
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.first();
        }
        return QString();
    }();
    return family;
}

void paintGlyph(QPainter& p, const QRectF& rect, const QString& name, int size, const QColor& color) {
    const QString family = glyphFamily();
    // Returning without drawing keeps the ligature name from appearing as plain text in a fallback
    // font.
    if (family.isEmpty() || name.isEmpty())
        return;
    QFont font(family);
    font.setPixelSize(size);
    p.setFont(font);
    p.setPen(color);
    p.drawText(rect, Qt::AlignCenter, name);
}

} // namespace

GlyphView::GlyphView(const QString& name, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_name(name), m_size(size), m_color(color) {
    // The widget is exactly the glyph's pixel size and lets mouse events through to whatever it
    // sits on.
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::setGlyph(const QString& name) {
    // Setting the same name again skips the repaint.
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
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    paintGlyph(p, rect(), m_name, m_size, m_color);
}

QIcon glyphIcon(const QString& name, int size, const QColor& color) {
    // The pixmap has twice the pixels with a device pixel ratio of 2, so its logical size is still
    // `size`: 24 gives a 48 × 48 pixmap shown as 24 × 24, sharp on double-density screens.
    QPixmap pm(size * 2, size * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    paintGlyph(p, QRectF(0, 0, size, size), name, size, color);
    p.end();
    return QIcon(pm);
}
