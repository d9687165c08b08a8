/*
 * Holds the three shared blocks. BrutalCard paints its decoration in boxRect(), keeps room for the
 * shadow through its layout margins, and can act as a tap target for mouse and keys. BrutalButton
 * paints its own box, optional icon and elided label from a ButtonStyle, and routes clicked() to a
 * replaceable handler. Whether that handler is set decides whether the button is enabled.
 * SectionCard only fixes BrutalCard's colours.
 */
#include "widgets/section_card.h"

#include "widgets/accessible_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {
constexpr int kIconSize = 18;
constexpr int kIconGap = 8;
} // namespace

BrutalCard::BrutalCard(QWidget* child, QMargins padding, QColor borderColor, QColor fill, bool shadow, QWidget* parent)
    : QWidget(parent), m_child(child), m_decoration(brutalCardDecoration(shadow, borderColor, fill)) {
    const int b = m_decoration.borderWidth;
    auto* layout = new QVBoxLayout(this);
    // The child sits inside padding plus border on every side, with the shadow's room added on the
    // right and bottom; with padding 16 and border b, that is 16 + b from each edge of the box.
    layout->setContentsMargins(padding + QMargins(b, b, b, b) + m_decoration.shadowExtent());
    layout->setSpacing(0);
    if (m_child)
        layout->addWidget(m_child);
    // The Expanding horizontal policy is what makes cards full width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QRect BrutalCard::boxRect() const {
    return rect().marginsRemoved(m_decoration.shadowExtent());
}

void BrutalCard::setFill(const QColor& fill) {
    // An unchanged fill skips the repaint.
    if (m_decoration.fill == fill)
        return;
    m_decoration.fill = fill;
    update();
}

void BrutalCard::setTappable(bool tappable) {
    m_tappable = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
    // A tappable card is a button named by its title (its accessible name).
    if (tappable)
        setAccessibleButton(this, accessibleName(), [this] { Q_EMIT tapped(); });
    else
        clearAccessibleButton(this);
}

void BrutalCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintBoxDecoration(p, boxRect(), m_decoration);
    // While the card is pressed, an 8% ink shade covers the box inside the border.
    if (m_pressed) {
        QColor shade = palette::ink();
        shade.setAlphaF(0.08);
        const int b = m_decoration.borderWidth;
        p.fillRect(boxRect().marginsRemoved(QMargins(b, b, b, b)), shade);
    }
}

void BrutalCard::mousePressEvent(QMouseEvent* event) {
    // Only a left press inside the box counts, so the shadow strip does not react.
    if (m_tappable && event->button() == Qt::LeftButton && boxRect().contains(event->position().toPoint())) {
        m_pressed = true;
        update();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void BrutalCard::mouseReleaseEvent(QMouseEvent* event) {
    // Any left release clears the shade, but tapped() fires only when the release is still inside
    // the box, so dragging out cancels the tap.
    if (m_pressed && event->button() == Qt::LeftButton) {
        m_pressed = false;
        update();
        event->accept();
        if (boxRect().contains(event->position().toPoint()))
            Q_EMIT tapped();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void BrutalCard::keyPressEvent(QKeyEvent* event) {
    // Keyboard activation emits at once, without showing the pressed shade.
    if (m_tappable &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        Q_EMIT tapped();
        return;
    }
    QWidget::keyPressEvent(event);
}

BrutalButton::BrutalButton(const QString& label, std::function<void()> onPressed, std::optional<Icon> icon,
                           bool fullWidth, bool secondary, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_secondary(secondary),
      m_style(secondary ? brutalSecondaryButtonStyle() : brutalPrimaryButtonStyle()) {
    setText(label);
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The connection is made once; the current handler is looked up on each click.
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Copy first: the handler may replace itself (a screen going busy).
        if (auto handler = m_onPressed)
            handler();
    });
    // This also sets the enabled state and the cursor, so a button built without a handler starts
    // disabled.
    setOnPressed(std::move(onPressed));
}

void BrutalButton::setLabel(const QString& label) {
    setText(label);
    updateGeometry();
    update();
}

void BrutalButton::setOnPressed(std::function<void()> onPressed) {
    m_onPressed = std::move(onPressed);
    // Disabled buttons keep their look (paintEvent ignores the state) and only stop reacting.
    setEnabled(static_cast<bool>(m_onPressed));
    setCursor(m_onPressed ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QFont BrutalButton::labelFont() const {
    QFont f = font();
    // The label font keeps the widget's font family but always uses 14 px and extra-bold weight.
    f.setPixelSize(14);
    f.setWeight(QFont::ExtraBold);
    return f;
}

// Example: a label 80 px wide and 17 px high plus an icon gives 80 + 18 + 8 = 106 by max(17, 18) =
// 18, before the style's padding is added.
QSize BrutalButton::sizeHint() const {
    const QFontMetrics fm(labelFont());
    int contentW = fm.horizontalAdvance(text());
    int contentH = fm.height();
    if (m_icon) {
        contentW += kIconSize + kIconGap;
        contentH = qMax(contentH, kIconSize);
    }
    const QMargins pad = m_style.padding;
    return {contentW + pad.left() + pad.right(), contentH + pad.top() + pad.bottom()};
}

QSize BrutalButton::minimumSizeHint() const {
    // Because the minimum equals the preferred size, layouts do not shrink the button below its
    // full label and padding.
    return sizeHint();
}

void BrutalButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    // The style has elevation 0, so its shadow colour never shows.
    BoxDecoration box;
    box.fill = m_style.background;
    box.borderColor = m_style.outlineColor;
    box.borderWidth = m_style.outlineWidth;
    paintBoxDecoration(p, r, box);
    // While the button is held down, a 12% tint of the foreground colour is laid inside the
    // outline.
    if (isDown()) {
        QColor overlay = m_style.foreground;
        overlay.setAlphaF(0.12);
        const int b = m_style.outlineWidth;
        p.fillRect(r.marginsRemoved(QMargins(b, b, b, b)), overlay);
    }

    const QFont f = labelFont();
    const QFontMetrics fm(f);
    const int textW = fm.horizontalAdvance(text());
    const int contentW = textW + (m_icon ? kIconSize + kIconGap : 0);
    const QRect inner = r.marginsRemoved(m_style.padding);
    // Icon and label are centred as one block (nudged 1 px right) but never start left of the
    // padding. Example: width 200 gives centre x 99, so content 106 wide starts at 99 - 53 + 1 =
    // 47.
    int x = r.center().x() - contentW / 2 + 1;
    x = qMax(x, inner.left());
    if (m_icon) {
        // The icon is centred vertically on the button's centre line, shifted half a pixel down.
        const QRectF iconRect(x, r.center().y() - kIconSize / 2.0 + 0.5, kIconSize, kIconSize);
        paintIcon(p, *m_icon, iconRect, m_style.foreground);
        x += kIconSize + kIconGap;
    }
    p.setFont(f);
    p.setPen(m_style.foreground);
    // QRect::right() is the last pixel, so the +1 turns it into a width; a label that does not fit
    // ends in an ellipsis before the right padding.
    const QString shown = fm.elidedText(text(), Qt::ElideRight, qMax(0, inner.right() - x + 1));
    p.drawText(QRect(x, r.top(), r.right() - x + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// Uses the brand orange border, white fill and shadow, with equal padding on all sides.
SectionCard::SectionCard(QWidget* child, int padding, QWidget* parent)
    : BrutalCard(child, QMargins(padding, padding, padding, padding), palette::brandOrange(), palette::white(), true,
                 parent) {}
