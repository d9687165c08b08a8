#include "widgets/accessible_button.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The marker and the press action, kept as a child of the widget so that both go with it.
class PressAction : public QObject {
public:
    PressAction(QWidget* parent, std::function<void()> press) : QObject(parent), press(std::move(press)) {}
    std::function<void()> press;
};

PressAction* pressActionOf(const QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    for (QObject* child : object->children())
        if (auto* p = dynamic_cast<PressAction*>(child))
            return p;
    return nullptr;
}

class AccessibleButton : public QAccessibleWidget {
public:
    explicit AccessibleButton(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override { return QStringList{pressAction()} << QAccessibleWidget::actionNames(); }
    void doAction(const QString& action) override {
        if (action != pressAction())
            return QAccessibleWidget::doAction(action);
        if (PressAction* p = pressActionOf(object()); p && p->press && widget()->isEnabled())
            p->press();
    }
};

QAccessibleInterface* buttonFactory(const QString&, QObject* object) {
    if (pressActionOf(object))
        return new AccessibleButton(static_cast<QWidget*>(object));
    return nullptr;
}

// A widget may have been described before it became a button (its interface is made on the first question
// and kept): drop that description so that the next question makes the right one.
void forgetInterface(QWidget* widget) {
    if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

} // namespace

void setAccessibleButton(QWidget* widget, const QString& name, std::function<void()> press) {
    static const bool installed = [] {
        QAccessible::installFactory(buttonFactory);
        return true;
    }();
    (void)installed;
    if (PressAction* existing = pressActionOf(widget)) {
        existing->press = std::move(press);
    } else {
        new PressAction(widget, std::move(press));
        forgetInterface(widget);
    }
    widget->setAccessibleName(name);
}

void clearAccessibleButton(QWidget* widget) {
    if (PressAction* existing = pressActionOf(widget)) {
        delete existing;
        forgetInterface(widget);
    }
}
