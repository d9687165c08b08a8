#include "features/speak_edit/speak_edit_page.h"

#include <QVBoxLayout>

SpeakEditPage::SpeakEditPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("说话编辑"), true, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
