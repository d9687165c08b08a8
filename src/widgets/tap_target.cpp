/*
 * Makes a whole widget behave as one button. A left press sets the pressed state and the shade.
 * The release fires activate() only if it ends inside the widget, and Space, Return or Enter fire
 * it at once. An accessibility factory, installed on the first construction, exposes each target
 * as a button whose press action also goes through activate().
 */
#include "widgets/tap_target.h"

#include "theme/theme.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Without this a tap target reaches the accessibility bus as a filler whose only action is SetFocus.
class TapTargetAccessible : public QAccessibleWidget {
public:
    explicit TapTargetAccessible(TapTarget* target) : QAccessibleWidget(target, QAccessible::Button) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled())
            static_cast<TapTarget*>(widget())->activate();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* tapTargetAccessible(const QString&, QObject* object) {
    auto* target = qobject_cast<TapTarget*>(object);
    // Returning null for any other object leaves that object to the remaining factories.
    return target ? new TapTargetAccessible(target) : nullptr;
}

} // namespace

TapTarget::TapTarget(std::function<void()> action, QWidget* parent) : QWidget(parent), m_action(std::move(action)) {
    // A function-local static runs its initialiser once, so later targets never add a second
    // factory.
    static const bool installed = [] {
        QAccessible::installFactory(tapTargetAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void TapTarget::activate() {
    if (m_action)
        m_action();
}

void TapTarget::makeChildrenTransparent() {
    for (auto* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TapTarget::mousePressEvent(QMouseEvent* e) {
    m_pressed = e->button() == Qt::LeftButton;
    update();
}

void TapTarget::mouseReleaseEvent(QMouseEvent* e) {
    // A press that started with another button, or a release dragged outside, fires nothing.
    const bool fire = m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    update();
    if (fire)
        activate();
}

void TapTarget::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && m_action)
        activate();
    else
        QWidget::keyPressEvent(e);
}

void TapTarget::paintEvent(QPaintEvent*) {
    if (!m_pressed && !hasFocus())
        return;
    QPainter p(this);
    QColor shade = palette::ink();
    // A pressed target shades twice as strongly as one that is only focused.
    shade.setAlphaF(m_pressed ? 0.08 : 0.04);
    p.fillRect(rect(), shade);
}
