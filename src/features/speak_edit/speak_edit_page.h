#pragma once

// The page at /speak-edit. Until its screen is built it shows only its title, so it cannot be taken for a
// working feature.

#include "widgets/titled_page.h"

class ProviderContainer;

class SpeakEditPage : public TitledPage {
    Q_OBJECT
public:
    explicit SpeakEditPage(ProviderContainer& container, QWidget* parent = nullptr);

private:
    ProviderContainer& m_container;
};
