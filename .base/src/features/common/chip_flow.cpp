/*
 * Shows texts as fixed-height chips laid left to right and wrapped onto new rows. `layoutChips` is
 * the single source of geometry: `heightForWidth`, `sizeHint` and `paintEvent` all call it, so the
 * reported height matches what is drawn.
 */
#include "features/common/chip_flow.h"

#include "theme/theme.h"

#include <QPainter>

namespace {
constexpr int kHeight = 24;
constexpr int kSpacing = 6;
constexpr int kPad = 8;
} // namespace

ChipFlow::ChipFlow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("changeChips"));
    setFont(themeFont(12, 600));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets parent layouts ask how tall the wrapped rows are at a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ChipFlow::setChips(const QStringList& chips) {
    // An identical list skips both the geometry update and the repaint.
    if (chips == m_chips)
        return;
    m_chips = chips;
    setAccessibleName(chips.join(QStringLiteral("、")));
    updateGeometry();
    update();
}

QList<QRect> ChipFlow::layoutChips(int width) const {
    const QFontMetrics fm(font());
    QList<QRect> rects;
    int x = 0;
    int y = 0;
    for (const QString& chip : m_chips) {
        // Each chip is its text advance plus 8 pixels each side plus 4, capped at the full width;
        // a 40-pixel text gives a 60-pixel chip.
        const int w = qMin(width, fm.horizontalAdvance(chip) + 2 * kPad + 4);
        // Wraps only when the chip is not first in its row, so an over-wide chip still sits alone.
        // At width 100, two 60-pixel chips place the second at x 66, and 66 + 60 > 100 moves it to
        // y 30.
        if (x > 0 && x + w > width) {
            x = 0;
            y += kHeight + kSpacing;
        }
        rects << QRect(x, y, w, kHeight);
        x += w + kSpacing;
    }
    return rects;
}

int ChipFlow::heightForWidth(int width) const {
    const QList<QRect> rects = layoutChips(width);
    // `QRect::bottom` is top + height - 1, hence the +1; two rows give 30 + 24 = 54, and no chips
    // give 0.
    return rects.isEmpty() ? 0 : rects.last().bottom() + 1;
}

QSize ChipFlow::sizeHint() const {
    // Before the widget has a width, the hint is computed for 320 pixels.
    const int w = width() > 0 ? width() : 320;
    return QSize(w, heightForWidth(w));
}

void ChipFlow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QFontMetrics fm(font());
    const QList<QRect> rects = layoutChips(width());
    for (int i = 0; i < rects.size(); ++i) {
        const QRect r = rects[i];
        p.fillRect(r, palette::cream());
        p.setPen(QPen(palette::ink(), 2));
        p.setBrush(Qt::NoBrush);
        // The outline is drawn one pixel inside the fill so the 2-pixel pen stays within the chip.
        p.drawRect(QRectF(r).adjusted(1, 1, -1, -1));
        // The text area is inset 10 pixels each side, matching the elision width of chip width
        // minus 20.
        p.drawText(r.adjusted(kPad + 2, 0, -kPad - 2, 0), Qt::AlignCenter,
                   fm.elidedText(m_chips[i], Qt::ElideRight, r.width() - 2 * kPad - 4));
    }
}
