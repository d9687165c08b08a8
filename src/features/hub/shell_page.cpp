/*
 * Implements the left navigation rail and the shell page that pairs it with a body widget. The
 * rail paints its fixed-height destination slots itself and tracks three indices: selected (set
 * from outside), pressed (mouse) and focus (keyboard). It emits destinationSelected when a left
 * press is released over the same slot, when a tab is pressed through accessibility, and on Space
 * or Enter. For assistive technology, a factory installed once per process gives the rail a
 * page-tab-list interface whose child tabs are registered lazily, one per index. ShellPage
 * forwards rail selections as branchRequested, with a flag saying whether that branch is already
 * the selected one.
 */
#include "features/hub/shell_page.h"

#include "theme/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <vector>

namespace {
// Slot i starts at y = 8 + 72·i, so with these values the third slot (index 2) covers y 152 to
// 224.
constexpr int kTopPadding = 8;
constexpr int kDestinationHeight = 72;
constexpr int kIndicatorWidth = 56;
constexpr int kIndicatorHeight = 32;
constexpr int kIconSize = 24;

// To assistive technology the rail is a list of page tabs, one per destination, named by its label; the
// selected one is marked selected, and pressing one chooses it.
class AccessibleRailTab : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AccessibleRailTab(NavigationRail* rail, int index) : m_rail(rail), m_index(index) {}

    // The QPointer turns invalid once the rail is destroyed, so an outstanding tab interface then
    // reports itself invalid instead of touching a dead widget.
    bool isValid() const override { return m_rail && m_index < m_rail->count(); }
    // A tab is not a QObject of its own; it is identified only by its registered accessibility id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_rail ? m_rail->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_rail.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && m_rail ? m_rail->label(m_index) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    // Accessibility rects are in global screen coordinates, so the slot's top-left corner is
    // mapped out of the rail.
    QRect rect() const override {
        if (!m_rail)
            return {};
        const QRect r = m_rail->destinationRect(m_index);
        return QRect(m_rail->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!m_rail)
            return s;
        s.selectable = true;
        s.selected = m_rail->selectedIndex() == m_index;
        s.focusable = true;
        // A tab counts as focused only while the rail has focus and its keyboard focus index is
        // this tab.
        s.focused = m_rail->hasFocus() && m_rail->focusIndex() == m_index;
        s.invisible = !m_rail->isVisible();
        return s;
    }
    // Only the action interface is offered, so an accessibility client can press a tab.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        // An accessible press goes through activate, the same path as a mouse click.
        if (action == pressAction() && m_rail)
            m_rail->activate(m_index);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<NavigationRail> m_rail;
    int m_index;
};

class AccessibleRail : public QAccessibleWidget {
public:
    explicit AccessibleRail(NavigationRail* rail) : QAccessibleWidget(rail, QAccessible::PageTabList) {}
    // The tab interfaces were registered with QAccessible by id, so they are deleted through the
    // registry along with the rail's interface.
    ~AccessibleRail() override {
        for (QAccessible::Id id : m_tabs)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return rail()->count(); }
    // Tabs are created the first time each index is asked for. A 0 in m_tabs means the tab is not
    // created yet; asking for index 2 first resizes the vector to [0, 0, id]. The vector is
    // mutable because child() is const.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (m_tabs.size() <= size_t(index))
            m_tabs.resize(size_t(index) + 1, 0);
        if (!m_tabs[size_t(index)])
            m_tabs[size_t(index)] = QAccessible::registerAccessibleInterface(new AccessibleRailTab(rail(), index));
        return QAccessible::accessibleInterface(m_tabs[size_t(index)]);
    }
    // Only tabs already created can be found, which covers any interface this rail has handed out.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (size_t i = 0; i < m_tabs.size(); ++i)
            if (m_tabs[i] && QAccessible::accessibleInterface(m_tabs[i]) == child)
                return int(i);
        return -1;
    }
    // The query point arrives in global coordinates and is mapped into the rail before the slots
    // are tested.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = rail()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < childCount(); ++i)
            if (rail()->destinationRect(i).contains(local))
                return child(i);
        return nullptr;
    }

private:
    NavigationRail* rail() const { return static_cast<NavigationRail*>(widget()); }
    mutable std::vector<QAccessible::Id> m_tabs;
};

// Any other key or object gets a null interface from this factory.
QAccessibleInterface* railFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("NavigationRail") && object && object->isWidgetType())
        return new AccessibleRail(static_cast<NavigationRail*>(object));
    return nullptr;
}

} // namespace

NavigationRail::NavigationRail(QList<Destination> destinations, QWidget* parent)
    : QWidget(parent), m_destinations(std::move(destinations)) {
    // The static local installs the factory only the first time a rail is built, however many
    // rails follow.
    static const bool accessible = [] {
        QAccessible::installFactory(railFactory);
        return true;
    }();
    (void)accessible;
    setFixedWidth(kWidth);
    // Tab focus only: the rail takes focus from the Tab key, not from clicks.
    setFocusPolicy(Qt::TabFocus);
    // The paint event fills the whole rect white, so Qt is told it need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("导航"));
}

// Repeating the current index does nothing. Otherwise a selection state change is sent for both
// the old and the new tab, skipping an index out of range such as −1.
void NavigationRail::setSelectedIndex(int index) {
    if (index == m_selected)
        return;
    const int old = m_selected;
    m_selected = index;
    update();
    // Tell a screen reader which tab is the current one now.
    if (QAccessible::isActive()) {
        for (int i : {old, index}) {
            if (i < 0 || i >= count())
                continue;
            QAccessible::State changed;
            changed.selected = true;
            QAccessibleStateChangeEvent event(this, changed);
            event.setChild(i);
            QAccessible::updateAccessibility(&event);
        }
    }
}

// activate moves the keyboard focus index and emits, but does not change the selection. The
// selection changes only through setSelectedIndex, called by the rail's owner.
void NavigationRail::activate(int index) {
    if (index < 0 || index >= count())
        return;
    m_focusIndex = index;
    update();
    Q_EMIT destinationSelected(index);
}

QRect NavigationRail::destinationRect(int index) const {
    return QRect(0, kTopPadding + index * kDestinationHeight, kWidth, kDestinationHeight);
}

QSize NavigationRail::sizeHint() const {
    return {kWidth, kTopPadding + count() * kDestinationHeight};
}

// Returns −1 for a point outside every slot, for example y below 8 or past the last slot.
int NavigationRail::indexAt(const QPoint& pos) const {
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
        // The 56×32 indicator pill is centred horizontally in the slot and sits 4 pixels below its
        // top.
        const QRectF indicator(r.center().x() - kIndicatorWidth / 2.0 + 0.5, r.top() + 4, kIndicatorWidth,
                               kIndicatorHeight);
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
        const QRectF iconRect(indicator.center().x() - kIconSize / 2.0, indicator.center().y() - kIconSize / 2.0,
                              kIconSize, kIconSize);
        paintIcon(p, m_destinations[i].icon, iconRect, selected ? palette::white() : palette::ink(), selected);

        p.setFont(themeFont(12, selected ? 800 : 600));
        p.setPen(selected ? palette::ink() : palette::mutedInk());
        // The label starts 4 pixels below the indicator, in a 20-pixel-high band across the full
        // slot width.
        const QRect labelRect(r.left(), static_cast<int>(indicator.bottom()) + 4, r.width(), 20);
        p.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop, m_destinations[i].label);

        // The dotted focus rectangle is drawn only for keyboard focus and only on the focus index.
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
    // The pressed slot is remembered, and the release must land on the same slot.
    m_pressed = indexAt(event->position().toPoint());
    update();
}

void NavigationRail::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const int pressed = m_pressed;
    m_pressed = -1;
    update();
    // Dragging off the pressed slot before releasing cancels the tap; the shade is cleared either
    // way.
    if (pressed >= 0 && pressed == indexAt(event->position().toPoint()))
        activate(pressed);
}

void NavigationRail::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
        // Arrow keys wrap around: with three destinations, Up from 0 gives (0 + 3 − 1) % 3 = 2.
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
        Q_EMIT destinationSelected(m_focusIndex);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void NavigationRail::focusInEvent(QFocusEvent* event) {
    // Only Tab and Backtab count as keyboard focus; other focus reasons leave the focus rectangle
    // hidden.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QWidget::focusInEvent(event);
}

void NavigationRail::focusOutEvent(QFocusEvent* event) {
    m_keyboardFocus = false;
    QWidget::focusOutEvent(event);
}

ShellPage::ShellPage(QWidget* body, QWidget* parent) : QWidget(parent), m_body(body) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The destination order fixes the indices used by setCurrentBranch and branchRequested: 0 首页,
    // 1 历史, 2 账户.
    m_rail = new NavigationRail({{QStringLiteral("首页"), Icon::Home},
                                 {QStringLiteral("历史"), Icon::History},
                                 {QStringLiteral("账户"), Icon::Person}},
                                this);
    layout->addWidget(m_rail);

    // The divider is a 4-pixel ink strip, painted by filling its palette's window colour.
    auto* divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("shellDivider"));
    divider->setFixedWidth(4);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    dp.setColor(QPalette::Window, palette::ink());
    divider->setPalette(dp);
    layout->addWidget(divider);

    // The body is reparented into the page and given all the remaining width.
    m_body->setParent(this);
    layout->addWidget(m_body, 1);

    connect(m_rail, &NavigationRail::destinationSelected, this, &ShellPage::_onTap);
}

void ShellPage::setCurrentBranch(int index) {
    m_rail->setSelectedIndex(index);
}

// The second argument is true when the tapped tab is already selected. For example, tapping 历史
// while index 1 is selected emits (1, true).
void ShellPage::_onTap(int index) {
    Q_EMIT branchRequested(index, index == m_rail->selectedIndex());
}
