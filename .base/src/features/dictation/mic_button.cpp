/*
 * A round microphone widget that turns mouse and keyboard holds into pointerDown, pointerUp and
 * pointerCancelled signals. It also animates between an idle and an active look. m_held and
 * m_heldByKey record which input owns the current hold, so a mouse release cannot end a key hold
 * and a key release cannot end a mouse hold. release() is the single exit point: it clears both
 * flags, drops the mouse grab and emits the ending signal. setActive drives a 0–1 progress value,
 * which diameter, fillColor and paintEvent read.
 */
#include "features/dictation/mic_button.h"

#include "features/common/glyph.h"
#include "theme/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

MicButton::MicButton(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("micButton"));
    setAccessibleName(QStringLiteral("麦克风"));
    // Keyboard focus by Tab only: a click would otherwise leave a focus ring around the button after every press.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // The widget is square at the active diameter plus the shadow offset plus 4 px: 100 + 6 + 4 =
    // 110 px.
    setFixedSize(sizeHint());
    m_animation.setDuration(kAnimationMs);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    // Each animation step stores the progress and repaints; the size and colour are derived from
    // it at paint time.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_progress = v.toReal();
        update();
    });
}

QSize MicButton::sizeHint() const {
    return QSize(kActiveSize + kShadow + 4, kActiveSize + kShadow + 4);
}

void MicButton::setActive(bool active) {
    if (active == m_active)
        return;
    m_active = active;
    m_animation.stop();
    // The change starts from the current progress, so a reversal midway continues smoothly; for
    // example, reversing at 0.5 runs 0.5→0 over the full 120 ms.
    m_animation.setStartValue(m_progress);
    m_animation.setEndValue(active ? 1.0 : 0.0);
    m_animation.start();
}

void MicButton::setGlyph(Glyph glyph) {
    if (glyph == m_glyph)
        return;
    m_glyph = glyph;
    update();
}

qreal MicButton::diameter() const {
    // For example, progress 0.5 gives 88 + 12 × 0.5 = 94 px.
    return kIdleSize + (kActiveSize - kIdleSize) * m_progress;
}

QColor MicButton::fillColor() const {
    const QColor a = palette::brandOrange();
    const QColor b = palette::dangerRed();
    // Each colour channel is mixed linearly from orange (progress 0) to red (progress 1).
    const auto mix = [this](int x, int y) { return qRound(x + (y - x) * m_progress); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

void MicButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = diameter();
    // The centre is shifted up and left by half the shadow, so the circle plus its offset shadow
    // fits inside the widget.
    const QPointF c((width() - kShadow) / 2.0, (height() - kShadow) / 2.0);
    const QRectF circle(c.x() - d / 2, c.y() - d / 2, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(palette::shadowBrown());
    p.drawEllipse(circle.translated(kShadow, kShadow));
    p.setBrush(fillColor());
    p.setPen(QPen(palette::ink(), 4));
    // Inset by 2 px so the 4-px pen stays inside the circle.
    p.drawEllipse(circle.adjusted(2, 2, -2, -2));
    if (hasFocus() && !m_held) {
        p.setPen(QPen(palette::ink(), 2, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(-5, -5, 5, 5));
    }
    const QString name = m_glyph == Glyph::Hourglass ? QStringLiteral("hourglass_top")
                         : m_glyph == Glyph::Filled  ? QStringLiteral("mic")
                                                     : QStringLiteral("mic_none");
    const qreal icon = d * 0.42;
    paintGlyph(p, name, QRectF(c.x() - icon / 2, c.y() - icon / 2, icon, icon), palette::white());
}

void MicButton::mousePressEvent(QMouseEvent* event) {
    // A second press during a hold, including a keyboard hold, is swallowed, so two holds never
    // overlap.
    if (event->button() != Qt::LeftButton || m_held) {
        event->accept();
        return;
    }
    m_held = true;
    m_heldByKey = false;
    // Holding the grab makes the release come here wherever the pointer is let go.
    grabMouse();
    event->accept();
    Q_EMIT pointerDown();
}

void MicButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A mouse release ends only a hold the mouse started.
    if (event->button() != Qt::LeftButton || !m_held || m_heldByKey)
        return;
    release(false);
}

void MicButton::keyPressEvent(QKeyEvent* event) {
    const bool hold = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (hold) {
        // Auto-repeat is ignored, so holding the key down emits only one pointerDown.
        if (!event->isAutoRepeat() && !m_held) {
            m_held = true;
            m_heldByKey = true;
            Q_EMIT pointerDown();
        }
        return;
    }
    if (event->key() == Qt::Key_Escape && m_held) {
        release(true);
        return;
    }
    QWidget::keyPressEvent(event);
}

void MicButton::keyReleaseEvent(QKeyEvent* event) {
    const bool hold = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (hold && !event->isAutoRepeat()) {
        // A key release ends only a hold the keyboard started.
        if (m_held && m_heldByKey)
            release(false);
        return;
    }
    QWidget::keyReleaseEvent(event);
}

bool MicButton::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Hide:
    case QEvent::FocusOut:
        // Whatever takes the button away mid-press (the page leaves, a dialog takes focus) cancels the press.
        if (m_held && (event->type() == QEvent::Hide || m_heldByKey))
            release(true);
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void MicButton::release(bool cancelled) {
    const bool byMouse = !m_heldByKey;
    m_held = false;
    m_heldByKey = false;
    // The grab is released only if this widget still holds it.
    if (byMouse && QWidget::mouseGrabber() == this)
        releaseMouse();
    if (cancelled)
        Q_EMIT pointerCancelled();
    else
        Q_EMIT pointerUp();
}
