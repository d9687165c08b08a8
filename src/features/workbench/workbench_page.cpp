#include "features/workbench/workbench_page.h"

#include <QVBoxLayout>

WorkbenchPage::WorkbenchPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("AI录音"), true, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
