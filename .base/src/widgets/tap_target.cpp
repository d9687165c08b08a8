/*
 * A focusable widget that runs its action on a left press and release inside it, or on Space,
 * Return or Enter. It shades itself with 8% ink while pressed and 4% while focused, and paints
 * nothing otherwise.
 */
#include "widgets/tap_target.h"

#include "theme/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

TapTarget::TapTarget(std::function<void()> action, QWidget* parent) : QWidget(parent), m_action(std::move(action)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void TapTarget::makeChildrenTransparent() {
    // Children that exist at this call pass mouse events through, so clicks on them reach the
    // target; children added later are not affected.
    for (auto* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TapTarget::mousePressEvent(QMouseEvent* e) {
    // A press with any other button clears the pressed state.
    m_pressed = e->button() == Qt::LeftButton;
    update();
}

void TapTarget::mouseReleaseEvent(QMouseEvent* e) {
    // A release outside the widget cancels the tap.
    const bool fire = m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    update();
    if (fire && m_action)
        m_action();
}

void TapTarget::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && m_action)
        m_action();
    else
        QWidget::keyPressEvent(e);
}

void TapTarget::paintEvent(QPaintEvent*) {
    // Nothing is painted when the target is neither pressed nor focused.
    if (!m_pressed && !hasFocus())
        return;
    QPainter p(this);
    QColor shade = palette::ink();
    shade.setAlphaF(m_pressed ? 0.08 : 0.04);
    p.fillRect(rect(), shade);
}
