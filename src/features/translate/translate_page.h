#pragma once

// The page at /translate. Until its screen is built it shows only its title, so it cannot be taken for a
// working feature.

#include "widgets/titled_page.h"

class ProviderContainer;

class TranslatePage : public TitledPage {
    Q_OBJECT
public:
    explicit TranslatePage(ProviderContainer& container, QWidget* parent = nullptr);

private:
    ProviderContainer& m_container;
};
