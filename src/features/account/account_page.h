#pragma once

// The page at /account. Until its screen is built it shows only its title, so it cannot be taken for a
// working feature.

#include "widgets/titled_page.h"

class ProviderContainer;

class AccountPage : public TitledPage {
    Q_OBJECT
public:
    explicit AccountPage(ProviderContainer& container, QWidget* parent = nullptr);

private:
    ProviderContainer& m_container;
};
