/*
 * Turns the dictation controller's state into the bar's look and paints it. voiceBarLook picks the
 * glyph, colour and text, plus the spinner, cancel and tail flags. VoiceBar re-reads that look on
 * every change signal from the controller or the shell state, lays out its label and cancel button
 * inside the pill, and paints the shadow, pill, glyph and spinner arc itself. Glyphs are vector
 * drawings on a 24×24 grid scaled to their box. Cancel asks the controller to cancel and the shell
 * to settle to the tray, both detached.
 */
#include "shell/voice_bar.h"

#include "common/coro.h"
#include "shell/shell_state.h"
#include "providers/provider_container.h"
#include "theme/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {

// An ARGB value with a full alpha byte, as QColor::fromRgba reads it.
constexpr QRgb kSuccessGreen = 0xFF10B981;
constexpr int kMargin = 6;
// The glyph starts kPadLeft into the pill and the label 10 pixels after the glyph's 24-pixel box;
// the spinner ring is 18 pixels wide.
constexpr int kPadLeft = 18;
constexpr int kGlyph = 24;
constexpr int kSpinner = 18;

} // namespace

VoiceBarLook voiceBarLook(const DesktopDictateState& s, const QString& hotkeyLabel) {
    using G = VoiceBarLook::Glyph;
    // Only the last line of the trimmed live text counts: "a\nb " gives "b". Empty or all-space
    // text falls through to the per-phase texts below.
    const QString words = s.liveText.trimmed().section(u'\n', -1);
    const bool running = s.phase == DesktopDictatePhase::listening || s.phase == DesktopDictatePhase::processing;
    // While running with words, the words replace the status, but the icon and colour still follow
    // the phase, and the spinner shows only while processing.
    if (running && !words.isEmpty()) {
        const bool listening = s.phase == DesktopDictatePhase::listening;
        VoiceBarLook look{listening ? G::mic : G::hourglass, listening ? palette::dangerRed() : palette::brandOrange(),
                          words};
        look.spinner = !listening;
        look.cancel = true;
        look.tail = true;
        return look;
    }
    switch (s.phase) {
    case DesktopDictatePhase::idle:
        // The idle prompt embeds the hotkey label from the shell state, so a new label appears on
        // the next refresh.
        return {G::micOutlined, palette::ink(), QStringLiteral("按 ") + hotkeyLabel + QStringLiteral(" 开始口述")};
    case DesktopDictatePhase::listening:
        // Positional fields: spinner false, cancel true, so listening shows the cancel button
        // without the spinner; processing below sets both.
        return {G::mic, palette::dangerRed(), s.status.isEmpty() ? QStringLiteral("聆听中…") : s.status, false, true};
    case DesktopDictatePhase::processing:
        return {G::hourglass, palette::brandOrange(), s.status.isEmpty() ? QStringLiteral("处理中…") : s.status, true,
                true};
    case DesktopDictatePhase::success:
        // The insertion note wins over the status when present; the error case does the same with
        // the error text.
        return {G::checkCircle, QColor::fromRgba(kSuccessGreen), s.insertNote.value_or(s.status)};
    case DesktopDictatePhase::error:
        return {G::errorOutline, palette::dangerRed(), s.error.value_or(s.status)};
    }
    // Reached only for a phase value outside the enumerators; it shows the outlined mic with no
    // text.
    return {G::micOutlined, palette::ink(), QString()};
}

void paintVoiceBarGlyph(QPainter& p, VoiceBarLook::Glyph glyph, const QRectF& r, const QColor& color) {
    using G = VoiceBarLook::Glyph;
    // save/restore wraps the translate and scale so the caller's painter keeps its transform; the
    // 2.2 pen width is in grid units and scales with the box.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(r.topLeft());
    p.scale(r.width() / 24.0, r.height() / 24.0);
    QPen pen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case G::micOutlined:
    case G::mic: {
        // The filled mic fills only the capsule; the brush is cleared before the arc and stand so
        // those stay strokes.
        if (glyph == G::mic)
            p.setBrush(color);
        p.drawRoundedRect(QRectF(8.5, 2.5, 7, 12), 3.5, 3.5);
        p.setBrush(Qt::NoBrush);
        QPainterPath arc;
        arc.moveTo(5, 11);
        arc.cubicTo(5, 19, 19, 19, 19, 11);
        p.drawPath(arc);
        p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
        p.drawLine(QPointF(8.5, 21.5), QPointF(15.5, 21.5));
        break;
    }
    case G::hourglass: {
        p.drawLine(QPointF(6, 3), QPointF(18, 3));
        p.drawLine(QPointF(6, 21), QPointF(18, 21));
        QPainterPath glass;
        glass.moveTo(7, 3);
        glass.cubicTo(7, 9, 12, 10, 12, 12);
        glass.cubicTo(12, 14, 7, 15, 7, 21);
        glass.moveTo(17, 3);
        glass.cubicTo(17, 9, 12, 10, 12, 12);
        glass.cubicTo(12, 14, 17, 15, 17, 21);
        p.drawPath(glass);
        // The sand triangle is filled in the glyph colour without an outline.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(9, 19.5), QPointF(15, 19.5), QPointF(12, 15.5)}));
        break;
    }
    case G::checkCircle:
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
        break;
    case G::errorOutline:
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.drawLine(QPointF(12, 7), QPointF(12, 13));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The exclamation's dot is a filled circle of radius 1.4 grid units.
        p.drawEllipse(QPointF(12, 16.7), 1.4, 1.4);
        break;
    }
    p.restore();
}

VoiceBarCancelButton::VoiceBarCancelButton(QWidget* parent) : QAbstractButton(parent) {
    setToolTip(QStringLiteral("取消"));
    setAccessibleName(QStringLiteral("取消"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(32, 32);
}

void VoiceBarCancelButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hover and press draw a translucent white disc behind the cross: alpha 40 on hover, 70 while
    // pressed.
    if (isDown() || underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, isDown() ? 70 : 40));
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
    p.setPen(QPen(palette::white(), 2.4, Qt::SolidLine, Qt::RoundCap));
    // The cross spans the button inset by 10 on each side, so 12×12 inside the 32×32 button.
    const QRectF r = QRectF(rect()).adjusted(10, 10, -10, -10);
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
}

VoiceBar::VoiceBar(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_shell(container.read(shellStateProvider)) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("语音条"));

    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("voiceBarText"));
    QFont f = m_text->font();
    f.setPixelSize(15);
    f.setWeight(QFont::Bold);
    m_text->setFont(f);
    m_text->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    // Plain text keeps status and error strings from being read as rich-text markup.
    m_text->setTextFormat(Qt::PlainText);

    m_cancel = new VoiceBarCancelButton(this);
    connect(m_cancel, &QAbstractButton::clicked, this, &VoiceBar::onCancel);

    m_spin.setInterval(40);
    // Each 40 ms tick turns the arc by 12 degrees: a full turn takes 30 ticks, 1.2 seconds.
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_spinPhase = (m_spinPhase + 12) % 360;
        update();
    });

    auto& controller = container.read(desktopDictateControllerProvider);
    connect(&controller, &DesktopDictateController::changed, this, &VoiceBar::refresh);
    connect(&m_shell, &ShellState::changed, this, &VoiceBar::refresh);
    // This first refresh fills m_look before the first paint; until then it holds default values.
    refresh();
}

QSize VoiceBar::sizeHint() const {
    return {360, 72};
}

QSize VoiceBar::minimumSizeHint() const {
    return {200, 72};
}

QRect VoiceBar::pillRect() const {
    // The width leaves the margin on both sides plus the shadow offset: at the 360 hint, 360 - 12
    // - 4 = 344. The height is fixed at kPillHeight.
    return QRect(kMargin, kMargin, width() - 2 * kMargin - kShadowOffset.x(), kPillHeight);
}

// The pill and its shifted shadow are united with winding fill, then flattened to an integer
// polygon, giving the outline of what paintEvent draws.
QRegion VoiceBar::paintedRegion() const {
    const QRectF pill = QRectF(pillRect());
    const qreal radius = pill.height() / 2.0;
    QPainterPath path;
    path.addRoundedRect(pill, radius, radius);
    path.addRoundedRect(pill.translated(kShadowOffset), radius, radius);
    path.setFillRule(Qt::WindingFill);
    return QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill);
}

QString VoiceBar::text() const {
    return m_look.text;
}

void VoiceBar::refresh() {
    const auto& state = m_container.read(desktopDictateControllerProvider).state();
    m_look = voiceBarLook(state, m_shell.hotkeyLabel());
    m_cancel->setVisible(m_look.cancel);
    // The spinner timer runs only while visible; showEvent restarts it when a hidden bar with a
    // spinner look is shown.
    if (m_look.spinner && isVisible())
        m_spin.start();
    else
        m_spin.stop();
    setAccessibleDescription(m_look.text);
    updateText();
    update();
}

void VoiceBar::updateText() {
    const QRect pill = pillRect();
    // The text box runs from after the glyph to 16 pixels before the pill's end, or to the cancel
    // button's left edge, and a spinner takes a further 28. At width 360: the pill spans 6..349,
    // left = 6+18+24+10 = 58, with cancel right = 349-10-32 = 307, with the spinner 279, so w =
    // 221.
    const int left = pill.left() + kPadLeft + kGlyph + 10;
    int right = pill.right() - 16;
    if (m_look.cancel)
        right = pill.right() - 10 - m_cancel->width();
    if (m_look.spinner)
        right -= kSpinner + 10;
    // Clamped to zero for a bar too narrow to fit the glyph and the button.
    const int w = std::max(0, right - left);
    m_text->setGeometry(left, pill.top(), w, pill.height());
    // One line, cut with an ellipsis: the first line of a text that has more (an error and its advice), whole
    // in the tooltip and the accessible name. The words so far lose their beginning instead.
    const QString line = m_look.tail ? m_look.text : m_look.text.section(u'\n', 0, 0);
    const QString shown = m_text->fontMetrics().elidedText(line, m_look.tail ? Qt::ElideLeft : Qt::ElideRight, w);
    // Set only when it changes: a label given the same text again would still repaint (no flicker while the
    // words grow, and none from the state changes that leave the line as it is).
    if (m_text->text() != shown)
        m_text->setText(shown);
    if (m_text->toolTip() != m_look.text) {
        m_text->setToolTip(m_look.text);
        m_text->setAccessibleName(m_look.text);
    }
    // The button sits 10 pixels in from the pill's right end, vertically centred one pixel low; it
    // is moved on every layout, even while hidden.
    m_cancel->move(pill.right() - 10 - m_cancel->width(), pill.center().y() - m_cancel->height() / 2 + 1);
}

void VoiceBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Resizing changes the pill width, so the label's box and its elision are redone.
    updateText();
}

void VoiceBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_look.spinner)
        m_spin.start();
}

void VoiceBar::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden bar stops the spinner, so no ticks repaint it while it is off screen.
    m_spin.stop();
}

void VoiceBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(pillRect());
    const qreal radius = pill.height() / 2.0;
    // Hard shadow without blur, then the pill with its ink border.
    p.setPen(Qt::NoPen);
    p.setBrush(palette::shadowBrown());
    // The shadow is the pill shifted by kShadowOffset and drawn first, so the pill covers all of
    // it except the lower-right rim.
    p.drawRoundedRect(pill.translated(kShadowOffset), radius, radius);
    p.setBrush(m_look.color);
    p.setPen(QPen(palette::ink(), kBorder));
    // Insetting by half the border keeps the 3-pixel stroke inside the pill rectangle.
    const qreal half = kBorder / 2.0;
    p.drawRoundedRect(pill.adjusted(half, half, -half, -half), radius - half, radius - half);

    const QRectF glyph(pill.left() + kPadLeft, pill.center().y() - kGlyph / 2.0, kGlyph, kGlyph);
    paintVoiceBarGlyph(p, m_look.glyph, glyph, palette::white());

    if (m_look.spinner) {
        // This keeps the same room as updateText: the ring ends 8 pixels left of the cancel
        // button, or 16 from the pill's end.
        const qreal right = m_look.cancel ? pill.right() - 10 - m_cancel->width() - 8 : pill.right() - 16;
        const QRectF ring(right - kSpinner, pill.center().y() - kSpinner / 2.0, kSpinner, kSpinner);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette::white(), 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt arc angles are in sixteenths of a degree; the 270-degree arc starts at minus the
        // phase, so it turns clockwise as the phase grows.
        p.drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), -m_spinPhase * 16, 270 * 16);
    }
}

void VoiceBar::onCancel() {
    auto& controller = m_container.read(desktopDictateControllerProvider);
    // Cancel and settle are both detached and run side by side; settle does nothing if the
    // controller still reports listening or processing when it checks.
    fireAndForget(controller.cancel(), QStringLiteral("VoiceBar cancel failed: "));
    fireAndForget(m_shell.settle(true), QStringLiteral("VoiceBar settle failed: "));
}
