#include "features/translate/translate_page.h"

#include <QVBoxLayout>

TranslatePage::TranslatePage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("翻译"), true, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
