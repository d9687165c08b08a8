#pragma once

// The page at /workbench. Until its screen is built it shows only its title, so it cannot be taken for a
// working feature.

#include "widgets/titled_page.h"

class ProviderContainer;

class WorkbenchPage : public TitledPage {
    Q_OBJECT
public:
    explicit WorkbenchPage(ProviderContainer& container, QWidget* parent = nullptr);

private:
    ProviderContainer& m_container;
};
