/*
 * Draws a vertical navigation rail and joins it to a NavigationShell to form the hub's tab shell.
 * NavigationRail splits its height into fixed slots: a 8-pixel top padding, then one 72-pixel slot
 * per destination, and uses that same geometry for painting, hit testing and size hints. Mouse
 * taps and keyboard keys only emit destinationSelected; the rail never changes its own selection.
 * ShellPage forwards that signal to the shell, and the shell's currentIndexChanged comes back to
 * setSelectedIndex. So the highlighted tab always follows the shell's actual branch.
 */
#include "features/shell/shell_page.h"

#include "router/app_router.h"
#include "theme/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
// Slot i spans y = kTopPadding + i * kDestinationHeight, with the full rail width; the indicator
// and icon sizes are in pixels.
constexpr int kTopPadding = 8;
constexpr int kDestinationHeight = 72;
constexpr int kIndicatorWidth = 56;
constexpr int kIndicatorHeight = 32;
constexpr int kIconSize = 24;
} // namespace

NavigationRail::NavigationRail(QList<Destination> destinations, QWidget* parent)
    : QWidget(parent), m_destinations(std::move(destinations)) {
    setFixedWidth(kWidth);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("导航"));
}

void NavigationRail::setSelectedIndex(int index) {
    if (index == m_selected)
        return;
    m_selected = index;
    update();
}

QRect NavigationRail::destinationRect(int index) const {
    // For example, index 2 gives the rect at y = 8 + 2 * 72 = 152, 80 wide and 72 tall.
    // Out-of-range indexes still produce a rect; callers bound them by count().
    return QRect(0, kTopPadding + index * kDestinationHeight, kWidth, kDestinationHeight);
}

QSize NavigationRail::sizeHint() const {
    // With the shell's three destinations this is 80 × (8 + 3 * 72) = 80 × 224.
    return {kWidth, kTopPadding + count() * kDestinationHeight};
}

int NavigationRail::indexAt(const QPoint& pos) const {
    // The scan returns the first slot that holds the point, or -1 for the top padding or anywhere
    // below the last slot.
    for (int i = 0; i < count(); ++i)
        if (destinationRect(i).contains(pos))
            return i;
    return -1;
}

void NavigationRail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette::white());
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count(); ++i) {
        const QRect r = destinationRect(i);
        const bool selected = i == m_selected;
        // The 56 × 32 pill is centred on the slot's horizontal centre, 4 pixels below the slot
        // top. For the 80-wide rect, QRect::center().x() is 39, so the pill's left edge is 39 - 28
        // + 0.5 = 11.5.
        const QRectF indicator(r.center().x() - kIndicatorWidth / 2.0 + 0.5, r.top() + 4, kIndicatorWidth,
                               kIndicatorHeight);
        // Selection wins over a press: a pressed slot that is also selected keeps the orange pill,
        // and only other pressed slots get the 8 % ink shade.
        if (selected) {
            QPainterPath pill;
            pill.addRoundedRect(indicator, kIndicatorHeight / 2.0, kIndicatorHeight / 2.0);
            p.fillPath(pill, palette::brandOrange());
        } else if (i == m_pressed) {
            QPainterPath pill;
            pill.addRoundedRect(indicator, kIndicatorHeight / 2.0, kIndicatorHeight / 2.0);
            QColor shade = palette::ink();
            shade.setAlphaF(0.08);
            p.fillPath(pill, shade);
        }
        // The icon is centred on the pill's rectangle even when no pill is drawn, so icons never
        // shift when the selection moves.
        const QRectF iconRect(indicator.center().x() - kIconSize / 2.0, indicator.center().y() - kIconSize / 2.0,
                              kIconSize, kIconSize);
        paintIcon(p, m_destinations[i].icon, iconRect, selected ? palette::white() : palette::ink(), selected);

        p.setFont(themeFont(12, selected ? 800 : 600));
        p.setPen(selected ? palette::ink() : palette::mutedInk());
        // The label box starts 4 pixels below the pill and is 20 pixels tall, spanning the slot's
        // width.
        const QRect labelRect(r.left(), static_cast<int>(indicator.bottom()) + 4, r.width(), 20);
        p.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop, m_destinations[i].label);

        // The dotted frame needs all three conditions: focus came from Tab or Backtab, the rail
        // still has focus, and this slot is the keyboard position. It is inset 6.5 pixels on each
        // side.
        if (m_keyboardFocus && hasFocus() && i == m_focusIndex) {
            p.setPen(QPen(palette::ink(), 1, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(r).adjusted(6.5, 0.5, -6.5, -0.5));
        }
    }
}

void NavigationRail::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The press only records the slot under the cursor (or -1) and repaints to show the shade;
    // nothing is emitted until release.
    m_pressed = indexAt(event->position().toPoint());
    update();
}

void NavigationRail::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // A tap counts only when release lands on the slot that was pressed, so dragging off a slot
    // cancels it. m_pressed is cleared first so the shade goes away in every case.
    const int pressed = m_pressed;
    m_pressed = -1;
    update();
    if (pressed >= 0 && pressed == indexAt(event->position().toPoint())) {
        // The keyboard position follows the last tap, so arrow keys continue from the tab the user
        // clicked.
        m_focusIndex = pressed;
        Q_EMIT destinationSelected(pressed);
    }
}

void NavigationRail::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
        // Adding count() - 1 instead of subtracting 1 keeps the operand non-negative, so Up wraps:
        // with three destinations, 0 goes to 2.
        m_focusIndex = (m_focusIndex + count() - 1) % count();
        update();
        return;
    case Qt::Key_Down:
        m_focusIndex = (m_focusIndex + 1) % count();
        update();
        return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Space and Enter emit the focused slot's index but do not select it here; the highlight
        // moves only when the shell reports the new branch.
        Q_EMIT destinationSelected(m_focusIndex);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void NavigationRail::focusInEvent(QFocusEvent* event) {
    // The rail's focus policy is Qt::TabFocus, so focus normally arrives by Tab or Backtab. Other
    // reasons, such as a programmatic setFocus, leave the frame hidden.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QWidget::focusInEvent(event);
}

void NavigationRail::focusOutEvent(QFocusEvent* event) {
    m_keyboardFocus = false;
    QWidget::focusOutEvent(event);
}

ShellPage::ShellPage(NavigationShell* shell, QWidget* parent) : QWidget(parent), m_shell(shell) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The order of these destinations is the branch index passed to NavigationShell::goBranch, so
    // it must match the shell's branches.
    m_rail = new NavigationRail({{QStringLiteral("首页"), Icon::Home},
                                 {QStringLiteral("历史"), Icon::History},
                                 {QStringLiteral("账户"), Icon::Person}},
                                this);
    layout->addWidget(m_rail);

    auto* divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("shellDivider"));
    divider->setFixedWidth(4);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    dp.setColor(QPalette::Window, palette::ink());
    divider->setPalette(dp);
    layout->addWidget(divider);

    // The shell becomes this page's child and gets stretch 1, so it fills all width left after the
    // 80-pixel rail and the 4-pixel divider.
    m_shell->setParent(this);
    layout->addWidget(m_shell, 1);

    // The rail is synced once to the shell's current branch before connecting, because
    // currentIndexChanged only reports later changes.
    m_rail->setSelectedIndex(m_shell->currentIndex());
    connect(m_shell, &NavigationShell::currentIndexChanged, m_rail, &NavigationRail::setSelectedIndex);
    connect(m_rail, &NavigationRail::destinationSelected, this, &ShellPage::_onTap);
}

void ShellPage::_onTap(int index) {
    // The second argument is true only when the tapped tab is already current; the shell then
    // sends that branch back to its initial location.
    m_shell->goBranch(index, index == m_shell->currentIndex());
}
