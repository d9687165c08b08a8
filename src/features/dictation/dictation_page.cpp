#include "features/dictation/dictation_page.h"

#include <QVBoxLayout>

DictationPage::DictationPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("口述"), true, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
