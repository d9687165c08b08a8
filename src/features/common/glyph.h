#pragma once

// Material Design icons by their ligature names ("refresh", "content_copy", "mic", …) on top of the shared icon-font
// helper, with the button form the screens need: buttons keep their look when disabled, so do their icons.

#include "widgets/icons.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

// Draws the icon centred in `rect`, as large as the rect's smaller side.
void paintGlyph(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);
// A `size`×`size` icon whose disabled form looks like the enabled one (buttons keep their look when disabled).
QIcon glyphIcon(const QString& name, int size, const QColor& color);

// A fixed-size view of one glyph, for icon tiles and rows: the shared icon view under the screens' names. It takes
// no mouse input.
class GlyphView : public IconView {
    Q_OBJECT
public:
    using IconView::IconView;
    void setGlyph(const QString& name) { setIcon(name); }
    QString glyph() const { return iconName(); }
};
