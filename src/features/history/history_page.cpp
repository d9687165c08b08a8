#include "features/history/history_page.h"

#include <QVBoxLayout>

HistoryPage::HistoryPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("历史记录"), false, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
