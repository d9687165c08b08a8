#pragma once

// The page at /dictation. Until its screen is built it shows only its title, so it cannot be taken for a
// working feature.

#include "widgets/titled_page.h"

class ProviderContainer;

class DictationPage : public TitledPage {
    Q_OBJECT
public:
    explicit DictationPage(ProviderContainer& container, QWidget* parent = nullptr);

private:
    ProviderContainer& m_container;
};
