#include "features/account/account_page.h"

#include <QVBoxLayout>

AccountPage::AccountPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("账户"), false, parent), m_container(container) {
    bodyLayout()->addStretch(1);
}
