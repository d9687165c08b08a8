#include "widgets/navigator.h"

#include <QVariant>

namespace {
constexpr const char* kNavigatorProperty = "mireloNavigator";
} // namespace

Navigator::~Navigator() {
    // The root may outlive its navigator (the window tears down after the router): leave nothing dangling.
    if (m_root)
        m_root->setProperty(kNavigatorProperty, QVariant());
}

Navigator* Navigator::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kNavigatorProperty);
        if (v.isValid())
            return qobject_cast<Navigator*>(v.value<QObject*>());
    }
    return nullptr;
}

void Navigator::attachRoot(QWidget* root) {
    if (m_root)
        m_root->setProperty(kNavigatorProperty, QVariant());
    m_root = root;
    root->setProperty(kNavigatorProperty, QVariant::fromValue<QObject*>(this));
}
